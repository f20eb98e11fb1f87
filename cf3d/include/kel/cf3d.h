// Closed-form 3D kernels: exact voxel coverage of a triangle soup and its
// exact forward and backward derivatives. Component k runs along array axis k.
#pragma once

#include <cstdint>

namespace kel {

/// Adds the exact coverage of the triangle soup to `occupancy`.
/// @param vertices   #V by 3 vertex positions
/// @param simplices  #S by 3 triangle vertex indices (each below n)
/// @param occupancy  d by h by w grid, added into
template <typename T>
void voxelize_cf_3d(const T* vertices, uint32_t n, const uint32_t* simplices, uint32_t m,
                    T* occupancy, uint32_t d, uint32_t h, uint32_t w);

/// Adds J * d_vertices to d_occupancy (d by h by w). `occupancy` is not read.
template <typename T>
void voxelize_forward_cf_3d(const T* vertices, uint32_t n, const uint32_t* simplices, uint32_t m,
                            const T* occupancy, uint32_t d, uint32_t h, uint32_t w, const T* d_vertices,
                            T* d_occupancy);

/// Adds J^T * d_occupancy to d_vertices (#V by 3). `occupancy` is not read.
template <typename T>
void voxelize_backward_cf_3d(const T* vertices, uint32_t n, const uint32_t* simplices, uint32_t m,
                             const T* occupancy, uint32_t d, uint32_t h, uint32_t w, T* d_vertices,
                             const T* d_occupancy);

}  // namespace kel
