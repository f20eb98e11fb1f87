// Monte-Carlo derivatives of the filtered occupancy: random points on the
// simplices carry the normal velocity of the boundary into the cells whose
// box filter contains them. Forward and backward share the sampling and only
// differ in what they do per cell.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "box_filter.h"
#include "kel/mc.h"
#include "kel/types.h"
#include "mc_grid.h"
#include "random.h"
#include "splat.h"
#include "winding_number.h"

namespace kel {

namespace {

/// One sample on a simplex: its position and, per corner, the weight that
/// turns the corner's velocity into the sample's normal velocity: (1 - t) n
/// and t n on a segment, ((1 - s) - t) n, s n and t n on a triangle.
template <typename T, std::size_t D>
struct SimplexSample {
    std::array<uint32_t, D> vertex;          ///< corner vertex indices
    std::array<std::array<T, D>, D> weight;  ///< per corner
    std::array<T, D> p;                      ///< position
};

/// Whether no sample of a simplex can reach a window that is less than the
/// whole frame: the corners' box, widened by the filter's reach, a cell and
/// a half (a sample's cells start at its truncated grid coordinate) and the
/// rounding of the samples' arithmetic (a few units in the last place of the
/// largest corner), misses the window along some component. Such a simplex's
/// numbers are skipped unused, so every other simplex keeps its samples; a
/// window of the whole frame skips nothing.
template <typename T, std::size_t D>
class WindowReach {
public:
    WindowReach(const WindowCells<T, D>& grid, const std::array<T, D>& reach) : grid_(grid), reach_(reach) {
        for (std::size_t a = 0; a < D; ++a)
            partial_ = partial_ || grid.lo[a] > 0 || grid.hi[a] < grid.cells[a];
    }

