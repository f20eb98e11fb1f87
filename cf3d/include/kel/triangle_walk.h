// Triangle voxel walk shared by the closed-form 3D kernels. A triangle is cut
// by the planes between grid cells into convex pieces, one per voxel it passes
// through. Cutting works on barycentric points of the triangle, so pieces lie
// on it exactly and a plane costs one division per crossing edge; positions
// are formed only for finished pieces.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "kel/call.h"
#include "kel/double_double.h"
#include "kel/types.h"

namespace kel {

/// Growable list of three-value points: barycentric weights of A, B, C, or positions.
template <typename T>
using PointList = std::vector<Vec3<T>>;

/// Growable list of one value per point of a piece.
template <typename T>
using ValueList = std::vector<T>;

/// Coordinate of barycentric point `p` along the row `r` = (A_k, B_k, C_k).
template <typename T>
inline T coordinate(const Vec3<T>& p, const Vec3<T>& r) {
    return ((T(0) + p[0] * r[0]) + p[1] * r[1]) + p[2] * r[2];
}

/// Position of barycentric point `p` on the triangle A, B, C.
template <typename T>
inline Vec3<T> position(const Vec3<T>& p, const Vec3<T>& A, const Vec3<T>& B, const Vec3<T>& C) {
    return {(p[0] * A[0] + p[1] * B[0]) + p[2] * C[0], (p[0] * A[1] + p[1] * B[1]) + p[2] * C[1],
            (p[0] * A[2] + p[1] * B[2]) + p[2] * C[2]};
}

/// Cuts the convex `polygon` (barycentric points) by the plane coordinate(r) = c:
/// `below` receives the part with coordinate <= c, `above` the rest. A point on the
/// plane goes below. Both results keep the cyclic order; either may be degenerate.
template <typename T>
void split_polygon(const PointList<T>& polygon, const Vec3<T>& r, T c, PointList<T>& below,
                   PointList<T>& above) {
    below.clear();
    above.clear();
    const size_t n = polygon.size();
    if (n < 3)
        return;
    const T first = coordinate(polygon[0], r);
    T s = first;
    for (size_t i = 0; i < n; ++i) {
        const Vec3<T>& cur = polygon[i];
        const Vec3<T>& nxt = polygon[i + 1 == n ? 0 : i + 1];
        const T t = i + 1 == n ? first : coordinate(nxt, r);
        const bool cur_below = c >= s;
        (cur_below ? below : above).push_back(cur);
        // Nearly parallel edges get no intersection point: the division would
        // be ill-conditioned, and their end points already sit on both sides.
        using std::abs;  // or kel::abs of DoubleDouble
        if (cur_below != (c >= t) && abs(t - s) > eps<T>) {
            const T tau = (c - s) / (t - s);
            const Vec3<T> q{cur[0] + tau * (nxt[0] - cur[0]), cur[1] + tau * (nxt[1] - cur[1]),
                            cur[2] + tau * (nxt[2] - cur[2])};
            below.push_back(q);
            above.push_back(q);
        }
        s = t;
    }
}

/// Area of the projection of the polygon `positions` onto the plane of coordinates 0 and 1.
template <typename T>
T projected_area(const PointList<T>& positions) {
    const size_t n = positions.size();
    if (n < 3)
        return T(0);
    T acc = T(0);
    for (size_t i = 0; i < n; ++i) {
        const Vec3<T>& qi = positions[i];
        const Vec3<T>& qj = positions[i + 1 == n ? 0 : i + 1];
        acc = (qj[1] * qi[0] + acc) - qj[0] * qi[1];
    }
    return std::abs(acc) * T(0.5);
}

/// Cell sizes and cell lookup of a d by h by w grid over [-1,1]^3; component k
/// runs along array axis k.
template <typename T>
struct CellGrid {
    uint32_t n[3];
    T s[3];

    explicit CellGrid(const GridFrame& frame)
        : n{frame.extents[0], frame.extents[1], frame.extents[2]},
          s{T(2) / T(n[0]), T(2) / T(n[1]), T(2) / T(n[2])} {}

