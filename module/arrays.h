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

/// Name of a module function: operation, mode, family and precision joined by underscores.
template <typename T>
constexpr const char* precision_suffix() {
    return sizeof(T) == 4 ? "f32" : "f64";
}


}  // namespace kel::binding
