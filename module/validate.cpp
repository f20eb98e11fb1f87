/*
 * Checks array arguments before the kernels run. Each check throws std::invalid_argument with a
 * formatted message at the first failure. check_mesh_and_grid takes the dimension from the grid's
 * rank and holds vertices and simplices to it; check_derivatives applies it to the primal arrays
 * and again to the derivative arrays. check_kernel_inputs, built for float and double, expects
 * those shape checks to have passed and then bounds sizes and inspects contents.
 */
#include "validate.h"

#include <cmath>
#include <stdexcept>

#include "kel/logger.h"
#include "kel/types.h"

namespace kel {

namespace {

// Marked noreturn so that each check can be a bare if, with nothing after the call.
[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

bool same_device(const ArrayView& a, const ArrayView& b) {
    return a.device_type == b.device_type && a.device_id == b.device_id;
}

constexpr int32_t device_cpu = 1;  // DLPack's kDLCPU

}  // namespace

// The grid's rank, 2 or 3, sets the column count both other arrays must have; e.g. a (64,64,64)
// grid needs vertices and simplices of shape (n,3). Devices are compared last, so a shape error is
// reported first.
void check_mesh_and_grid(const ArrayView& V, const ArrayView& S, const ArrayView& G) {
    const size_t dim = G.ndim;
    if (dim != 2 && dim != 3)
        fail(format_message(
            "Expected occupancy grid with shape (h,w) or (d,h,w) but array has %zu dimensions",
            dim));
    for (size_t i = 0; i < dim; ++i)
        if (G.extent(i) == 0)
            fail(format_message("All dimensions of the ccupancy grid must be > 0"));
    if (V.ndim != 2)
        fail(format_message("Expected vertices with shape (n,%zu) but array has %zu dimensions",
                            dim, V.ndim));
    if (V.extent(1) != dim)
        fail(format_message("Expected vertices with shape (n,%zu) but array has shape (n,%zu)",
                            dim, V.extent(1)));
    if (S.ndim != 2)
        fail(format_message("Expected simplices with shape (n,%zu) but array has %zu dimensions",
                            dim, S.ndim));
    if (S.extent(1) != dim)
        fail(format_message("Expected simplices with shape (n,%zu) but array has shape (n,%zu)",
                            dim, S.extent(1)));
    if (!same_device(S, V) || !same_device(G, V))
        fail(format_message("Input arrays must be on the same device"));
}

// The derivative arrays' devices are checked against V before their shapes, so an array on another
// device reports that error. The second call then ties dV's columns and S to dO's rank.
void check_derivatives(const ArrayView& V, const ArrayView& S, const ArrayView& O,
                       const ArrayView& dV, const ArrayView& dO) {
    check_mesh_and_grid(V, S, O);
    if (!same_device(dV, V) || !same_device(dO, V))
        fail(format_message("Input arrays must be on the same device"));
    check_mesh_and_grid(dV, S, dO);
    // The calls above compare only ranks; this loop compares extents, e.g. O (32,32) against dO
    // (32,16) fails at dimension 1.
    for (size_t i = 0; i < O.ndim; ++i)
        if (O.extent(i) != dO.extent(i))
            fail(format_message("Shape mismatch in dimension `%zu` between `occupancy` (=%zu) "
                                "and `d_occupancy` (=%zu)",
                                i, O.extent(i), dO.extent(i)));
}

// Expects the shape checks to have passed, so V has 2 or 3 columns and every array shares V's
// device; testing V alone for CPU therefore covers them all. A null dV skips the row check.
template <typename T>
void check_kernel_inputs(const ArrayView& V, const ArrayView& S,
                         const ArrayView* const* grids, size_t grid_count,
                         const ArrayView* dV) {
    // The kernels dereference raw pointers: memory of another device would crash them.
    if (V.device_type != device_cpu)
        fail(format_message("Arrays must be in CPU memory (got device type %d)",
                            int(V.device_type)));

    const size_t dim = V.extent(1);
    // Counts are held in 64 bits so n * dim cannot wrap before it is compared; e.g. 1.5e9 rows of
    // 3 coordinates give 4.5e9 values and fail.
    const uint64_t n = V.extent(0), m = S.extent(0);
    // Kernels index vertex and simplex rows as dim * index in 32-bit arithmetic.
    if (n * dim > max_uint32)
        fail(format_message("`vertices` must hold fewer than 2^32 values (got %llu rows)",
                            static_cast<unsigned long long>(n)));
    if (m * dim > max_uint32)
        fail(format_message("`simplices` must hold fewer than 2^32 values (got %llu rows)",
                            static_cast<unsigned long long>(m)));
    for (size_t g = 0; g < grid_count; ++g) {
        uint64_t cells = 1;
        // Each extent is bounded before it is multiplied in, so cells stays below 2^32 and the
        // next product still fits in uint64. For example, a 65536 x 65536 grid reaches 2^32 cells
        // and fails.
        for (size_t i = 0; i < grids[g]->ndim; ++i) {
            const uint64_t e = grids[g]->extent(i);
            if (e > max_uint32)
                fail(format_message("Grid extents must be below 2^32 (got %llu in dimension %zu)",
                                    static_cast<unsigned long long>(e), i));
            cells *= e;
            // Flat cell indices are 32-bit.
            if (cells > max_uint32)
                fail(format_message("The occupancy grid must have fewer than 2^32 cells"));
        }
    }
    if (dV && dV->extent(0) != n)
        fail(format_message("Expected d_vertices with %llu rows (one per vertex) but array has "
                            "%llu rows",
                            static_cast<unsigned long long>(n),
                            static_cast<unsigned long long>(dV->extent(0))));

    if (m > 0) {
        // S.data is read as row-major uint32 indices at s * dim + j; the first index not below n
        // stops the check.
        const auto* idx = static_cast<const uint32_t*>(S.data);
        for (uint64_t s = 0; s < m; ++s)
            for (size_t j = 0; j < dim; ++j)
                if (idx[s * dim + j] >= n)
                    fail(format_message("Simplex %llu refers to vertex %u but there are only "
                                        "%llu vertices",
                                        static_cast<unsigned long long>(s), idx[s * dim + j],
                                        static_cast<unsigned long long>(n)));
    }
    if (n > 0) {
        // T must match the vertex element type; NaN and both infinities fail std::isfinite.
        const auto* x = static_cast<const T*>(V.data);
        for (uint64_t i = 0; i < n; ++i)
            for (size_t c = 0; c < dim; ++c)
                if (!std::isfinite(x[i * dim + c]))
                    fail(format_message("Vertex %llu has a non-finite coordinate",
                                        static_cast<unsigned long long>(i)));
    }
}

template void check_kernel_inputs<float>(const ArrayView&, const ArrayView&,
                                         const ArrayView* const*, size_t, const ArrayView*);
template void check_kernel_inputs<double>(const ArrayView&, const ArrayView&,
                                          const ArrayView* const*, size_t, const ArrayView*);

}  // namespace kel
