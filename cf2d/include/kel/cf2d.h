// Closed-form 2D kernels: exact pixel coverage of a segment soup and its
// exact forward and backward derivatives. Each takes the call record of its
// mode (kel/call.h) with a 2D grid in natural axis order: vertex component k
// along array axis k, (h, w) cells.
#pragma once

#include "kel/call.h"

namespace kel {

/// Adds the exact coverage of the segment soup (#S by 2 indices) to `call.occupancy`.
template <typename T>
void voxelize_cf_2d(const OccupancyCall<T>& call);

/// Adds J * d_vertices to d_occupancy.
template <typename T>
void voxelize_forward_cf_2d(const ForwardCall<T>& call);

/// Adds J^T * d_occupancy to d_vertices.
template <typename T>
void voxelize_backward_cf_2d(const BackwardCall<T>& call);

}  // namespace kel
