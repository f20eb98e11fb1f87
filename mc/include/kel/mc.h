// Monte-Carlo kernels: filtered generalized winding numbers from random
// samples, and sampled derivatives. Component 0 runs along the LAST array
// axis (the reverse of the closed-form mapping).
#pragma once

#include <cstdint>

#include "kel/filter.h"
#include "kel/types.h"

namespace kel {

/// Adds the filtered winding-number estimate of the segment soup to `occupancy` (h by w).
template <typename T>
void voxelize_mc_2d(const T* vertices, uint32_t n, const uint32_t* simplices, uint32_t m,
                    T* occupancy, uint32_t h, uint32_t w, const SamplingOptions& options,
                    const Filter<T>& filter);

/// Adds the filtered winding-number estimate of the triangle soup to `occupancy` (d by h by w).
template <typename T>
void voxelize_mc_3d(const T* vertices, uint32_t n, const uint32_t* simplices, uint32_t m,
                    T* occupancy, uint32_t d, uint32_t h, uint32_t w,
                    const SamplingOptions& options, const Filter<T>& filter);

/// Adds a sampled J * d_vertices to d_occupancy (h by w).
template <typename T>
void voxelize_forward_mc_2d(const T* vertices, uint32_t n, const uint32_t* simplices, uint32_t m,
                            const T* occupancy, uint32_t h, uint32_t w, const T* d_vertices,
                            T* d_occupancy, const SamplingOptions& options,
                            const Filter<T>& filter);

/// Adds a sampled J^T * d_occupancy to d_vertices (#V by 2).
template <typename T>
void voxelize_backward_mc_2d(const T* vertices, uint32_t n, const uint32_t* simplices, uint32_t m,
                             const T* occupancy, uint32_t h, uint32_t w, T* d_vertices,
                             const T* d_occupancy, const SamplingOptions& options,
                             const Filter<T>& filter);

/// Adds a sampled J * d_vertices to d_occupancy (d by h by w); flags do not apply in 3D.
template <typename T>
void voxelize_forward_mc_3d(const T* vertices, uint32_t n, const uint32_t* simplices, uint32_t m,
                            const T* occupancy, uint32_t d, uint32_t h, uint32_t w,
                            const T* d_vertices, T* d_occupancy, uint32_t num_samples,
                            const Filter<T>& filter);

/// Adds a sampled J^T * d_occupancy to d_vertices (#V by 3).
template <typename T>
void voxelize_backward_mc_3d(const T* vertices, uint32_t n, const uint32_t* simplices, uint32_t m,
                             const T* occupancy, uint32_t d, uint32_t h, uint32_t w,
                             T* d_vertices, const T* d_occupancy, uint32_t num_samples,
                             const Filter<T>& filter);

}  // namespace kel