    bool missed(const T* vertices, const uint32_t* corners) const {
        if (!partial_)
            return false;
        for (std::size_t a = 0; a < D; ++a) {
            T lo = vertices[D * corners[0] + a], hi = lo;
            for (std::size_t j = 1; j < D; ++j) {
                const T v = vertices[D * corners[j] + a];
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            const T rounding = T(16) * std::numeric_limits<T>::epsilon() * std::max(std::abs(lo), std::abs(hi));
            const T margin = reach_[a] + T(1.5) + rounding / grid_.size[a];
            // NaN and infinite boxes compare false: never missed.
            if (grid_coordinate(hi, grid_.size[a]) + margin < T(grid_.lo[a]) ||
                grid_coordinate(lo, grid_.size[a]) - margin > T(grid_.hi[a]))
                return true;
        }
        return false;
    }

private:
    const WindowCells<T, D>& grid_;
    const std::array<T, D>& reach_;
    bool partial_ = false;
};

// Draws `num_samples` points per segment and hands each to the cell visitor
// that make_visitor(sample, length, num_samples as T) returns, for every cell
// whose box contains the point.
template <typename T, typename MakeVisitor>
void sample_segments(Engine& engine, const Mesh<T>& mesh, const WindowCells<T, 2>& grid,
                     const Filter<T>& filter, const SamplingOptions& options,
                     MakeVisitor&& make_visitor) {
    const uint32_t count = options.num_samples;
    if (count == 0)
        return;
    const bool stratified = has_flag(options.flags, SamplingFlagBits::Stratified);
    const T count_t = static_cast<T>(count);
    const T inv_count = T(1) / count_t;
    const std::array<T, 2> reach{filter.radius / grid.size[0], filter.radius / grid.size[1]};
    const WindowReach<T, 2> window(grid, reach);
    for (uint32_t s = 0; s < mesh.num_simplices; ++s) {
        if (window.missed(mesh.vertices, mesh.simplices + 2 * s)) {
            engine.discard(count * draws_per_uniform<T>);
            continue;
        }
        const uint32_t ia = mesh.simplices[2 * s], ib = mesh.simplices[2 * s + 1];
        const T* A = mesh.vertices + 2 * ia;
        const T* B = mesh.vertices + 2 * ib;
        const std::array<T, 2> e{B[0] - A[0], B[1] - A[1]};
        const T length = std::sqrt(e[0] * e[0] + e[1] * e[1]);
        // A zero-length segment has no normal: it contributes nothing, but
        // still consumes its numbers so the following segments keep their
        // samples (test_mc_kernels.cpp, DegenerateSimplexKeepsStream).
        if (!(length > T(0))) {
            engine.discard(count * draws_per_uniform<T>);
            continue;
        }
        const std::array<T, 2> normal = normalize(std::array<T, 2>{e[1], -e[0]});
        for (uint32_t k = 0; k < count; ++k) {
            const T u = uniform01<T>(engine);
            const T t = stratified ? (static_cast<T>(k) + u) * inv_count : u;
            SimplexSample<T, 2> sample{{ia, ib}, {}, {}};
            for (std::size_t c = 0; c < 2; ++c) {
                sample.weight[0][c] = (T(1) - t) * normal[c];
                sample.weight[1][c] = t * normal[c];
                sample.p[c] = t * e[c] + A[c];
            }
            auto visit = make_visitor(sample, length, count_t);
            detail::splat<detail::Centre::HalfIndex>(grid, filter, reach,
                                                     to_grid(sample.p, grid.size), sample.p, visit);
        }
    }
}

// The same for triangles: uniform points by folding the unit square. The
// flags do not apply.
template <typename T, typename MakeVisitor>
void sample_triangles(Engine& engine, const Mesh<T>& mesh, const WindowCells<T, 3>& grid,
                      const Filter<T>& filter, const SamplingOptions& options,
                      MakeVisitor&& make_visitor) {
    const uint32_t count = options.num_samples;
    if (count == 0)
        return;
    const T count_t = static_cast<T>(count);
    std::array<T, 3> reach;
    for (std::size_t a = 0; a < 3; ++a)
        reach[a] = filter.radius / grid.size[a];
    const WindowReach<T, 3> window(grid, reach);
    for (uint32_t i = 0; i < mesh.num_simplices; ++i) {
        const uint32_t* tri = mesh.simplices + 3 * i;
        if (window.missed(mesh.vertices, tri)) {
            engine.discard(2 * static_cast<unsigned long long>(count) * draws_per_uniform<T>);
            continue;
        }
        const uint32_t ia = tri[0], ib = tri[1], ic = tri[2];
        const T* A = mesh.vertices + 3 * ia;
        const T* B = mesh.vertices + 3 * ib;
        const T* C = mesh.vertices + 3 * ic;
        const Vec3<T> e1{B[0] - A[0], B[1] - A[1], B[2] - A[2]};
        const Vec3<T> e2{C[0] - A[0], C[1] - A[1], C[2] - A[2]};
        const Vec3<T> k = cross_compensated(e1, e2);
        const T area = std::sqrt(k[0] * k[0] + k[1] * k[1] + k[2] * k[2]) * T(0.5);
        // Zero area: no normal, no contribution, numbers still consumed.
        if (!(area > T(0))) {
            engine.discard(2 * static_cast<unsigned long long>(count) * draws_per_uniform<T>);
            continue;
        }
        const Vec3<T> normal = normalize(k);
        for (uint32_t j = 0; j < count; ++j) {
            const T a = uniform01<T>(engine);
            const T b = uniform01<T>(engine);
            T s = a, t = b;
            if (a + b > T(1)) {
                s = T(1) - a;
                t = T(1) - b;
            }
            const T wA = (T(1) - s) - t;
            SimplexSample<T, 3> sample{{ia, ib, ic}, {}, {}};
            for (std::size_t c = 0; c < 3; ++c) {
                sample.weight[0][c] = wA * normal[c];
                sample.weight[1][c] = s * normal[c];
                sample.weight[2][c] = t * normal[c];
                sample.p[c] = (s * e1[c] + A[c]) + t * e2[c];
            }
            auto visit = make_visitor(sample, area, count_t);
            detail::splat<detail::Centre::HalfIndex>(grid, filter, reach,
                                                     to_grid(sample.p, grid.size), sample.p, visit);
        }
    }
}

// Samples the simplices of a call in its grid (segments in 2D, triangles in
// 3D) with the call's own engine.
template <typename T, std::size_t D, typename MakeVisitor>
void sample_simplices(const Mesh<T>& mesh, const GridFrame& frame, const Sampling<T>& sampling,
                      MakeVisitor&& make_visitor) {
    Engine engine = make_engine(sampling.seed);
    const WindowCells<T, D> grid(frame);
    // A copy: stores into the outputs cannot alias it.
    const Filter<T> filter = sampling.filter;
    if constexpr (D == 2)
        sample_segments(engine, mesh, grid, filter, sampling.options, make_visitor);
    else
        sample_triangles(engine, mesh, grid, filter, sampling.options, make_visitor);
}

// Forward mode: each sample adds its normal velocity under the vertex tangent
// (the corners' terms summed from zero in corner order) into its cells. The
// occupancy array of a derivative call only supplies the grid's shape.
template <typename T, std::size_t D>
void forward(const ForwardCall<T>& call, const Sampling<T>& sampling) {
    const T* d_vertices = call.d_vertices;
    T* d_occupancy = call.d_occupancy;
    sample_simplices<T, D>(call.mesh, call.grid, sampling,
                           [&](const SimplexSample<T, D>& s, T measure, T count) {
                               T v = T(0);
                               for (std::size_t j = 0; j < D; ++j)
                                   v = v + dot_in_order(d_vertices + D * s.vertex[j], s.weight[j]);
                               return [=](uint32_t g, T W) {
                                   d_occupancy[g] = (((W * v) * measure) / count) + d_occupancy[g];
                               };
                           });
}

// Backward mode: each sample hands its cells' adjoint to its corners,
// component by component and corner after corner.
template <typename T, std::size_t D>
void backward(const BackwardCall<T>& call, const Sampling<T>& sampling) {
    const T* d_occupancy = call.d_occupancy;
    // Each term into its cell's band's adjoint (bands are few); without
    // bands, one band of every cell: the call's d_vertices.
    T* const whole[1] = {call.d_vertices};
    const size_t past_all[1] = {SIZE_MAX};
    T* const* adjoints = sampling.num_bands > 0 ? sampling.band_adjoints : whole;
    const size_t* ends = sampling.num_bands > 0 ? sampling.band_ends : past_all;
    sample_simplices<T, D>(call.mesh, call.grid, sampling,
                           [&](const SimplexSample<T, D>& s, T measure, T count) {
                               return [=, &s](uint32_t g, T W) {
                                   uint32_t b = 0;
                                   while (g >= ends[b])
                                       ++b;
                                   T* d_vertices = adjoints[b];
                                   const T q = ((W * d_occupancy[g]) * measure) / count;
                                   for (std::size_t c = 0; c < D; ++c)
                                       for (std::size_t j = 0; j < D; ++j)
                                           d_vertices[D * s.vertex[j] + c] += q * s.weight[j][c];
                               };
                           });
}

}  // namespace

template <typename T>
void voxelize_forward_mc_2d(const ForwardCall<T>& call, const Sampling<T>& sampling) {
    forward<T, 2>(call, sampling);
}

template <typename T>
void voxelize_backward_mc_2d(const BackwardCall<T>& call, const Sampling<T>& sampling) {
    backward<T, 2>(call, sampling);
}

template <typename T>
void voxelize_forward_mc_3d(const ForwardCall<T>& call, const Sampling<T>& sampling) {
    forward<T, 3>(call, sampling);
}

template <typename T>
void voxelize_backward_mc_3d(const BackwardCall<T>& call, const Sampling<T>& sampling) {
    backward<T, 3>(call, sampling);
}

template void voxelize_forward_mc_2d<float>(const ForwardCall<float>&, const Sampling<float>&);
template void voxelize_forward_mc_2d<double>(const ForwardCall<double>&, const Sampling<double>&);
template void voxelize_backward_mc_2d<float>(const BackwardCall<float>&, const Sampling<float>&);
template void voxelize_backward_mc_2d<double>(const BackwardCall<double>&, const Sampling<double>&);
template void voxelize_forward_mc_3d<float>(const ForwardCall<float>&, const Sampling<float>&);
template void voxelize_forward_mc_3d<double>(const ForwardCall<double>&, const Sampling<double>&);
template void voxelize_backward_mc_3d<float>(const BackwardCall<float>&, const Sampling<float>&);
template void voxelize_backward_mc_3d<double>(const BackwardCall<double>&, const Sampling<double>&);

}  // namespace kel
