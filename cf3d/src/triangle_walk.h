// Triangle voxel walk shared by the closed-form 3D kernels. A triangle is cut
// by the planes between grid cells into convex pieces, one per voxel it passes
// through. Cutting works on barycentric points of the triangle, so pieces lie
// on it exactly and a plane costs one division per crossing edge. Each corner
// carries its position, formed once where the corner is made: the cuts of all
// three axes and the finished pieces read it instead of forming it again.
// Polygons live in inline storage and the remainder of a split is handed on by
// pointer, so nothing is copied or allocated per triangle.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "kel/call.h"
#include "kel/double_double.h"
#include "kel/types.h"
#include "point_list.h"

namespace kel {

/// Coordinate of barycentric point `p` along the row `r` = (A_k, B_k, C_k).
// The small helpers below sit in the walk's innermost loops; left to itself
// the compiler outlines some of them once the walk grows, at a cost of a
// tenth of its instructions.
#define KEL_INLINE [[gnu::always_inline]] inline
#define KEL_INLINE_LAMBDA __attribute__((always_inline))

template <typename T>
KEL_INLINE T coordinate(const Vec3<T>& p, const Vec3<T>& r) {
    return dot_in_order(p, r);
}

/// Position of barycentric point `p` on the triangle A, B, C.
template <typename T>
KEL_INLINE Vec3<T> position(const Vec3<T>& p, const Vec3<T>& A, const Vec3<T>& B, const Vec3<T>& C) {
    return {(p[0] * A[0] + p[1] * B[0]) + p[2] * C[0], (p[0] * A[1] + p[1] * B[1]) + p[2] * C[1],
            (p[0] * A[2] + p[1] * B[2]) + p[2] * C[2]};
}

/// A corner of a walk polygon: its barycentric weights in A, B, C and its
/// position, component k being the weights' coordinate along row k.
template <typename T>
struct Corner {
    Vec3<T> weights;
    Vec3<T> position;

