// Array parameter types of the module functions and their conversion to the
// pointers and 32-bit extents that kernels take.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "kel/call.h"
#include "kel/logger.h"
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

/// The mesh of a validated call.
template <typename T, typename VA, typename SA>
Mesh<T> mesh_of(const VA& vertices, const SA& simplices) {
    return Mesh<T>{vertices.data(), extent(vertices, 0), simplices.data(), extent(simplices, 0)};
}

/// Cells per axis, as a call's `shape` and `origin` arguments give them.
using Extents = std::vector<int64_t>;

/// The grid frame of a call as its arguments give it: the whole grid its
/// arrays span, or a window of them at `origin` of the grid `shape`.
struct FrameArgs {
    AxisOrder order = AxisOrder::Natural;               ///< how vertex components map to array axes
    CellArithmetic arithmetic = CellArithmetic::Fixed;  ///< the closed form's arithmetic
    std::optional<Extents> shape;                       ///< the whole grid's cells; none: the array's
    std::optional<Extents> origin;                      ///< the window's first cell; none: zeros

    /// kel_ext's frame: the whole grid, in the fixed arithmetic.
    static FrameArgs whole(AxisOrder order) {
        FrameArgs args;
        args.order = order;
        return args;
    }
    /// kel's frame: a window of a grid, cells computed exactly.
    static FrameArgs window(AxisOrder order, std::optional<Extents> shape, std::optional<Extents> origin) {
        FrameArgs args = whole(order);
        args.arithmetic = CellArithmetic::CellExact;
        args.shape = std::move(shape);
        args.origin = std::move(origin);
        return args;
    }
};

/// The frame of a grid array, checked against `args` (after the array checks).
template <typename GA>
GridFrame frame_of(const GA& grid, const FrameArgs& args) {
    const size_t dim = grid.ndim();
    Extents own(dim), zeros(dim, 0);
    for (size_t i = 0; i < dim; ++i)
        own[i] = int64_t(grid.shape(i));
    const Extents& shape = args.shape ? *args.shape : own;
    const Extents& origin = args.origin ? *args.origin : zeros;
    if (shape.size() != dim || origin.size() != dim)
        throw std::invalid_argument(format_message(
            "shape and origin need %zu entries, one per axis of the array (got %zu and %zu)", dim,
            shape.size(), origin.size()));
    GridFrame frame;
    frame.dim = uint32_t(dim);
    frame.order = args.order;
    frame.arithmetic = args.arithmetic;
    uint64_t cells = 1;
    for (size_t i = 0; i < dim; ++i) {
        const int64_t n = shape[i], o = origin[i], w = own[i];
        if (n < 1 || n > int64_t(UINT32_MAX) || o < 0 || w < 1 || o + w > n)
            throw std::invalid_argument(format_message(
                "window of %lld cells at %lld does not fit in %lld cells along axis %zu", (long long)w,
                (long long)o, (long long)n, i));
        frame.extents[i] = uint32_t(n);
        frame.origin[i] = uint32_t(o);
        frame.window[i] = uint32_t(w);
        cells *= frame.extents[i];
    }
    if (cells > max_uint32)
        throw std::invalid_argument("the whole grid must have fewer than 2^32 cells");
    return frame;
}

/// Validates the arrays of an occupancy function (nothing is written on failure).
template <typename T>
OccupancyCall<T> occupancy_call(const In<T>& vertices, const In<uint32_t>& simplices,
                                const Out<T>& occupancy, const FrameArgs& frame) {
    const ArrayView V = view(vertices), S = view(simplices), G = view(occupancy);
    check_mesh_and_grid(V, S, G);
    const ArrayView* grids[] = {&G};
    check_kernel_inputs<T>(V, S, grids, 1, nullptr);
    return {mesh_of<T>(vertices, simplices), frame_of(occupancy, frame), occupancy.data()};
}

