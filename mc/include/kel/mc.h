// Monte-Carlo kernels: filtered generalized winding numbers from random
// samples, and sampled derivatives. Each takes the call record of its mode
// (kel/call.h), with its grid in either axis order, and the Sampling record;
// a seed in it makes the samples reproducible, without one the engine takes
// one value from the platform's random source. The samples follow the vertex
// components, not the array layout: with one seed, a Natural-order result is
// the Reversed-order one transposed.
#pragma once

#include "kel/call.h"
#include "kel/winding_tree.h"

namespace kel {

/// Adds the filtered winding-number estimate of the segment soup to `call.occupancy`. With a
/// `tree` of the same mesh the winding numbers come from it (hierarchical, equal to the sum up
/// to rounding); without, each is the sum over every segment.
template <typename T>
void voxelize_mc_2d(const OccupancyCall<T>& call, const Sampling<T>& sampling,
                    const WindingTree<T, 2>* tree = nullptr);

/// Adds the filtered winding-number estimate of the triangle soup to `call.occupancy`; `tree` as
/// in 2D.
template <typename T>
void voxelize_mc_3d(const OccupancyCall<T>& call, const Sampling<T>& sampling,
                    const WindingTree<T, 3>* tree = nullptr);

/// Adds a sampled J * d_vertices to d_occupancy.
template <typename T>
void voxelize_forward_mc_2d(const ForwardCall<T>& call, const Sampling<T>& sampling);

/// Adds a sampled J^T * d_occupancy to d_vertices (#V by 2).
template <typename T>
void voxelize_backward_mc_2d(const BackwardCall<T>& call, const Sampling<T>& sampling);

/// Adds a sampled J * d_vertices to d_occupancy; the flags do not apply in 3D.
template <typename T>
void voxelize_forward_mc_3d(const ForwardCall<T>& call, const Sampling<T>& sampling);

/// Adds a sampled J^T * d_occupancy to d_vertices (#V by 3); the flags do not apply in 3D.
template <typename T>
void voxelize_backward_mc_3d(const BackwardCall<T>& call, const Sampling<T>& sampling);

}  // namespace kel
