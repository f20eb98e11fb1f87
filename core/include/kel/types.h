// Shared data model of all kernels: precisions, sampling flags and options,
// the kernel argument convention and small numeric helpers.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace kel {

/// The largest count or index the kernels hold in 32 bits: extents, cells of
/// a frame, vertex and simplex values, line-fill events (the kel package's
/// MAX_UINT32).
inline constexpr uint64_t max_uint32 = UINT32_MAX;

/// Sampling option bits of the Monte-Carlo kernels (one byte).
enum class SamplingFlagBits : uint8_t {
    Empty = 0,       ///< no option
    Adaptive = 1,    ///< full sample count only in cells near the mesh
    Stratified = 2,  ///< regular stratification instead of independent samples
};

/// A set of SamplingFlagBits; bits other than Adaptive and Stratified are ignored.
using SamplingFlags = uint8_t;

/// Adaptive | Stratified.
inline constexpr SamplingFlags DefaultSamplingFlags =
    SamplingFlags(uint8_t(SamplingFlagBits::Adaptive) | uint8_t(SamplingFlagBits::Stratified));

/// Whether `flags` holds `bit`.
constexpr bool has_flag(SamplingFlags flags, SamplingFlagBits bit) {
    return (flags & uint8_t(bit)) != 0;
}

/// Options record of the Monte-Carlo kernels.
struct SamplingOptions {
    uint32_t num_samples;  ///< per cell (occupancy) or per simplex (derivatives)
    SamplingFlags flags;
};

/// The one degeneracy threshold of the closed-form kernels, in precision T.
template <typename T>
inline constexpr T eps = T(1e-12);

/// The degeneracy threshold of kel's arithmetic (CellArithmetic::CellExact),
/// relative to the cell: what it drops stays far below 1e-12 of a cell, even
/// summed over the pieces of one column, at any resolution.
template <typename T>
inline constexpr T cell_eps = T(1e-14);

/// Precision of the closed-form geometry (walk, clipping, areas and volumes)
/// behind outputs of precision T: double for both. Cells are 2/n wide while
/// coordinates are of size 1, so float geometry would lose log2(n) of its 24
/// bits (a coverage error of 1e-3 at 256^3); the float kernels compute in
/// double and round once per addition into their float outputs.
template <typename T>
using geometry_t = double;

/// Adds `value` (geometry precision G) into the output element `out`,
/// rounding once to T; plain `out = value + out` when T is G.
template <typename T, typename G>
inline void accumulate(T& out, G value) {
    out = T(value + G(out));
}

/// Adds `value` into every element of [first, last), rounded to T once: runs
/// of whole cells then stay a plain (vectorised) loop in T.
template <typename T, typename G>
inline void accumulate_run(T* first, T* last, G value) {
    const T v = T(value);
    for (T* p = first; p < last; ++p)
        *p = v + *p;
}

template <typename T>
using Vec3 = std::array<T, 3>;

/// Dot product summed from zero in component order, ((0 + x0*y0) + x1*y1) + ...:
/// one fixed sequence of roundings that results are pinned to. `x` is a
/// pointer to D values or an array of them.
template <typename T, std::size_t D>
inline T dot_in_order(const T* x, const std::array<T, D>& y) {
    T sum = T(0);
    for (std::size_t c = 0; c < D; ++c)
        sum = sum + x[c] * y[c];
    return sum;
}

template <typename T, std::size_t D>
inline T dot_in_order(const std::array<T, D>& x, const std::array<T, D>& y) {
    return dot_in_order(x.data(), y);
}

/// One difference of products a*b - c*d with a single FMA compensation.
template <typename T>
inline T diff_of_products(T a, T b, T c, T d) {
    const T p = c * d;
    return std::fma(a, b, -p) - std::fma(c, d, -p);
}

/// Cross product u x v with each component compensated by one FMA.
template <typename T>
inline Vec3<T> cross_compensated(const Vec3<T>& u, const Vec3<T>& v) {
    return {diff_of_products(u[1], v[2], u[2], v[1]),
            diff_of_products(v[0], u[2], u[0], v[2]),
            diff_of_products(u[0], v[1], u[1], v[0])};
}

// Kernel convention: every kernel is a free function template over the
// working precision T that returns nothing, adds into its outputs and takes the
// call record of its mode (kel/call.h); Monte-Carlo kernels also take a
// Sampling record. Kernels never see strides; the module layer guarantees C
// order, extents and grid cells up to max_uint32 and simplex indices below
// the vertex count.

}  // namespace kel
