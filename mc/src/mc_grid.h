// The grid of the Monte-Carlo kernels: core's cells per vertex component
// (x, the component 0, first) and the values the kernels derive from them.
// Every grid spans [-1, 1] per component, in either axis order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kel/call.h"

namespace kel {

/// The cells a Monte-Carlo kernel computes: a frame's cells and cell sizes per
/// vertex component, with the half cells and cell-centre offsets the kernels
/// round through, the window's cells, and how far the flat index of the
/// window's array moves per cell along each component in the frame's axis order.
template <typename T, std::size_t D>
struct WindowCells : FrameCells<T, D> {
    std::array<T, D> half;           ///< size * 0.5
    std::array<T, D> offset;         ///< half - 1: the centre of cell i is i * size + offset
    std::array<uint32_t, D> stride;  ///< flat-index step along component k in the window's array
    std::array<uint32_t, D> lo, hi;  ///< the window's cells [lo, hi) along component k

    explicit WindowCells(const GridFrame& frame) : FrameCells<T, D>(frame) {
        for (std::size_t k = 0; k < D; ++k) {
            half[k] = this->size[k] * T(0.5);
            offset[k] = half[k] - T(1);
            const uint32_t axis = frame.axis_of(uint32_t(k));
            lo[k] = frame.origin[axis];
            hi[k] = frame.window_end(axis);
            // Row-major: the axes after component k's axis step faster.
            stride[k] = 1;
            for (uint32_t after = axis + 1; after < D; ++after)
                stride[k] *= frame.window_extent(after);
        }
    }
};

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
