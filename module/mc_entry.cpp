// Monte-Carlo module functions: validate, build the sampling options and the
// box filter, then run the 2D or 3D kernel once.
#include <cmath>
#include <stdexcept>
#include <string>

#include "arrays.h"
#include "entry_points.h"
#include "kel/logger.h"
#include "kel/mc.h"

namespace kel::binding {

using namespace nb::literals;

namespace {

// Largest count whose stratified square k*k still fits in 32 bits (k = 65535).
constexpr uint64_t max_stratified_samples = uint64_t(65535) * 65535;

// Only 2D stratified calls are limited. 65535 * 65535 = 4294836225, so only counts from 4294836226
// up to the uint32_t maximum are rejected. 3D calls and unstratified 2D calls pass any count.
void check_stratified_count(uint32_t dim, uint32_t num_samples, SamplingFlags flags) {
    // Stratified 2D sampling squares ceil(sqrt(count)); beyond this it would wrap.
    if (dim == 2 && has_flag(flags, SamplingFlagBits::Stratified) &&
        num_samples > max_stratified_samples)
        throw std::invalid_argument(format_message(
            "num_samples_per_voxel=%u is too large for stratified sampling; the largest "
            "usable count is %llu",
            num_samples, static_cast<unsigned long long>(max_stratified_samples)));
}

// Monte-Carlo occupancy uses reversed axis order, while the closed-form functions use natural
// order.
template <typename T>
void voxelize_mc(In<T> vertices, In<uint32_t> simplices, Out<T> occupancy,
                 uint32_t num_samples_per_voxel, SamplingFlags sampling_flags, T filter_radius) {
    const OccupancyCall<T> call =
        occupancy_call<T>(vertices, simplices, occupancy, FrameArgs::whole(AxisOrder::Reversed));
    // This check comes after occupancy_call because the grid's dimension is known only once the
    // call has been built from the arrays.
    check_stratified_count(call.grid.dim, num_samples_per_voxel, sampling_flags);
    // Every winding number the sum over every simplex, in simplex order.
    run_kernel([](const auto& c, const auto& s) { voxelize_mc_2d<T>(c, s); },
               [](const auto& c, const auto& s) { voxelize_mc_3d<T>(c, s); }, call,
               sampling_of(num_samples_per_voxel, sampling_flags, filter_radius, std::nullopt));
}

template <typename T>
void voxelize_forward_mc(In<T> vertices, In<uint32_t> simplices, In<T> occupancy,
                         In<T> d_vertices, Out<T> d_occupancy, uint32_t num_samples_per_simplex,
                         SamplingFlags sampling_flags, T filter_radius) {
    const ForwardCall<T> call = forward_call<T>(vertices, simplices, occupancy, d_vertices,
                                                d_occupancy, FrameArgs::whole(AxisOrder::Reversed));
    // The derivative passes skip check_stratified_count: their count is per simplex, not per
    // voxel.
    run_kernel(&voxelize_forward_mc_2d<T>, &voxelize_forward_mc_3d<T>, call,
               sampling_of(num_samples_per_simplex, sampling_flags, filter_radius, std::nullopt));
}

template <typename T>
void voxelize_backward_mc(In<T> vertices, In<uint32_t> simplices, In<T> occupancy,
                          Out<T> d_vertices, In<T> d_occupancy, uint32_t num_samples_per_simplex,
                          SamplingFlags sampling_flags, T filter_radius) {
    const BackwardCall<T> call = backward_call<T>(
        vertices, simplices, occupancy, d_vertices, d_occupancy, FrameArgs::whole(AxisOrder::Reversed));
    // As in the forward pass, the sampling options carry no seed (std::nullopt).
    run_kernel(&voxelize_backward_mc_2d<T>, &voxelize_backward_mc_3d<T>, call,
               sampling_of(num_samples_per_simplex, sampling_flags, filter_radius, std::nullopt));
}

}  // namespace

template <typename T>
void def_monte_carlo(nb::module_& m) {
    const std::string p = precision_suffix<T>();
    // The default is held as a SamplingFlags value, so the Python default carries the same type
    // nanobind converts sampling_flags to.
    const SamplingFlags default_flags = DefaultSamplingFlags;
    // The occupancy output is noconvert so that samples land in the caller's own array;
    // num_samples_per_voxel and filter_radius have no default and must always be passed.
    m.def(("voxelize_mc_" + p).c_str(), &voxelize_mc<T>, "vertices"_a, "simplices"_a,
          "occupancy"_a.noconvert(), "num_samples_per_voxel"_a,
          "sampling_flags"_a = default_flags, "filter_radius"_a);
    m.def(("voxelize_forward_mc_" + p).c_str(), &voxelize_forward_mc<T>, "vertices"_a,
          "simplices"_a, "occupancy"_a, "d_vertices"_a, "d_occupancy"_a.noconvert(),
          "num_samples_per_simplex"_a, "sampling_flags"_a = default_flags, "filter_radius"_a);
    // Here d_vertices is the noconvert output, while d_occupancy is only read.
    m.def(("voxelize_backward_mc_" + p).c_str(), &voxelize_backward_mc<T>, "vertices"_a,
          "simplices"_a, "occupancy"_a, "d_vertices"_a.noconvert(), "d_occupancy"_a,
          "num_samples_per_simplex"_a, "sampling_flags"_a = default_flags, "filter_radius"_a);
}

// These explicit instantiations let module.cpp register both precisions, single first.
template void def_monte_carlo<float>(nb::module_&);
template void def_monte_carlo<double>(nb::module_&);

}  // namespace kel::binding