    bool operator==(const Corner&) const = default;
};

template <typename T>
using CornerList = SmallList<Corner<T>>;

/// The corner of weights `w` on the triangle whose coordinate rows are `rows`.
template <typename T>
KEL_INLINE Corner<T> corner(const Vec3<T>& w, const Vec3<T>* rows) {
    return {w, {coordinate(w, rows[0]), coordinate(w, rows[1]), coordinate(w, rows[2])}};
}

/// The point at `tau` from `cur` toward `nxt`.
template <typename T>
KEL_INLINE Vec3<T> interpolate(const Vec3<T>& cur, const Vec3<T>& nxt, T tau) {
    return {cur[0] + tau * (nxt[0] - cur[0]), cur[1] + tau * (nxt[1] - cur[1]), cur[2] + tau * (nxt[2] - cur[2])};
}

/// Cuts a convex polygon by the plane coord(point) = c: `below` receives the
/// part with coordinate <= c, `above` the rest. A point on the plane goes below.
/// cross(cur, nxt, tau) makes the crossing point of an edge. Both results keep
/// the cyclic order; either may be degenerate. Edges whose ends differ by at
/// most `tiny` along the plane's normal are not cut.
template <typename List, typename T, typename Coordinate, typename Crossing>
void split_by(const List& polygon, T c, List& below, List& above, Coordinate&& coord, Crossing&& cross,
              T tiny = eps<T>) {
    below.clear();
    above.clear();
    const size_t n = polygon.size();
    if (n < 3)
        return;
    // Each edge adds at most one crossing to each side.
    auto* lo = below.prepare(2 * n);
    auto* hi = above.prepare(2 * n);
    size_t nlo = 0, nhi = 0;
    const T first = coord(polygon[0]);
    T s = first;
    for (size_t i = 0; i < n; ++i) {
        const auto& cur = polygon[i];
        const bool wrap = i + 1 == n;
        const auto& nxt = polygon[wrap ? 0 : i + 1];
        const T t = wrap ? first : coord(nxt);
        const bool cur_below = c >= s;
        if (cur_below)
            lo[nlo++] = cur;
        else
            hi[nhi++] = cur;
        // Nearly parallel edges get no intersection point: the division would
        // be ill-conditioned, and their end points already sit on both sides.
        using std::abs;  // or kel::abs of DoubleDouble
        if (cur_below != (c >= t) && abs(t - s) > tiny) {
            const auto q = cross(cur, nxt, (c - s) / (t - s));
            lo[nlo++] = q;
            hi[nhi++] = q;
        }
        s = t;
    }
    below.set_size(nlo);
    above.set_size(nhi);
}

/// Cuts the convex `polygon` (barycentric points) by the plane coordinate(r) = c
/// (see split_by).
template <typename T>
void split_polygon(const PointList<T>& polygon, const Vec3<T>& r, T c, PointList<T>& below,
                   PointList<T>& above) {
    split_by(
        polygon, c, below, above, [&r](const Vec3<T>& p) { return coordinate(p, r); },
        [](const Vec3<T>& cur, const Vec3<T>& nxt, T tau) { return interpolate(cur, nxt, tau); });
}

/// Cuts the convex polygon `polygon` by the plane position[k] = c (see
/// split_by, whose threshold is `tiny`); crossing corners get their positions
/// from their weights.
template <typename T>
KEL_INLINE void split_corners(const CornerList<T>& polygon, int k, T c, const Vec3<T>* rows, CornerList<T>& below,
                              CornerList<T>& above, T tiny) {
    split_by(
        polygon, c, below, above, [k](const Corner<T>& p) { return p.position[k]; },
        [rows](const Corner<T>& cur, const Corner<T>& nxt, T tau) {
            return corner(interpolate(cur.weights, nxt.weights, tau), rows);
        },
        tiny);
}

/// A d by h by w frame's cells as the triangle walk sees them: sizes and cell
/// lookup over [-1,1]^3; component k runs along array axis k. A windowed walk visits slabs [walk_begin[0], walk_end[0])
/// and columns [walk_begin[1], walk_end[1]) only: a window's; along axis 2 every piece of a column is
/// walked, since those beside a window still fill its whole cells.
template <typename T>
struct TriangleCells {
    uint32_t n[3];
    T s[3];
    /// Cuts by planes of axis k leave edges shorter than tiny[k] along it
    /// whole: eps, or eps of the cell in kel's arithmetic.
    T tiny[3];
    int64_t walk_begin[3], walk_end[3];

    explicit TriangleCells(const GridFrame& frame) {
        const FrameCells<T, 3> cells(frame);
        for (int k = 0; k < 3; ++k) {
            n[k] = cells.cells[k];
            s[k] = cells.size[k];
            tiny[k] = frame.arithmetic == CellArithmetic::CellExact ? cell_eps<T> * s[k] : eps<T>;
            walk_begin[k] = k < 2 ? frame.origin[k] : 0;
            walk_end[k] = k < 2 ? frame.window_end(uint32_t(k)) : n[k];
        }
    }

