// The segment cell walk shared by the closed-form 2D kernels: cuts one
// segment into its pieces per cell of an (h, w) grid over [-1,1]^2 and hands
// each piece to a visitor as a sub-range of the segment's parameter.
// Component 0 runs along the rows (h), component 1 along the columns (w).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "kel/double_double.h"
#include "kel/types.h"

namespace kel {

template <typename T>
using Vec2 = std::array<T, 2>;

/// One coordinate of a segment as a function of its parameter t in [0, 1].
template <typename T>
struct CoordinateLine {
    T e0;  ///< value at t = 0
    T e1;  ///< value at t = 1

    /// Value at t; exact at t = 0 and t = 1.
    T at(T t) const { return ((T(1) - t) * e0) + (e1 * t); }
};

/// Result of split_segment_range: a range is meaningful only when its flag is set.
template <typename T>
struct RangeSplit {
    bool low = false;   ///< [low_a, low_b] is where the line is <= the threshold
    bool high = false;  ///< [high_a, high_b] is where the line is > the threshold
    T low_a{}, low_b{}, high_a{}, high_b{};
};

/// Cuts the parameter range [t0, t1] where `line` crosses the threshold c.
/// A value equal to c counts as low. A crossing whose end values differ by at
/// most `tiny` (eps, or eps of a cell) has no well-conditioned crossing point:
/// the whole range counts as low (it lies on the line up to tiny). Dropping it instead would lose the
/// coverage of a near-vertical edge on a column line, a whole strip of cells
/// (test_cf2d.py::test_edges_within_eps_of_a_grid_line_keep_their_coverage).
template <typename T>
RangeSplit<T> split_segment_range(T t0, T t1, const CoordinateLine<T>& line, T c, T tiny = eps<T>) {
    RangeSplit<T> r;
    if (t0 >= t1) return r;
    const T g = line.at(t0);
    const T f = line.at(t1);
    if (c >= g && c >= f) {
        r.low = true;
        r.low_a = t0;
        r.low_b = t1;
        return r;
    }
    if (c < g && c < f) {
        r.high = true;
        r.high_a = t0;
        r.high_b = t1;
        return r;
    }
    if (!(std::abs(f - g) > tiny)) {
        r.low = true;
        r.low_a = t0;
        r.low_b = t1;
        return r;
    }
    const T ts = (((c - g) / (f - g)) * (t1 - t0)) + t0;
    if (c >= g) {
        r.low_a = t0;
        r.low_b = ts;
        r.high_a = ts;
        r.high_b = t1;
    } else {
        r.high_a = t0;
        r.high_b = ts;
        r.low_a = ts;
        r.low_b = t1;
    }
    r.low = r.high = true;
    return r;
}

/// Index of the cell of size d holding coordinate v: (v + 1) / d truncated
/// toward zero. NaN and quotients beyond +-2^62 give the most negative index,
/// which empties any index range they bound.
template <typename T>
int64_t cell_index(T v, T d) {
    const T q = (v + T(1)) / d;
    constexpr T bound = T(4611686018427387904.0);  // 2^62, exact in both precisions
    if (!(q > -bound && q < bound)) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(q);
}

/// Upper boundary of cell i (of `count` cells of size d). The last cell ends
/// at exactly +1 so that geometry lying on the border +1 stays in the grid;
/// the computed count * d - 1 may fall on either side of it.
template <typename T>
T cell_upper_boundary(int64_t i, int64_t count, T d) {
    return i + 1 == count ? T(1) : (T(i + 1) * d) - T(1);
}

/// Walks the segment P0 -> P1 through the cells of an (h, w) grid and calls
/// visit(k, l, ta, tb) once per piece: row k, column l, parameter range
/// [ta, tb] (ta <= tb, possibly equal). Pieces come in ascending rows, within
/// a row in ascending columns, whatever the segment's direction. Only rows
/// [row_begin, row_end) are walked (a window's rows: the part below is cut
/// off by one split). Indices are held inside the grid for any coordinates;
/// the kernels clip geometry to [-1,1]^2 before walking it. Crossings of row
/// and column lines use the thresholds `tiny_row` and `tiny_col`
/// (split_segment_range).
template <typename T, typename Visit>
void walk_segment_cells(const Vec2<T>& P0, const Vec2<T>& P1, uint32_t h, uint32_t w,
                        Visit&& visit, uint32_t row_begin = 0,
                        uint32_t row_end = std::numeric_limits<uint32_t>::max(), T tiny_row = eps<T>,
                        T tiny_col = eps<T>) {
    const T dy = T(2) / T(h);
    const T dx = T(2) / T(w);
    const int64_t rows = h, cols = w;

    const T min0 = P0[0] <= P1[0] ? P0[0] : P1[0];
    const T max0 = P1[0] <= P0[0] ? P0[0] : P1[0];
    const T min1 = P0[1] <= P1[1] ? P0[1] : P1[1];
    const T max1 = P1[1] <= P0[1] ? P0[1] : P1[1];

    // First indices are also lowered to the last cell: a segment on the border
    // +1 computes index h (or w) and belongs to the last row (column).
    int64_t first_row = std::min(rows - 1, std::max<int64_t>(0, cell_index(min0, dy)));
    // The segment's own last row, and the last one walked (a window's may be lower).
    const int64_t own_last_row = std::min(rows - 1, cell_index(max0, dy));
    const int64_t last_row = std::min(int64_t(row_end) - 1, own_last_row);
    const int64_t first_col = std::min(cols - 1, std::max<int64_t>(0, cell_index(min1, dx)));
    const int64_t last_col = std::min(cols - 1, cell_index(max1, dx));
    if (first_row > last_row || first_col > last_col) return;

    const CoordinateLine<T> line0{P0[0], P1[0]};
    const CoordinateLine<T> line1{P0[1], P1[1]};

    T tA = T(0), tB = T(1);
    if (first_row < int64_t(row_begin)) {
        if (int64_t(row_begin) > last_row) return;
        const RangeSplit<T> r =
            split_segment_range(tA, tB, line0, cell_upper_boundary(int64_t(row_begin) - 1, rows, dy), tiny_row);
        if (!r.high) return;
        tA = r.high_a;
        tB = r.high_b;
        first_row = row_begin;
    }
    for (int64_t k = first_row;; ++k) {
        if (tA >= tB) return;
        // The last row of the range takes all that is left: a piece beyond its
        // upper line lies there only by rounding (the range comes from the end
        // points), and a split would drop it. The grid's last row still ends
        // at the border +1, beyond which geometry is not the grid's.
        const T upper = k == own_last_row && k + 1 < rows ? std::numeric_limits<T>::infinity()
                                                      : cell_upper_boundary(k, rows, dy);
        const RangeSplit<T> r = split_segment_range(tA, tB, line0, upper, tiny_row);
        if (r.high) {
            tA = r.high_a;
            tB = r.high_b;
        } else {
            tA = tB;
        }
        if (r.low) {
            // Column walk of row k on the range [G, H].
            T G = r.low_a, H = r.low_b;
            const T I = line1.at(G), J = line1.at(H);
            const T a = I > J ? I : J;
            const T b = I > J ? J : I;
            // The row piece's ends are interpolated and may round a step past
            // the column line an end point lies on, out of the segment's own
            // column range: the piece is kept in the segment's nearest column
            // instead of being dropped (whole rows of cells went missing for
            // edges on column lines, test_cf2d.py::test_edges_on_column_lines_keep_their_rows).
            int64_t l = std::min(last_col, std::max(first_col, cell_index(b, dx)));
            const int64_t row_last = std::max(l, std::min(last_col, cell_index(a, dx)));
            if (l <= row_last) {
                for (;; ++l) {
                    if (G >= H) break;
                    // The row's last column takes all that is left, as the last row does.
                    const T right = l == row_last && l + 1 < cols ? std::numeric_limits<T>::infinity()
                                                                  : cell_upper_boundary(l, cols, dx);
                    const RangeSplit<T> c = split_segment_range(G, H, line1, right, tiny_col);
                    if (c.high) {
                        G = c.high_a;
                        H = c.high_b;
                    } else {
                        G = H;
                    }
                    if (c.low) visit(uint32_t(k), uint32_t(l), c.low_a, c.low_b);
                    if (l + 1 > row_last) break;
                }
            }
        }
        if (k + 1 > last_row) return;
    }
}

/// Calls visit(C0, C1, t0, t1, inside) for the pieces of the segment P0 -> P1
/// between its crossings of the grid's border lines (component = +-1), in
/// parameter order, each replaced by the chord between its end points clamped
/// to [-1,1]^2. Clamping preserves the winding number at every point of the
/// open square, so the chords of a closed loop cover the grid exactly as the
/// loop does. [t0, t1] is the chord's range on the original segment; `inside`
/// says whether that part lies in the closed square (otherwise the chord runs
/// along the border and does not move with the original segment). A segment
/// inside [-1,1]^2 is passed on unchanged as (P0, P1, 0, 1, true).
template <typename T, typename Visit>
void for_each_clamped_part(const Vec2<T>& P0, const Vec2<T>& P1, Visit&& visit) {
    // Region per component: -1 below the grid, 0 inside [-1,1], +1 above.
    const auto region = [](T v) { return v < T(-1) ? -1 : (v > T(1) ? 1 : 0); };
    int r0[2] = {region(P0[0]), region(P0[1])};
    const int r1[2] = {region(P1[0]), region(P1[1])};
    if (r0[0] == 0 && r0[1] == 0 && r1[0] == 0 && r1[1] == 0) {
        visit(P0, P1, T(0), T(1), true);
        return;
    }

    // Crossings of the lines component = +-1, at most two per component, each
    // stored with the region it enters. They are computed in double-double: in
    // T, the other component of a crossing computed from end points of size S
    // would be off by S times T's rounding, a whole cell for float at 1e7.
    using W = DoubleDouble;
    struct Crossing {
        W t;
        int comp;
        T value;
        int enters;
    };
    Crossing xs[4];
    int count = 0;
    // Halves keep differences finite for any finite coordinates.
    const W h0[2] = {W(double(P0[0])) * W(0.5), W(double(P0[1])) * W(0.5)};
    const W h1[2] = {W(double(P1[0])) * W(0.5), W(double(P1[1])) * W(0.5)};
    for (int c = 0; c < 2; ++c) {
        if (r0[c] == r1[c]) continue;
        const int step = r1[c] > r0[c] ? 1 : -1;
        for (int from = r0[c]; from != r1[c]; from += step) {
            const int to = from + step;
            const T value = T(from + to);  // the line between the two regions: -1 or +1
            W t = (W(double(value) * 0.5) - h0[c]) / (h1[c] - h0[c]);
            t = t < W(0.0) ? W(0.0) : (t > W(1.0) ? W(1.0) : t);
            // Insertion keeps the list sorted by t and, on ties, in insertion
            // order, which for one component is the order of its crossings.
            int j = count++;
            while (j > 0 && xs[j - 1].t > t) {
                xs[j] = xs[j - 1];
                --j;
            }
            xs[j] = Crossing{t, c, value, to};
        }
    }

    const auto clamp = [](T v) { return v < T(-1) ? T(-1) : (v > T(1) ? T(1) : v); };
    Vec2<T> a{clamp(P0[0]), clamp(P0[1])};
    T ta = T(0);
    for (int i = 0; i <= count; ++i) {
        Vec2<T> b;
        T tb;
        if (i < count) {
            const W& t = xs[i].t;
            tb = t.template to<T>();
            const int o = 1 - xs[i].comp;
            // The crossing lies on its line exactly; the other component is
            // interpolated from the nearer end point.
            const W other = t <= W(0.5) ? h0[o] + t * (h1[o] - h0[o])
                                        : h1[o] - (W(1.0) - t) * (h1[o] - h0[o]);
            b[xs[i].comp] = xs[i].value;
            b[o] = (other * W(2.0)).template to<T>();
            b = {clamp(b[0]), clamp(b[1])};
        } else {
            tb = T(1);
            b = {clamp(P1[0]), clamp(P1[1])};
        }
        visit(a, b, ta, tb, r0[0] == 0 && r0[1] == 0);
        if (i < count) r0[xs[i].comp] = xs[i].enters;
        a = b;
        ta = tb;
    }
}

}  // namespace kel
