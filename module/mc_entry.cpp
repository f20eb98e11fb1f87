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

template <typename T>
Filter<T> box_filter(T radius) {
    // A zero, negative or non-finite radius gives NaN or zero weights everywhere.
    if (!(std::isfinite(radius) && radius > T(0)))
        throw std::invalid_argument(format_message(
            "filter_radius must be finite and greater than 0 (got %g)", double(radius)));
    return Filter<T>{FilterKind::Box, radius, T(0)};
}

void check_stratified_count(size_t dim, uint32_t num_samples, SamplingFlags flags) {
    // Stratified 2D sampling squares ceil(sqrt(count)); beyond this it would wrap.
    if (dim == 2 && has_flag(flags, SamplingFlagBits::Stratified) &&
        num_samples > max_stratified_samples)
        throw std::invalid_argument(format_message(
            "num_samples_per_voxel=%u is too large for stratified sampling; the largest "
            "usable count is %llu",
            num_samples, static_cast<unsigned long long>(max_stratified_samples)));
}

template <typename T>
void voxelize_mc(In<T> vertices, In<uint32_t> simplices, Out<T> occupancy,
                 uint32_t num_samples_per_voxel, SamplingFlags sampling_flags, T filter_radius) {
    const Call c = occupancy_call<T>(vertices, simplices, occupancy);
    check_stratified_count(c.dim, num_samples_per_voxel, sampling_flags);
    const SamplingOptions options{num_samples_per_voxel, sampling_flags};
    const Filter<T> filter = box_filter(filter_radius);
    if (c.dim == 2)
        voxelize_mc_2d<T>(vertices.data(), c.n, simplices.data(), c.m, occupancy.data(), c.e[0],
                          c.e[1], options, filter);
    if (c.dim == 3)
        voxelize_mc_3d<T>(vertices.data(), c.n, simplices.data(), c.m, occupancy.data(), c.e[0],
                          c.e[1], c.e[2], options, filter);
}

template <typename T>
void voxelize_forward_mc(In<T> vertices, In<uint32_t> simplices, In<T> occupancy,
                         In<T> d_vertices, Out<T> d_occupancy, uint32_t num_samples_per_simplex,
                         SamplingFlags sampling_flags, T filter_radius) {
    const Call c = derivative_call<T>(vertices, simplices, occupancy, d_vertices, d_occupancy);
    const SamplingOptions options{num_samples_per_simplex, sampling_flags};
    const Filter<T> filter = box_filter(filter_radius);
    if (c.dim == 2)
        voxelize_forward_mc_2d<T>(vertices.data(), c.n, simplices.data(), c.m, occupancy.data(),
                                  c.e[0], c.e[1], d_vertices.data(), d_occupancy.data(), options,
                                  filter);
    if (c.dim == 3)  // 3D derivatives take the count alone: no flag applies to them
        voxelize_forward_mc_3d<T>(vertices.data(), c.n, simplices.data(), c.m, occupancy.data(),
                                  c.e[0], c.e[1], c.e[2], d_vertices.data(), d_occupancy.data(),
                                  options.num_samples, filter);
}

template <typename T>
void voxelize_backward_mc(In<T> vertices, In<uint32_t> simplices, In<T> occupancy,
                          Out<T> d_vertices, In<T> d_occupancy, uint32_t num_samples_per_simplex,
                          SamplingFlags sampling_flags, T filter_radius) {
    const Call c = derivative_call<T>(vertices, simplices, occupancy, d_vertices, d_occupancy);
    const SamplingOptions options{num_samples_per_simplex, sampling_flags};
    const Filter<T> filter = box_filter(filter_radius);
    if (c.dim == 2)
        voxelize_backward_mc_2d<T>(vertices.data(), c.n, simplices.data(), c.m, occupancy.data(),
                                   c.e[0], c.e[1], d_vertices.data(), d_occupancy.data(), options,
                                   filter);
    if (c.dim == 3)
        voxelize_backward_mc_3d<T>(vertices.data(), c.n, simplices.data(), c.m, occupancy.data(),
                                   c.e[0], c.e[1], c.e[2], d_vertices.data(), d_occupancy.data(),
                                   options.num_samples, filter);
}

}  // namespace

template <typename T>
void def_monte_carlo(nb::module_& m) {
    const std::string p = precision_suffix<T>();
    const SamplingFlags default_flags = DefaultSamplingFlags;
    m.def(("voxelize_mc_" + p).c_str(), &voxelize_mc<T>, "vertices"_a, "simplices"_a,
          "occupancy"_a.noconvert(), "num_samples_per_voxel"_a,
          "sampling_flags"_a = default_flags, "filter_radius"_a);
    m.def(("voxelize_forward_mc_" + p).c_str(), &voxelize_forward_mc<T>, "vertices"_a,
          "simplices"_a, "occupancy"_a, "d_vertices"_a, "d_occupancy"_a.noconvert(),
          "num_samples_per_simplex"_a, "sampling_flags"_a = default_flags, "filter_radius"_a);
    m.def(("voxelize_backward_mc_" + p).c_str(), &voxelize_backward_mc<T>, "vertices"_a,
          "simplices"_a, "occupancy"_a, "d_vertices"_a.noconvert(), "d_occupancy"_a,
          "num_samples_per_simplex"_a, "sampling_flags"_a = default_flags, "filter_radius"_a);
}

template void def_monte_carlo<float>(nb::module_&);
template void def_monte_carlo<double>(nb::module_&);

}  // namespace kel::binding