/// Validates the arrays of a derivative function (nothing is written on
/// failure); `occupancy` only supplies the grid's shape.
template <typename T, typename OA, typename DVA, typename DOA>
void check_derivative_call(const In<T>& vertices, const In<uint32_t>& simplices, const OA& occupancy,
                           const DVA& d_vertices, const DOA& d_occupancy) {
    const ArrayView V = view(vertices), S = view(simplices), O = view(occupancy),
                    dV = view(d_vertices), dO = view(d_occupancy);
    check_derivatives(V, S, O, dV, dO);
    const ArrayView* grids[] = {&O, &dO};
    check_kernel_inputs<T>(V, S, grids, 2, &dV);
}

/// Validates the arrays of a forward-mode function.
template <typename T>
ForwardCall<T> forward_call(const In<T>& vertices, const In<uint32_t>& simplices,
                            const In<T>& occupancy, const In<T>& d_vertices,
                            const Out<T>& d_occupancy, const FrameArgs& frame) {
    check_derivative_call<T>(vertices, simplices, occupancy, d_vertices, d_occupancy);
    return {mesh_of<T>(vertices, simplices), frame_of(occupancy, frame), d_vertices.data(),
            d_occupancy.data()};
}

/// A forward-mode call whose grid is `d_occupancy`'s.
template <typename T>
ForwardCall<T> forward_call(const In<T>& vertices, const In<uint32_t>& simplices,
                            const In<T>& d_vertices, const Out<T>& d_occupancy, const FrameArgs& frame) {
    check_derivative_call<T>(vertices, simplices, d_occupancy, d_vertices, d_occupancy);
    return {mesh_of<T>(vertices, simplices), frame_of(d_occupancy, frame), d_vertices.data(),
            d_occupancy.data()};
}

/// Validates the arrays of a backward-mode function.
template <typename T>
BackwardCall<T> backward_call(const In<T>& vertices, const In<uint32_t>& simplices,
                              const In<T>& occupancy, const Out<T>& d_vertices,
                              const In<T>& d_occupancy, const FrameArgs& frame) {
    check_derivative_call<T>(vertices, simplices, occupancy, d_vertices, d_occupancy);
    return {mesh_of<T>(vertices, simplices), frame_of(occupancy, frame), d_occupancy.data(),
            d_vertices.data()};
}

/// A backward-mode call whose grid is `d_occupancy`'s.
template <typename T>
BackwardCall<T> backward_call(const In<T>& vertices, const In<uint32_t>& simplices,
                              const In<T>& d_occupancy, const Out<T>& d_vertices, const FrameArgs& frame) {
    check_derivative_call<T>(vertices, simplices, d_occupancy, d_vertices, d_occupancy);
    return {mesh_of<T>(vertices, simplices), frame_of(d_occupancy, frame), d_occupancy.data(),
            d_vertices.data()};
}

/// The sampling record of a Monte-Carlo call with a box filter of `radius`;
/// no seed: the engine takes one value from the platform's random source.
template <typename T>
Sampling<T> sampling_of(uint32_t num_samples, SamplingFlags flags, T radius, std::optional<uint32_t> seed) {
    // A zero, negative or non-finite radius gives NaN or zero weights everywhere.
    if (!(std::isfinite(radius) && radius > T(0)))
        throw std::invalid_argument(
            format_message("filter_radius must be finite and greater than 0 (got %g)", double(radius)));
    return Sampling<T>{SamplingOptions{num_samples, flags}, Filter<T>{FilterKind::Box, radius, T(0)}, seed};
}

/// Runs the 2D or the 3D kernel of an operation on a validated call.
template <typename Kernel2, typename Kernel3, typename Call, typename... Extra>
void run_kernel(Kernel2&& kernel_2d, Kernel3&& kernel_3d, const Call& call, const Extra&... extra) {
    if (call.grid.dim == 2)
        kernel_2d(call, extra...);
    else
        kernel_3d(call, extra...);
}

/// Name of a module function: operation, mode, family and precision joined by underscores.
template <typename T>
constexpr const char* precision_suffix() {
    return sizeof(T) == 4 ? "f32" : "f64";
}


}  // namespace kel::binding