    /// trunc((v + 1) / s_k), saturated to [-1, n_k] so that far geometry and huge
    /// coordinates still give indices inside the grid after the clamps below.
    KEL_INLINE int64_t cell(int k, T v) const {
        const T q = (v + T(1)) / s[k];
        if (!(q < T(n[k])))
            return int64_t(n[k]);
        if (!(q > T(-1)))
            return -1;
        return int64_t(q);
    }
    /// First cell of an extent starting at `lo`. Capped at the last cell so that
    /// geometry on the upper border plane (+1) lands in the last cell.
    KEL_INLINE int64_t first(int k, T lo) const {
        return std::min<int64_t>(int64_t(n[k]) - 1, std::max<int64_t>(0, cell(k, lo)));
    }
    /// Last cell of an extent ending at `hi`; below `first` when the extent misses the grid.
    KEL_INLINE int64_t last(int k, T hi) const { return std::min<int64_t>(int64_t(n[k]) - 1, cell(k, hi)); }
    /// The plane closing cell i from above. The last cell takes everything left:
    /// n * s - 1 may round below +1, and faces on the border plane belong to it
    /// (test_cube_mesh_fills_grid, TriangleWalk.BorderFacesLandInBorderCells).
    KEL_INLINE T upper_plane(int k, int64_t i) const {
        if (i + 1 >= int64_t(n[k]))
            return std::numeric_limits<T>::infinity();
        return T(i + 1) * s[k] - T(1);
    }
};

/// Scratch lists of one kernel call, reused for every triangle.
template <typename T>
struct WalkLists {
    CornerList<T> polygon;  ///< the triangle, or what is left of it along axis 0
    CornerList<T> part[3];  ///< per axis: the part in the current cell (part[2]: the piece)
    CornerList<T> rest[3];  ///< per axis: remainder of the latest split
};

namespace detail {

/// Smallest and largest coordinate of a polygon along axis k.
template <typename T>
KEL_INLINE std::pair<T, T> extent(const CornerList<T>& poly, int k) {
    T lo = poly[0].position[k], hi = lo;
    for (size_t i = 1; i < poly.size(); ++i) {
        const T v = poly[i].position[k];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    return {lo, hi};
}

/// Index range of a part of the triangle along axis k: the triangle's range
/// [lo, hi] narrowed to the part's own extent. A part's points are rounded
/// barycentric combinations and may fall a rounding step beyond the
/// triangle's extent: a face lying on a cell plane then gets an own range in
/// the neighbouring cell, and an empty intersection would drop the part. It is
/// kept in the triangle's cell nearest to it instead. A one-cell range needs
/// no extent: it narrows to itself.
template <typename T>
KEL_INLINE std::pair<int64_t, int64_t> part_range(const TriangleCells<T>& grid, int k, int64_t lo, int64_t hi,
                                                  const CornerList<T>& part) {
    if (lo >= hi)
        return {lo, hi};
    const auto [vmin, vmax] = extent(part, k);
    const int64_t a = std::min(std::max(lo, grid.first(k, vmin)), hi);
    return {a, std::max(std::min(hi, grid.last(k, vmax)), a)};
}

/// Cuts `*poly` (consumed) by the planes of axis k into its parts in cells
/// first..last (those inside the grid's walked range) and calls visit(i,
/// part) for each part with at least 3 points. The last cell of the range
/// takes all that is left: points beyond its upper plane lie there only by
/// rounding (the range comes from the extent), and a split would drop them.
/// So the last part is the remainder itself, and a one-cell range needs no
/// split at all. A window's range is cut from the rest by one split at each of
/// its ends. `spare` and `part` are this axis's own lists; the remainder
/// alternates between `*poly` and `spare` without copies.
template <bool Windowed, typename T, typename Visit>
void sweep_axis(const TriangleCells<T>& grid, int k, const Vec3<T>* rows, int64_t first, int64_t last,
                CornerList<T>* poly, CornerList<T>& spare, CornerList<T>& part, Visit&& visit) {
    CornerList<T>* other = &spare;
    int64_t begin = first, end = last;
    if constexpr (Windowed) {
        begin = std::max(first, grid.walk_begin[k]);
        end = std::min(last, grid.walk_end[k] - 1);
    }
    if (begin > end)
        return;
    if (Windowed && begin > first) {
        split_corners(*poly, k, grid.upper_plane(k, begin - 1), rows, part, *other, grid.tiny[k]);
        std::swap(poly, other);
    }
    // One place that visits, so that the visitor is inlined once (a window's
    // band walks as fast as the whole grid).
    for (int64_t i = begin; poly->size() >= 3; ++i) {
        CornerList<T>* cell = poly;
        if (i < last) {
            split_corners(*poly, k, grid.upper_plane(k, i), rows, part, *other, grid.tiny[k]);
            std::swap(poly, other);
            cell = &part;
        }
        if (cell->size() >= 3)
            visit(i, *cell);
        if (i == end)
            return;
    }
}

}  // namespace detail

/// Sets the working polygon to the whole triangle: A, B, C in simplex order.
/// A vertex's coordinate along a row is the vertex's own (a zero may change
/// its sign, which no cut or area can tell).
template <typename T>
KEL_INLINE void start_triangle(WalkLists<T>& lists, const Vec3<T>& A, const Vec3<T>& B, const Vec3<T>& C) {
    Corner<T>* p = lists.polygon.prepare(3);
    p[0] = {{T(1), T(0), T(0)}, A};
    p[1] = {{T(0), T(1), T(0)}, B};
    p[2] = {{T(0), T(0), T(1)}, C};
    lists.polygon.set_size(3);
}

/// Walks the triangle A, B, C through the grid and calls visit(X, Y, Z,
/// piece) once per piece with at least 3 corners: X ascending, then Y, then Z;
/// the corners' weights are barycentric in A, B, C. Index ranges come from the
/// triangle's vertices and are narrowed per slab and column to the polygon's
/// own extent.
template <bool Windowed = false, typename T, typename Visit>
void walk_triangle_cells(const Vec3<T>& A, const Vec3<T>& B, const Vec3<T>& C, const TriangleCells<T>& grid,
                         WalkLists<T>& lists, Visit&& visit) {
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
    start_triangle(lists, A, B, C);
    detail::sweep_axis<Windowed>(grid, 0, rows, first[0], last[0], &lists.polygon, lists.rest[0], lists.part[0],
                                 [&](int64_t X, CornerList<T>& slab) KEL_INLINE_LAMBDA {
        const auto [y_first, y_last] = detail::part_range(grid, 1, first[1], last[1], slab);
        detail::sweep_axis<Windowed>(grid, 1, rows, y_first, y_last, &slab, lists.rest[1], lists.part[1],
                                     [&](int64_t Y, CornerList<T>& cell) KEL_INLINE_LAMBDA {
            const auto [z_first, z_last] = detail::part_range(grid, 2, first[2], last[2], cell);
            detail::sweep_axis<Windowed>(grid, 2, rows, z_first, z_last, &cell, lists.rest[2], lists.part[2],
                                         [&](int64_t Z, CornerList<T>& piece) KEL_INLINE_LAMBDA {
                visit(uint32_t(X), uint32_t(Y), uint32_t(Z), std::as_const(piece));
            });
        });
    });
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

/// Lists of the clipping of a triangle to the cube, in double-double.
template <typename T>
struct ClipLists {
    PointList<DoubleDouble> polygon;  ///< the clipped triangle, barycentric
    PointList<DoubleDouble> part;     ///< scratch of the clipping
    PointList<DoubleDouble> rest;     ///< scratch of the clipping
    PointList<T> weights;             ///< barycentric points of the clipped corners
    PointList<T> corners;             ///< positions of the clipped corners
    CornerList<T> lambda;             ///< a fan piece, weights barycentric in the whole triangle
};

/// Walks the part of triangle A, B, C inside the closed cube [-1,1]^3 and calls
/// visit(X, Y, Z, piece) per piece, the piece's weights being barycentric in
/// A, B, C (see walk_triangle_cells). A triangle reaching
/// outside is clipped in double-double and its clipped polygon walked as a fan
/// of triangles: in T, the corners computed from vertices of size S would be
/// off by S times T's rounding (a whole cell for float at 1e7), and so would
/// every coordinate of a barycentric point of the huge triangle.
template <bool Windowed = false, typename T, typename Visit>
void walk_triangle_cells_in_cube(const Vec3<T>& A, const Vec3<T>& B, const Vec3<T>& C,
                                 const TriangleCells<T>& grid, WalkLists<T>& lists, ClipLists<T>& clip,
                                 Visit&& visit) {
    if (inside_closed_cube(A, B, C)) {
        walk_triangle_cells<Windowed>(A, B, C, grid, lists, visit);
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
        walk_triangle_cells<Windowed>(P[0], P[l], P[l + 1], grid, lists, [&](uint32_t X, uint32_t Y, uint32_t Z, const CornerList<T>& mu) {
            clip.lambda.clear();
            for (const Corner<T>& m : mu) {
                Vec3<T> v;
                for (int j = 0; j < 3; ++j)
                    v[j] = (m.weights[0] * L[0][j] + m.weights[1] * L[l][j]) + m.weights[2] * L[l + 1][j];
                clip.lambda.push_back({v, m.position});
            }
            visit(X, Y, Z, std::as_const(clip.lambda));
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
