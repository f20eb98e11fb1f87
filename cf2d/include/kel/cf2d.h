// Closed-form 2D kernels: exact pixel coverage of a segment soup and its
// exact forward and backward derivatives. Component k runs along array axis k.
#pragma once

#include <cstdint>

namespace kel {

/// Adds the exact coverage of the polygon soup to `occupancy`.
/// @param vertices   #V by 2 vertex positions
/// @param simplices  #S by 2 segment vertex indices (each below n)
/// @param occupancy  h by w grid, added into
template <typename T>
void voxelize_cf_2d(const T* vertices, uint32_t n, const uint32_t* simplices, uint32_t m,
                    T* occupancy, uint32_t h, uint32_t w);

/// Adds J * d_vertices to d_occupancy (h by w). `occupancy` is not read.
template <typename T>
void voxelize_forward_cf_2d(const T* vertices, uint32_t n, const uint32_t* simplices, uint32_t m,
                            const T* occupancy, uint32_t h, uint32_t w, const T* d_vertices,
                            T* d_occupancy);

/// Adds J^T * d_occupancy to d_vertices (#V by 2). `occupancy` is not read.
template <typename T>
void voxelize_backward_cf_2d(const T* vertices, uint32_t n, const uint32_t* simplices, uint32_t m,
                             const T* occupancy, uint32_t h, uint32_t w, T* d_vertices,
                             const T* d_occupancy);

}  // namespace kel
