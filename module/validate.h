// Argument checks of the module functions: shapes and devices (with the
// exact messages callers may match on), then the limits and contents that
// the kernels rely on. Every failure throws std::invalid_argument (ValueError)
// before any output is touched.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kel {

/// What the checks need to know of one array argument.
struct ArrayView {
    const void* data;
    size_t ndim;
    const int64_t* shape;
    int32_t device_type;
    int32_t device_id;

    size_t extent(size_t i) const { return static_cast<size_t>(shape[i]); }
};

/// Shapes and device of one mesh against one grid.
void check_mesh_and_grid(const ArrayView& V, const ArrayView& S, const ArrayView& G);

/// The five arrays of a derivative function: vertices, simplices, occupancy,
/// d_vertices, d_occupancy.
void check_derivatives(const ArrayView& V, const ArrayView& S, const ArrayView& O,
                       const ArrayView& dV, const ArrayView& dO);

/// Limits and contents the kernels rely on: CPU memory, 32-bit extents and
/// cell counts, d_vertices rows (when given), simplex indices below the
/// vertex count and finite vertex coordinates. Run after the shape checks.
template <typename T>
void check_kernel_inputs(const ArrayView& V, const ArrayView& S,
                         const ArrayView* const* grids, size_t grid_count,
                         const ArrayView* dV);

}  // namespace kel
