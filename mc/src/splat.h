// The one cell loop of every Monte-Carlo kernel: a sample visits the cells
// whose box filter contains it.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "box_filter.h"
#include "mc_grid.h"

namespace kel::detail {

/// How a kernel evaluates cell centres; the two give different roundings.
enum class Centre {
    Offset,     ///< occupancy kernels: i * c + (c * 0.5 - 1)
    HalfIndex,  ///< derivative kernels: (i + 0.5) * c - 1
};

template <Centre rule, typename T, std::size_t D>
inline T cell_centre(const WindowCells<T, D>& grid, std::size_t axis, int64_t i) {
    const T index = static_cast<T>(i);
    if constexpr (rule == Centre::Offset)
        return index * grid.size[axis] + grid.offset[axis];
    else
        return (index + T(0.5)) * grid.size[axis] - T(1);
}

/// Calls visit(flat index, weight) for every cell with a positive filter
/// weight for the sample at world position p with grid coordinates G;
/// `reach` is radius / c per axis. Cells go z outermost and x innermost in
/// either axis order, so each cell receives its additions in the same order
/// whatever the layout; the flat index follows the grid's array order.
template <Centre rule, typename T, std::size_t D, typename Visit>
inline void splat(const WindowCells<T, D>& grid, const Filter<T>& filter, const std::array<T, D>& reach,
                  const std::array<T, D>& G, const std::array<T, D>& p, Visit&& visit) {
    std::array<int64_t, D> begin, end;
    for (std::size_t a = 0; a < D; ++a) {
        // Only the window's cells receive anything (the whole grid's by default).
        begin[a] = std::max<int64_t>(saturate_i32(G[a] - reach[a]), grid.lo[a]);
        end[a] = std::min<int64_t>(int64_t(saturate_i32(G[a] + reach[a])) + 1, grid.hi[a]);
        // Drop candidates whose centre is out of the box along this axis alone:
        // their weight is 0 whatever the other axes say. Centres grow with the
        // index, so the cells that stay along an axis are contiguous and only
        // the ends need trimming. Typically 3 candidates shrink to 2.
        while (begin[a] < end[a] &&
               !(filter.radius > std::abs(cell_centre<rule>(grid, a, begin[a]) - p[a])))
            ++begin[a];
        while (begin[a] < end[a] &&
               !(filter.radius > std::abs(cell_centre<rule>(grid, a, end[a] - 1) - p[a])))
            --end[a];
        if (begin[a] >= end[a])
            return;
    }
    const int64_t z_begin = D == 3 ? begin[D - 1] : 0, z_end = D == 3 ? end[D - 1] : 1;
    T d[D];
    for (int64_t z = z_begin; z < z_end; ++z) {
        uint32_t slice = 0;
        if constexpr (D == 3) {
            d[2] = cell_centre<rule>(grid, 2, z) - p[2];
            slice = static_cast<uint32_t>(z - grid.lo[2]) * grid.stride[2];
        }
        for (int64_t y = begin[1]; y < end[1]; ++y) {
            d[1] = cell_centre<rule>(grid, 1, y) - p[1];
            const uint32_t row = slice + static_cast<uint32_t>(y - grid.lo[1]) * grid.stride[1];
            for (int64_t x = begin[0]; x < end[0]; ++x) {
                d[0] = cell_centre<rule>(grid, 0, x) - p[0];
                const T W = filter.template weight<int(D)>(d);
                // Not positive: outside the box (or a NaN weight); adds nothing.
                if (W > T(0))
                    visit(row + static_cast<uint32_t>(x - grid.lo[0]) * grid.stride[0], W);
            }
        }
    }
}

}  // namespace kel::detail
