// Closed-form 3D kernels: exact voxel coverage of a triangle soup and its
// exact forward and backward derivatives. Each takes the call record of its
// mode (kel/call.h) with a 3D grid in natural axis order: vertex component k
// along array axis k, (d, h, w) cells.
#pragma once

#include "kel/call.h"

namespace kel {

/// Adds the exact coverage of the triangle soup (#S by 3 indices) to `call.occupancy`.
template <typename T>
void voxelize_cf_3d(const OccupancyCall<T>& call);

/// Adds J * d_vertices to d_occupancy.
template <typename T>
void voxelize_forward_cf_3d(const ForwardCall<T>& call);

/// Adds J^T * d_occupancy to d_vertices.
template <typename T>
void voxelize_backward_cf_3d(const BackwardCall<T>& call);

}  // namespace kel
