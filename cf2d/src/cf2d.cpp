// Closed-form 2D kernels: every segment is clipped to [-1,1]^2, cut into its
// pieces per cell by walk_segment_cells, and each kernel is a small visitor
// doing its own arithmetic on the pieces.
#include "kel/cf2d.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>

#include "segment_walk.h"
#include "kel/line_fills.h"
#include "kel/types.h"

namespace kel {

namespace {

/// Row i of a #V by 2 array, in geometry precision G.
template <typename G, typename T>
Vec2<G> vertex(const T* vertices, uint32_t i) {
    const T* p = vertices + 2 * size_t(i);
    return {G(p[0]), G(p[1])};
}

/// Point at parameter t of the segment a -> b, first the products, then the sum.
template <typename T>
Vec2<T> point_at(const Vec2<T>& a, const Vec2<T>& b, T t) {
    return {((T(1) - t) * a[0]) + (t * b[0]), ((T(1) - t) * a[1]) + (t * b[1])};
}

template <typename T>
T length(T d0, T d1) {
    return std::sqrt((d0 * d0) + (d1 * d1));
}

/// A frame's cells as the segment walk sees them (their sizes and degeneracy
/// thresholds), and the window of the frame that the call's arrays hold:
/// rows [r0, r1), columns [c0, c1).
template <typename T>
struct SegmentCells {
    uint32_t h, w;
    T dy, dx, area;
    uint32_t r0, r1, c0, c1;
    // Degeneracy thresholds: of lengths, of extents along component 0 (rows)
    // and along component 1 (columns). eps itself, or eps of a cell so that
    // what they drop stays below 1e-12 of a cell at any resolution.
    T tiny_length, tiny_row, tiny_col;

    explicit SegmentCells(const GridFrame& frame)
        : h(frame.extents[0]),
          w(frame.extents[1]),
          dy(T(2) / T(h)),
          dx(T(2) / T(w)),
          area((T(2) / T(w)) * (T(2) / T(h))),
          r0(frame.origin[0]),
          r1(frame.window_end(0)),
          c0(frame.origin[1]),
          c1(frame.window_end(1)) {
        const bool relative = frame.arithmetic == CellArithmetic::CellExact;
        tiny_row = relative ? cell_eps<T> * dy : eps<T>;
        tiny_col = relative ? cell_eps<T> * dx : eps<T>;
        tiny_length = std::min(tiny_row, tiny_col);
    }

