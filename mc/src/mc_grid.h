// The grid frame of the Monte-Carlo kernels: axis 0 (x, vertex component 0)
// runs along the LAST array dimension, axis 1 (y) along the one before it,
// axis 2 (z) along the first; every grid spans [-1, 1] per axis.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kel/call.h"

namespace kel {

/// Cell counts and sizes of a grid, x first.
template <typename T, std::size_t D>
struct McGrid {
    std::array<uint32_t, D> cells;  ///< N_x, N_y(, N_z)
    std::array<T, D> size;          ///< c_a = 2 / N_a
    std::array<T, D> half;          ///< hc_a = c_a * 0.5
    std::array<T, D> offset;        ///< o_a = hc_a - 1: the centre of cell i is i * c_a + o_a
};

/// The frame of a grid with `cells` (x first) cells per axis.
template <typename T, std::size_t D>
inline McGrid<T, D> make_mc_grid(const std::array<uint32_t, D>& cells) {
    McGrid<T, D> grid{};
    grid.cells = cells;
    for (std::size_t a = 0; a < D; ++a) {
        grid.size[a] = T(2) / static_cast<T>(cells[a]);
        grid.half[a] = grid.size[a] * T(0.5);
        grid.offset[a] = grid.half[a] - T(1);
    }
    return grid;
}

/// The Monte-Carlo frame of a grid given in array order (x along the last axis).
template <typename T, std::size_t D>
inline McGrid<T, D> make_mc_grid(const GridFrame& frame) {
    std::array<uint32_t, D> cells;
    for (std::size_t a = 0; a < D; ++a)
        cells[a] = frame.cells_along(uint32_t(a));
    return make_mc_grid<T, D>(cells);
}

/// Grid coordinate of world coordinate v along an axis of cell size c: i + f inside cell i.
template <typename T>
inline T grid_coordinate(T v, T c) {
    return (v - T(-1)) / c;
}

/// Grid coordinates of the point p.
template <typename T, std::size_t D>
inline std::array<T, D> to_grid(const std::array<T, D>& p, const std::array<T, D>& size) {
    std::array<T, D> g;
    for (std::size_t a = 0; a < D; ++a)
        g[a] = grid_coordinate(p[a], size[a]);
    return g;
}

/// Truncation toward zero to int32 that saturates out of range (NaN gives the
/// minimum), where a plain conversion would be undefined: far-away vertices
/// and huge radii then give full or empty cell ranges instead of garbage.
template <typename T>
inline int32_t saturate_i32(T x) {
    if (x >= T(2147483648.0))
        return INT32_MAX;
    if (!(x > T(-2147483648.0)))
        return INT32_MIN;
    return static_cast<int32_t>(x);
}

}  // namespace kel