    /// trunc((v + 1) / s_k), saturated to [-1, n_k] so that far geometry and huge
    /// coordinates still give indices inside the grid after the clamps below.
    int64_t cell(int k, T v) const {
        const T q = (v + T(1)) / s[k];
        if (!(q < T(n[k])))
            return int64_t(n[k]);
        if (!(q > T(-1)))
            return -1;
        return int64_t(q);
    }
    /// First cell of an extent starting at `lo`. Capped at the last cell so that
    /// geometry on the upper border plane (+1) lands in the last cell.
    int64_t first(int k, T lo) const {
        return std::min<int64_t>(int64_t(n[k]) - 1, std::max<int64_t>(0, cell(k, lo)));
    }
    /// Last cell of an extent ending at `hi`; below `first` when the extent misses the grid.
    int64_t last(int k, T hi) const { return std::min<int64_t>(int64_t(n[k]) - 1, cell(k, hi)); }
    /// The plane closing cell i from above. The last cell takes everything left:
    /// n * s - 1 may round below +1, and faces on the border plane belong to it
    /// (test_cube_mesh_fills_grid, TriangleWalk.BorderFacesLandInBorderCells).
    T upper_plane(int k, int64_t i) const {
        if (i + 1 >= int64_t(n[k]))
            return std::numeric_limits<T>::infinity();
        return T(i + 1) * s[k] - T(1);
    }
};

/// Scratch lists of one kernel call, reused for every triangle.
template <typename T>
struct WalkLists {
    PointList<T> polygon;    ///< working polygon: what is left of the triangle
    PointList<T> slab;       ///< part of the polygon in the current slab
    PointList<T> column;     ///< what is left of the slab
    PointList<T> cell;       ///< part of the slab in the current column
    PointList<T> stack;      ///< what is left of the column
    PointList<T> piece;      ///< part of the column in the current voxel
    PointList<T> rest;       ///< remainder of the latest split
    PointList<T> positions;  ///< positions of the piece's points
};

/// Sets the working polygon to the whole triangle: A, B, C in simplex order.
template <typename T>
inline void start_triangle(WalkLists<T>& lists) {
    lists.polygon.clear();
    lists.polygon.push_back({T(1), T(0), T(0)});
    lists.polygon.push_back({T(0), T(1), T(0)});
    lists.polygon.push_back({T(0), T(0), T(1)});
}

/// Whether the triangle lies in the closed cube [-1,1]^3.
template <typename T>
inline bool inside_closed_cube(const Vec3<T>& A, const Vec3<T>& B, const Vec3<T>& C) {
    for (const Vec3<T>* p : {&A, &B, &C})
        for (int k = 0; k < 3; ++k)
            if (!(std::abs((*p)[k]) <= T(1)))
                return false;
    return true;
}

/// Cuts `polygon` (barycentric points of triangle A, B, C) down to the closed
/// cube [-1,1]^3, using `part` and `rest` as scratch. Points on a border plane
/// are kept: the lower planes are applied to the negated rows (negation is
/// exact, so the crossing points are the same).
template <typename T>
void clip_to_closed_cube(const Vec3<T>& A, const Vec3<T>& B, const Vec3<T>& C, PointList<T>& polygon,
                         PointList<T>& part, PointList<T>& rest) {
    for (int k = 0; k < 3; ++k) {
        const Vec3<T> r{A[k], B[k], C[k]};
        const Vec3<T> neg{-A[k], -B[k], -C[k]};
        split_polygon(polygon, r, T(1), part, rest);
        std::swap(polygon, part);
        split_polygon(polygon, neg, T(1), part, rest);
        std::swap(polygon, part);
    }
}

/// Walks the working polygon (barycentric points of triangle A, B, C) through the
/// grid and calls handler(X, Y, Z, piece, positions) once per piece with at least
/// 3 points: X ascending, then Y, then Z. Index ranges come from the triangle's
/// vertices and are narrowed per slab and column to the polygon's own extent.
template <typename T, typename Handler>
void walk_polygon_cells(const Vec3<T>& A, const Vec3<T>& B, const Vec3<T>& C, const CellGrid<T>& grid,
                        WalkLists<T>& lists, Handler&& handler) {
    const Vec3<T> rows[3] = {{A[0], B[0], C[0]}, {A[1], B[1], C[1]}, {A[2], B[2], C[2]}};
    int64_t first[3], last[3];
    for (int k = 0; k < 3; ++k) {
        const T lo = std::min(std::min(A[k], B[k]), C[k]);
        const T hi = std::max(std::max(A[k], B[k]), C[k]);
        first[k] = grid.first(k, lo);
        last[k] = grid.last(k, hi);
    }
    if (first[0] > last[0])
        return;

    // Smallest and largest coordinate of a polygon along a row.
    auto extent = [](const PointList<T>& poly, const Vec3<T>& r) {
        T lo = coordinate(poly[0], r), hi = lo;
        for (size_t i = 1; i < poly.size(); ++i) {
            const T v = coordinate(poly[i], r);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        return std::pair<T, T>(lo, hi);
    };

    // Index range of a part of the triangle: the triangle's range [lo, hi]
    // narrowed to the part's own [f, l]. A part's points are rounded barycentric
    // combinations and may fall a rounding step beyond the triangle's extent: a
    // face lying on a cell plane then gets an own range in the neighbouring
    // cell, and an empty intersection would drop the part. It is kept in the
    // triangle's cell nearest to it instead.
    auto narrow = [](int64_t lo, int64_t hi, int64_t f, int64_t l) {
        if (lo > hi)
            return std::pair<int64_t, int64_t>(lo, hi);
        const int64_t a = std::min(std::max(lo, f), hi);
        return std::pair<int64_t, int64_t>(a, std::max(std::min(hi, l), a));
    };

    // The plane closing cell i of a range ending at `last`. The last cell of the
    // range takes all that is left: points beyond its upper plane lie there
    // only by rounding (the range comes from the extent), and a split would
    // drop them.
    auto closing = [&grid](int k, int64_t i, int64_t last_index) {
        return i == last_index ? std::numeric_limits<T>::infinity() : grid.upper_plane(k, i);
    };

    for (int64_t X = first[0]; lists.polygon.size() >= 3; ++X) {
        split_polygon(lists.polygon, rows[0], closing(0, X, last[0]), lists.slab, lists.rest);
        std::swap(lists.polygon, lists.rest);
        if (lists.slab.size() >= 3) {
            const auto [ymin, ymax] = extent(lists.slab, rows[1]);
            const auto [y_first, y_last] =
                narrow(first[1], last[1], grid.first(1, ymin), grid.last(1, ymax));
            std::swap(lists.column, lists.slab);
            for (int64_t Y = y_first; Y <= y_last && lists.column.size() >= 3; ++Y) {
                split_polygon(lists.column, rows[1], closing(1, Y, y_last), lists.cell, lists.rest);
                std::swap(lists.column, lists.rest);
                if (lists.cell.size() < 3)
                    continue;
                const auto [zmin, zmax] = extent(lists.cell, rows[2]);
                const auto [z_first, z_last] =
                    narrow(first[2], last[2], grid.first(2, zmin), grid.last(2, zmax));
                std::swap(lists.stack, lists.cell);
                for (int64_t Z = z_first; Z <= z_last && lists.stack.size() >= 3; ++Z) {
                    split_polygon(lists.stack, rows[2], closing(2, Z, z_last), lists.piece, lists.rest);
                    std::swap(lists.stack, lists.rest);
                    if (lists.piece.size() < 3)
                        continue;
                    lists.positions.clear();
                    for (const Vec3<T>& p : lists.piece)
                        lists.positions.push_back(position(p, A, B, C));
                    handler(uint32_t(X), uint32_t(Y), uint32_t(Z), std::as_const(lists.piece),
                            std::as_const(lists.positions));
                }
            }
        }
        if (X + 1 > last[0])
            break;
    }
}

/// Walks the whole triangle A, B, C (see walk_polygon_cells).
template <typename T, typename Handler>
void walk_triangle_cells(const Vec3<T>& A, const Vec3<T>& B, const Vec3<T>& C, const CellGrid<T>& grid,
                         WalkLists<T>& lists, Handler&& handler) {
    start_triangle(lists);
    walk_polygon_cells(A, B, C, grid, lists, handler);
}

/// Lists of the clipping of a triangle to the cube, in double-double.
template <typename T>
struct ClipLists {
    PointList<DoubleDouble> polygon;  ///< the clipped triangle, barycentric
    PointList<DoubleDouble> part;     ///< scratch of the clipping
    PointList<DoubleDouble> rest;     ///< scratch of the clipping
    PointList<T> weights;             ///< barycentric points of the clipped corners
    PointList<T> corners;             ///< positions of the clipped corners
    PointList<T> lambda;              ///< a piece's points, barycentric in the triangle
};

/// Walks the part of triangle A, B, C inside the closed cube [-1,1]^3 and calls
/// handler(X, Y, Z, lambda, positions) per piece, lambda being barycentric
/// points of A, B, C (see walk_polygon_cells). A triangle reaching outside is
/// clipped in double-double and its clipped polygon walked as a fan of
/// triangles: in T, the corners computed from vertices of size S would be off
/// by S times T's rounding (a whole cell for float at 1e7), and so would every
/// coordinate of a barycentric point of the huge triangle.
template <typename T, typename Handler>
void walk_triangle_cells_in_cube(const Vec3<T>& A, const Vec3<T>& B, const Vec3<T>& C,
                                 const CellGrid<T>& grid, WalkLists<T>& lists, ClipLists<T>& clip,
                                 Handler&& handler) {
    if (inside_closed_cube(A, B, C)) {
        walk_triangle_cells(A, B, C, grid, lists, handler);
        return;
    }
    using W = DoubleDouble;
    const auto wide = [](const Vec3<T>& p) { return Vec3<W>{double(p[0]), double(p[1]), double(p[2])}; };
    const Vec3<W> a = wide(A), b = wide(B), c = wide(C);
    clip.polygon.clear();
    clip.polygon.push_back({W(1.0), W(0.0), W(0.0)});
    clip.polygon.push_back({W(0.0), W(1.0), W(0.0)});
    clip.polygon.push_back({W(0.0), W(0.0), W(1.0)});
    clip_to_closed_cube(a, b, c, clip.polygon, clip.part, clip.rest);
    if (clip.polygon.size() < 3)
        return;
    clip.weights.clear();
    clip.corners.clear();
    for (const Vec3<W>& p : clip.polygon) {
        clip.weights.push_back({p[0].to<T>(), p[1].to<T>(), p[2].to<T>()});
        Vec3<T> q;
        const Vec3<W> x = position(p, a, b, c);
        // The clipped corners lie in the cube up to double-double rounding.
        for (int k = 0; k < 3; ++k)
            q[k] = std::min(T(1), std::max(T(-1), x[k].to<T>()));
        clip.corners.push_back(q);
    }
    const PointList<T>& L = clip.weights;
    const PointList<T>& P = clip.corners;
    for (size_t l = 1; l + 1 < P.size(); ++l) {
        // A fan piece's barycentric point mu maps to mu_0 L_0 + mu_1 L_l + mu_2 L_(l+1).
        walk_triangle_cells(P[0], P[l], P[l + 1], grid, lists,
                            [&](uint32_t X, uint32_t Y, uint32_t Z, const PointList<T>& mu, const PointList<T>& q) {
                                clip.lambda.clear();
                                for (const Vec3<T>& m : mu) {
                                    Vec3<T> v;
                                    for (int j = 0; j < 3; ++j)
                                        v[j] = (m[0] * L[0][j] + m[1] * L[l][j]) + m[2] * L[l + 1][j];
                                    clip.lambda.push_back(v);
                                }
                                handler(X, Y, Z, std::as_const(clip.lambda), q);
                            });
    }
}

/// Lists of the split of a triangle into the 27 regions cut by the planes ±1.
template <typename T>
struct RegionLists {
    PointList<T> triangle;    ///< the whole triangle
    PointList<T> part[3][3];  ///< per axis: a part, the remainder, the upper part
    PointList<T> image;       ///< clamped positions of one part
};

namespace detail {

template <typename T, typename Visit>
void visit_regions(int k, PointList<T>& poly, const Vec3<T>* rows, const Vec3<T>& A, const Vec3<T>& B,
                   const Vec3<T>& C, RegionLists<T>& lists, Visit& visit) {
    if (poly.size() < 3)
        return;
    if (k == 3) {
        lists.image.clear();
        for (const Vec3<T>& p : poly) {
            Vec3<T> q = position(p, A, B, C);
            // Written so that a NaN (overflow of absurd coordinates) maps to -1.
            for (T& v : q)
                v = v >= T(1) ? T(1) : (v > T(-1) ? v : T(-1));
            lists.image.push_back(q);
        }
        visit(std::as_const(lists.image));
        return;
    }
    PointList<T>* part = lists.part[k];
    split_polygon(poly, rows[k], T(-1), part[0], part[1]);
    visit_regions(k + 1, part[0], rows, A, B, C, lists, visit);
    split_polygon(part[1], rows[k], T(1), part[0], part[2]);
    visit_regions(k + 1, part[0], rows, A, B, C, lists, visit);
    visit_regions(k + 1, part[2], rows, A, B, C, lists, visit);
}

}  // namespace detail

/// Cuts triangle A, B, C by the planes coordinate = ±1 into its convex parts per
/// region and calls visit(image) with each part's points mapped through the clamp
/// p -> clamp(p, -1, 1), in the part's cyclic order. The clamp is affine on every
/// region, so each image is a planar convex polygon; it moves no point of the open
/// cube and moves every other point only along paths outside it, so a closed
/// mesh's winding number inside the grid is unchanged by it. Any T with the
/// arithmetic of float works; DoubleDouble keeps the parts of huge triangles
/// near the grid accurate to the precision of the grid.
template <typename T, typename Visit>
void for_each_clamped_part(const Vec3<T>& A, const Vec3<T>& B, const Vec3<T>& C, RegionLists<T>& lists,
                           Visit&& visit) {
    const Vec3<T> rows[3] = {{A[0], B[0], C[0]}, {A[1], B[1], C[1]}, {A[2], B[2], C[2]}};
    PointList<T>& triangle = lists.triangle;
    triangle.clear();
    triangle.push_back({T(1), T(0), T(0)});
    triangle.push_back({T(0), T(1), T(0)});
    triangle.push_back({T(0), T(0), T(1)});
    detail::visit_regions(0, triangle, rows, A, B, C, lists, visit);
}

}  // namespace kel