    /// Offset of cell (k, l) in the window's array.
    size_t offset(uint32_t k, uint32_t l) const { return size_t(k - r0) * (c1 - c0) + (l - c0); }
};

/// Adds the signed area between the segment P0 -> P1 (inside the closed square)
/// and the reference line into `occupancy`, split over its cells. T is the
/// geometry's precision, Out the grid's. With `fills` (kel's arithmetic) the
/// whole-cell fills are gathered there instead of added, with the cells the
/// segment touches; `touches` is false for a chord on the grid's border.
template <typename T, typename Out>
void add_segment_coverage(const Vec2<T>& P0, const Vec2<T>& P1, const SegmentCells<T>& g, Out* occupancy,
                          LineFills<Out, T>* fills = nullptr, bool touches = true) {
    const T D0 = P1[0] - P0[0], D1 = P1[1] - P0[1];
    if (length(D0, D1) < g.tiny_length) return;
    // Constant component 0 adds no area in this decomposition; its cells are
    // still cut by it, and the fills of other pieces there are not integers.
    if (std::abs(D0) < g.tiny_row) {
        if (fills && touches)
            walk_segment_cells(P0, P1, g.h, g.w, [&](uint32_t k, uint32_t l, T ta, T tb) {
                const Vec2<T> Qa = point_at(P0, P1, ta), Qb = point_at(P0, P1, tb);
                if (!(length(Qb[0] - Qa[0], Qb[1] - Qa[1]) < g.tiny_length)) fills->touch(0, k - g.r0, l);
            }, g.r0, g.r1, g.tiny_row, g.tiny_col);
        return;
    }
    const T s = -D0 > T(0) ? T(1) : T(-1);
    const uint32_t M = g.w / 2;

    // Whole cells of the window's columns [begin, end) of a row.
    const auto fill = [&g](Out* row, uint32_t begin, uint32_t end, T U) {
        begin = std::max(begin, g.c0);
        end = std::min(end, g.c1);
        if (begin < end) accumulate_run(row + (begin - g.c0), row + (end - g.c0), U);
    };
    walk_segment_cells(P0, P1, g.h, g.w, [&](uint32_t k, uint32_t l, T ta, T tb) {
        const Vec2<T> Qa = point_at(P0, P1, ta), Qb = point_at(P0, P1, tb);
        const T e0 = Qb[0] - Qa[0];
        if (length(e0, Qb[1] - Qa[1]) < g.tiny_length) return;
        const T S = std::abs(e0);
        if (S < g.tiny_row) {
            if (fills && touches) fills->touch(0, k - g.r0, l);
            return;
        }

        Out* row = occupancy + g.offset(k, g.c0);
        T x_ref, U;
        if (l < M) {
            x_ref = (T(l + 1) * g.dx) - T(1);
            U = (-s * S) / g.dy;
            if (!fills) fill(row, l + 1, M, U);
        } else {
            x_ref = ((T(l + 1) * g.dx) - T(1)) - g.dx;
            U = (s * S) / g.dy;
            if (!fills) fill(row, M, l, U);
        }
        const T value = (((((Qb[1] + Qa[1]) * T(0.5)) - x_ref) * S) * s) / g.area;
        if (fills) {
            // A chord on the border leaves its cell whole: its value counts
            // toward the cell's integer.
            if (!touches) {
                fills->fill(0, k - g.r0, l, U, false);
                fills->border_cell(0, k - g.r0, l, value);
                return;
            }
            fills->fill(0, k - g.r0, l, U);
        }
        // Pieces beside the window still fill its whole cells.
        if (l >= g.c0 && l < g.c1)
            accumulate(row[l - g.c0], value);
    }, g.r0, g.r1, g.tiny_row, g.tiny_col);
}

/// Unit normal (D1, -D0) / |D| of the segment P0 -> P1; false when shorter than `tiny`.
template <typename T>
bool segment_normal(const Vec2<T>& P0, const Vec2<T>& P1, Vec2<T>& n, T tiny) {
    const T D0 = P1[0] - P0[0], D1 = P1[1] - P0[1];
    const T L = length(D0, D1);
    if (L < tiny) return false;
    if (std::isfinite(L)) {
        n = {D1 / L, -D0 / L};
        return true;
    }
    // |D|^2 overflowed (huge coordinates): normalise the half difference,
    // scaled by its largest component, instead.
    const T h0 = (P1[0] * T(0.5)) - (P0[0] * T(0.5)), h1 = (P1[1] * T(0.5)) - (P0[1] * T(0.5));
    const T scale = std::max(std::abs(h0), std::abs(h1));
    const T u0 = h0 / scale, u1 = h1 / scale;
    const T Lu = length(u0, u1);
    n = {u1 / Lu, -u0 / Lu};
    return true;
}

/// Whether a chord lies on the border +1 of either component. Such geometry
/// moving toward higher indices leaves the grid, so it contributes no
/// derivative; on the border -1 it enters the grid and counts in row (column)
/// 0. Together with edges on inner grid lines counting in the cell above,
/// every derivative is the one-sided one for motion toward higher indices.
template <typename T>
bool on_upper_border(const Vec2<T>& a, const Vec2<T>& b) {
    return (a[0] == T(1) && b[0] == T(1)) || (a[1] == T(1) && b[1] == T(1));
}

/// Calls visit(cell, ell, t) for every piece of the part of P0 -> P1 inside
/// the grid: its flat cell index, its length, and its middle parameter on the
/// original segment (so that the velocity weights 1 - t and t stay those of
/// the original end points).
template <typename T, typename Visit>
void walk_derivative_pieces(const Vec2<T>& P0, const Vec2<T>& P1, const SegmentCells<T>& g,
                            Visit&& visit) {
    for_each_clamped_part(P0, P1, [&](const Vec2<T>& C0, const Vec2<T>& C1, T t0, T t1, bool inside) {
        if (!inside || on_upper_border(C0, C1)) return;
        const T dt = t1 - t0;
        walk_segment_cells(C0, C1, g.h, g.w, [&](uint32_t k, uint32_t l, T ua, T ub) {
            if (l < g.c0 || l >= g.c1) return;
            const Vec2<T> Qa = point_at(C0, C1, ua), Qb = point_at(C0, C1, ub);
            const T ell = length(Qb[0] - Qa[0], Qb[1] - Qa[1]);
            if (ell < g.tiny_length) return;
            // For an unclipped segment t0 = 0 and dt = 1, and t is (ua + ub) / 2 exactly.
            const T t = t0 + (((ua + ub) * T(0.5)) * dt);
            visit(g.offset(k, l), ell, t);
        }, g.r0, g.r1, g.tiny_row, g.tiny_col);
    });
}

/// Calls visit(i0, i1, P0, P1, n) for every segment with a unit normal, in
/// segment order (segments shorter than the grid's threshold have none and
/// are skipped); the geometry in precision G.
template <typename G, typename T, typename Visit>
void for_each_oriented_segment(const Mesh<T>& mesh, const SegmentCells<G>& g, Visit&& visit) {
    for (uint32_t i = 0; i < mesh.num_simplices; ++i) {
        const uint32_t i0 = mesh.simplices[2 * size_t(i)], i1 = mesh.simplices[2 * size_t(i) + 1];
        const Vec2<G> P0 = vertex<G>(mesh.vertices, i0), P1 = vertex<G>(mesh.vertices, i1);
        Vec2<G> n;
        if (segment_normal(P0, P1, n, g.tiny_length)) visit(i0, i1, P0, P1, n);
    }
}

}  // namespace

template <typename T>
void voxelize_cf_2d(const OccupancyCall<T>& call) {
    using G = geometry_t<T>;
    const Mesh<T>& mesh = call.mesh;
    T* occupancy = call.occupancy;
    const SegmentCells<G> g(call.grid);
    // kel's arithmetic gathers the whole-cell fills per row, all rows one slab.
    std::optional<LineFills<T, G>> fills;
    if (call.grid.arithmetic == CellArithmetic::CellExact)
        fills.emplace(occupancy, g.c1 - g.c0, g.c0, g.c1, g.r1 - g.r0, g.w, g.w / 2, g.r1 - g.r0);
    for (uint32_t i = 0; i < mesh.num_simplices; ++i) {
        const Vec2<G> P0 = vertex<G>(mesh.vertices, mesh.simplices[2 * size_t(i)]);
        const Vec2<G> P1 = vertex<G>(mesh.vertices, mesh.simplices[2 * size_t(i) + 1]);
        // Border chords count too: an edge outside the grid still bounds the
        // full cells between the border and the reference column.
        for_each_clamped_part(P0, P1, [&](const Vec2<G>& C0, const Vec2<G>& C1, G, G, bool inside) {
            add_segment_coverage(C0, C1, g, occupancy, fills ? &*fills : nullptr, inside);
        });
    }
    if (fills) fills->finish();
}

template <typename T>
void voxelize_forward_cf_2d(const ForwardCall<T>& call) {
    using G = geometry_t<T>;
    const T* d_vertices = call.d_vertices;
    T* d_occupancy = call.d_occupancy;
    const SegmentCells<G> g(call.grid);
    for_each_oriented_segment<G>(call.mesh, g, [&](uint32_t i0, uint32_t i1,
                                                             const Vec2<G>& P0, const Vec2<G>& P1,
                                                             const Vec2<G>& n) {
        const Vec2<G> dP0 = vertex<G>(d_vertices, i0), dP1 = vertex<G>(d_vertices, i1);
        const G a0 = (dP0[0] * n[0]) + (dP0[1] * n[1]);
        const G a1 = (dP1[0] * n[0]) + (dP1[1] * n[1]);
        walk_derivative_pieces(P0, P1, g, [&](size_t cell, G ell, G t) {
            accumulate(d_occupancy[cell], ((((G(1) - t) * a0) + (t * a1)) * ell) / g.area);
        });
    });
}

template <typename T>
void voxelize_backward_cf_2d(const BackwardCall<T>& call) {
    using G = geometry_t<T>;
    T* d_vertices = call.d_vertices;
    const T* d_occupancy = call.d_occupancy;
    const SegmentCells<G> g(call.grid);
    for_each_oriented_segment<G>(call.mesh, g, [&](uint32_t i0, uint32_t i1,
                                                             const Vec2<G>& P0, const Vec2<G>& P1,
                                                             const Vec2<G>& n) {
        T* g0 = d_vertices + 2 * size_t(i0);
        T* g1 = d_vertices + 2 * size_t(i1);
        walk_derivative_pieces(P0, P1, g, [&](size_t cell, G ell, G t) {
            const G W = (ell * G(d_occupancy[cell])) / g.area;
            accumulate(g0[0], (n[0] * (G(1) - t)) * W);
            accumulate(g0[1], (n[1] * (G(1) - t)) * W);
            accumulate(g1[0], (n[0] * t) * W);
            accumulate(g1[1], (n[1] * t) * W);
        });
    });
}

template void voxelize_cf_2d<float>(const OccupancyCall<float>&);
template void voxelize_cf_2d<double>(const OccupancyCall<double>&);
template void voxelize_forward_cf_2d<float>(const ForwardCall<float>&);
template void voxelize_forward_cf_2d<double>(const ForwardCall<double>&);
template void voxelize_backward_cf_2d<float>(const BackwardCall<float>&);
template void voxelize_backward_cf_2d<double>(const BackwardCall<double>&);

}  // namespace kel
