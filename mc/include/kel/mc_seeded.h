// The Monte-Carlo kernels with an explicit engine seed instead of the
// platform's random source: reproducible samples for tests (two derivative
// calls with one seed use the same samples, so they are exact transposes).
#pragma once

#include <cstdint>

#include "kel/filter.h"
#include "kel/types.h"

namespace kel {

/// voxelize_mc_2d with its engine seeded by `seed`.
template <typename T>
void voxelize_mc_2d_seeded(uint32_t seed, const T* vertices, uint32_t n,
                           const uint32_t* simplices, uint32_t m, T* occupancy, uint32_t h,
                           uint32_t w, const SamplingOptions& options, const Filter<T>& filter);

/// voxelize_mc_3d with its engine seeded by `seed`.
template <typename T>
void voxelize_mc_3d_seeded(uint32_t seed, const T* vertices, uint32_t n,
                           const uint32_t* simplices, uint32_t m, T* occupancy, uint32_t d,
                           uint32_t h, uint32_t w, const SamplingOptions& options,
                           const Filter<T>& filter);

/// voxelize_forward_mc_2d with its engine seeded by `seed`.
template <typename T>
void voxelize_forward_mc_2d_seeded(uint32_t seed, const T* vertices, uint32_t n,
                                   const uint32_t* simplices, uint32_t m, const T* occupancy,
                                   uint32_t h, uint32_t w, const T* d_vertices, T* d_occupancy,
                                   const SamplingOptions& options, const Filter<T>& filter);

/// voxelize_backward_mc_2d with its engine seeded by `seed`.
template <typename T>
void voxelize_backward_mc_2d_seeded(uint32_t seed, const T* vertices, uint32_t n,
                                    const uint32_t* simplices, uint32_t m, const T* occupancy,
                                    uint32_t h, uint32_t w, T* d_vertices, const T* d_occupancy,
                                    const SamplingOptions& options, const Filter<T>& filter);

/// voxelize_forward_mc_3d with its engine seeded by `seed`.
template <typename T>
void voxelize_forward_mc_3d_seeded(uint32_t seed, const T* vertices, uint32_t n,
                                   const uint32_t* simplices, uint32_t m, const T* occupancy,
                                   uint32_t d, uint32_t h, uint32_t w, const T* d_vertices,
                                   T* d_occupancy, uint32_t num_samples, const Filter<T>& filter);

/// voxelize_backward_mc_3d with its engine seeded by `seed`.
template <typename T>
void voxelize_backward_mc_3d_seeded(uint32_t seed, const T* vertices, uint32_t n,
                                    const uint32_t* simplices, uint32_t m, const T* occupancy,
                                    uint32_t d, uint32_t h, uint32_t w, T* d_vertices,
                                    const T* d_occupancy, uint32_t num_samples,
                                    const Filter<T>& filter);

}  // namespace kel
