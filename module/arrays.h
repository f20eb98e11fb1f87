// Array parameter types of the module functions and their conversion to the
// pointers and 32-bit extents that kernels take.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>

#include "validate.h"

namespace kel::binding {

namespace nb = nanobind;

/// An input: any shape and device, converted implicitly, read-only sources accepted.
template <typename T>
using In = nb::ndarray<const T, nb::c_contig>;

/// An output: results are added in place, so the caller's own memory must be
/// used; such parameters are registered with noconvert() (a converted copy
/// would swallow the results).
template <typename T>
using Out = nb::ndarray<T, nb::c_contig>;

template <typename A>
ArrayView view(const A& a) {
    return ArrayView{a.data(), a.ndim(), a.shape_ptr(), a.device_type(), a.device_id()};
}

template <typename A>
uint32_t extent(const A& a, size_t i) {
    return static_cast<uint32_t>(a.shape(i));  // below 2^32 after validation
}

/// Counts and extents of a validated call, as the kernels take them.
struct Call {
    uint32_t n, m;  ///< vertex and simplex counts
    size_t dim;     ///< 2 or 3
    uint32_t e[3];  ///< grid extents in array order (the first dim are used)
};

template <typename VA, typename SA, typename GA>
Call make_call(const VA& vertices, const SA& simplices, const GA& grid) {
    Call c{extent(vertices, 0), extent(simplices, 0), vertices.shape(1), {1, 1, 1}};
    for (size_t i = 0; i < c.dim; ++i) c.e[i] = extent(grid, i);
    return c;
}

/// Validates the arrays of an occupancy function (nothing is written on failure).
template <typename T, typename VA, typename SA, typename GA>
Call occupancy_call(const VA& vertices, const SA& simplices, const GA& occupancy) {
    const ArrayView V = view(vertices), S = view(simplices), G = view(occupancy);
    check_mesh_and_grid(V, S, G);
    const ArrayView* grids[] = {&G};
    check_kernel_inputs<T>(V, S, grids, 1, nullptr);
    return make_call(vertices, simplices, occupancy);
}

/// Validates the five arrays of a derivative function (nothing is written on failure).
template <typename T, typename VA, typename SA, typename OA, typename DVA, typename DOA>
Call derivative_call(const VA& vertices, const SA& simplices, const OA& occupancy,
                     const DVA& d_vertices, const DOA& d_occupancy) {
    const ArrayView V = view(vertices), S = view(simplices), O = view(occupancy),
                    dV = view(d_vertices), dO = view(d_occupancy);
    check_derivatives(V, S, O, dV, dO);
    const ArrayView* grids[] = {&O, &dO};
    check_kernel_inputs<T>(V, S, grids, 2, &dV);
    return make_call(vertices, simplices, occupancy);
}

/// Name of a module function: operation, mode, family and precision joined by underscores.
template <typename T>
constexpr const char* precision_suffix() {
    return sizeof(T) == 4 ? "f32" : "f64";
}


}  // namespace kel::binding
