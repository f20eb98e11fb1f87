// Monte-Carlo derivatives of the filtered occupancy: random points on the
// simplices carry the normal velocity of the boundary into the cells whose
// box filter contains them. Forward and backward share the sampling and only
// differ in what they do per cell.
#include <array>
#include <cmath>
#include <cstdint>

#include "box_filter.h"
#include "kel/mc.h"
#include "kel/types.h"
#include "mc_grid.h"
#include "random.h"
#include "splat.h"
#include "winding_number.h"

namespace kel {

namespace {

/// One sample on a segment: its position and the weights that turn the
/// vertex velocities into its normal velocity.
template <typename T>
struct SegmentSample {
    uint32_t ia, ib;          ///< vertex indices
    std::array<T, 2> wa, wb;  ///< (1 - t) n and t n
    std::array<T, 2> p;       ///< position
};

/// One sample on a triangle.
template <typename T>
struct TriangleSample {
    uint32_t ia, ib, ic;
    std::array<T, 3> wa, wb, wc;  ///< ((1 - s) - t) n, s n, t n
    std::array<T, 3> p;
};

// Draws `num_samples` points per segment and hands each to the cell visitor
// that make_visitor(sample, length, num_samples as T) returns, for every cell
// whose box contains the point.
template <typename T, typename MakeVisitor>
void sample_segments(Engine& engine, const Mesh<T>& mesh, const McCells<T, 2>& grid,
                     const Filter<T>& filter, const SamplingOptions& options,
                     MakeVisitor&& make_visitor) {
    const uint32_t count = options.num_samples;
    if (count == 0)
        return;
    const bool stratified = has_flag(options.flags, SamplingFlagBits::Stratified);
    const T count_t = static_cast<T>(count);
    const T inv_count = T(1) / count_t;
    const std::array<T, 2> reach{filter.radius / grid.size[0], filter.radius / grid.size[1]};
    for (uint32_t s = 0; s < mesh.num_simplices; ++s) {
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
            SegmentSample<T> sample{ia, ib, {}, {}, {}};
            for (std::size_t c = 0; c < 2; ++c) {
                sample.wa[c] = (T(1) - t) * normal[c];
                sample.wb[c] = t * normal[c];
                sample.p[c] = t * e[c] + A[c];
            }
            auto visit = make_visitor(sample, length, count_t);
            detail::splat<detail::Centre::HalfIndex>(grid, filter, reach,
                                                     to_grid(sample.p, grid.size), sample.p, visit);
        }
    }
}

// The same for triangles: uniform points by folding the unit square.
template <typename T, typename MakeVisitor>
void sample_triangles(Engine& engine, const Mesh<T>& mesh, const McCells<T, 3>& grid,
                      const Filter<T>& filter, uint32_t count, MakeVisitor&& make_visitor) {
    if (count == 0)
        return;
    const T count_t = static_cast<T>(count);
    std::array<T, 3> reach;
    for (std::size_t a = 0; a < 3; ++a)
        reach[a] = filter.radius / grid.size[a];
    for (uint32_t i = 0; i < mesh.num_simplices; ++i) {
        const uint32_t* tri = mesh.simplices + 3 * i;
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
            TriangleSample<T> sample{ia, ib, ic, {}, {}, {}, {}};
            for (std::size_t c = 0; c < 3; ++c) {
                sample.wa[c] = wA * normal[c];
                sample.wb[c] = s * normal[c];
                sample.wc[c] = t * normal[c];
                sample.p[c] = (s * e1[c] + A[c]) + t * e2[c];
            }
            auto visit = make_visitor(sample, area, count_t);
            detail::splat<detail::Centre::HalfIndex>(grid, filter, reach,
                                                     to_grid(sample.p, grid.size), sample.p, visit);
        }
    }
}

}  // namespace

// The occupancy array of a derivative call only supplies the grid's shape.

template <typename T>
void voxelize_forward_mc_2d(const ForwardCall<T>& call, const Sampling<T>& sampling) {
    Engine engine = make_engine(sampling.seed);
    const Filter<T> filter = sampling.filter;
    const T* d_vertices = call.d_vertices;
    T* d_occupancy = call.d_occupancy;
    sample_segments(engine, call.mesh, McCells<T, 2>(call.grid), filter, sampling.options,
                    [&](const SegmentSample<T>& s, T length, T count) {
                        const T v = dot_in_order(d_vertices + 2 * s.ib, s.wb) +
                                    (dot_in_order(d_vertices + 2 * s.ia, s.wa) + T(0));
                        return [=](uint32_t g, T W) {
                            d_occupancy[g] = (((W * v) * length) / count) + d_occupancy[g];
                        };
                    });
}

template <typename T>
void voxelize_backward_mc_2d(const BackwardCall<T>& call, const Sampling<T>& sampling) {
    Engine engine = make_engine(sampling.seed);
    const Filter<T> filter = sampling.filter;
    T* d_vertices = call.d_vertices;
    const T* d_occupancy = call.d_occupancy;
    sample_segments(engine, call.mesh, McCells<T, 2>(call.grid), filter, sampling.options,
                    [&](const SegmentSample<T>& s, T length, T count) {
                        return [=, &s](uint32_t g, T W) {
                            const T a = ((W * d_occupancy[g]) * length) / count;
                            for (uint32_t c = 0; c < 2; ++c) {
                                d_vertices[2 * s.ia + c] += a * s.wa[c];
                                d_vertices[2 * s.ib + c] += a * s.wb[c];
                            }
                        };
                    });
}

template <typename T>
void voxelize_forward_mc_3d(const ForwardCall<T>& call, const Sampling<T>& sampling) {
    Engine engine = make_engine(sampling.seed);
    const Filter<T> filter = sampling.filter;
    const T* d_vertices = call.d_vertices;
    T* d_occupancy = call.d_occupancy;
    sample_triangles(engine, call.mesh, McCells<T, 3>(call.grid), filter,
                     sampling.options.num_samples,
                     [&](const TriangleSample<T>& s, T area, T count) {
                         const T v = ((dot_in_order(d_vertices + 3 * s.ia, s.wa) + T(0)) +
                                      dot_in_order(d_vertices + 3 * s.ib, s.wb)) +
                                     dot_in_order(d_vertices + 3 * s.ic, s.wc);
                         return [=](uint32_t g, T W) {
                             d_occupancy[g] = (((W * v) * area) / count) + d_occupancy[g];
                         };
                     });
}

template <typename T>
void voxelize_backward_mc_3d(const BackwardCall<T>& call, const Sampling<T>& sampling) {
    Engine engine = make_engine(sampling.seed);
    const Filter<T> filter = sampling.filter;
    T* d_vertices = call.d_vertices;
    const T* d_occupancy = call.d_occupancy;
    sample_triangles(engine, call.mesh, McCells<T, 3>(call.grid), filter,
                     sampling.options.num_samples,
                     [&](const TriangleSample<T>& s, T area, T count) {
                         return [=, &s](uint32_t g, T W) {
                             const T q = ((W * d_occupancy[g]) * area) / count;
                             for (uint32_t c = 0; c < 3; ++c) {
                                 d_vertices[3 * s.ia + c] += q * s.wa[c];
                                 d_vertices[3 * s.ib + c] += q * s.wb[c];
                                 d_vertices[3 * s.ic + c] += q * s.wc[c];
                             }
                         };
                     });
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
