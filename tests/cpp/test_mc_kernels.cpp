// Monte-Carlo kernels with fixed seeds: properties that hold exactly for one
// set of samples, which the Python tests cannot fix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kel/mc.h"
#include "kernel_calls.h"
#include "mc_data.h"

namespace {

template <typename T>
class SeededKernels : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SeededKernels, Precisions);

template <typename T>
std::vector<T> random_values(std::size_t count, uint32_t seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<T> values(count);
    for (auto& v : values)
        v = T(u(engine));
    return values;
}

template <typename T>
double inner(const std::vector<T>& a, const std::vector<T>& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        sum += double(a[i]) * double(b[i]);
    return sum;
}

// The two pairings sum the same products in different orders and roundings.
template <typename T>
constexpr double relative_tolerance = std::is_same_v<T, float> ? 1e-4 : 1e-12;

// Fits coordinates (dim per vertex) into [-0.8, 0.8] per axis.
template <typename T>
std::vector<T> fit(const std::vector<double>& coordinates, std::size_t dim) {
    std::vector<double> lo(dim, 1e300), hi(dim, -1e300);
    for (std::size_t i = 0; i < coordinates.size(); ++i) {
        lo[i % dim] = std::min(lo[i % dim], coordinates[i]);
        hi[i % dim] = std::max(hi[i % dim], coordinates[i]);
    }
    double extent = 0;
    for (std::size_t a = 0; a < dim; ++a)
        extent = std::max(extent, hi[a] - lo[a]);
    std::vector<T> out(coordinates.size());
    for (std::size_t i = 0; i < coordinates.size(); ++i)
        out[i] = T((coordinates[i] - 0.5 * (lo[i % dim] + hi[i % dim])) * 1.6 / extent);
    return out;
}

TYPED_TEST(SeededKernels, ForwardAndBackwardAreTransposes2D) {
    using T = TypeParam;
    const kel_test::Polygon polygon = kel_test::load_polygon("jpn_50m");
    const std::vector<T> vertices = fit<T>(polygon.vertices, 2);
    const uint32_t h = 24, w = 40;
    const std::vector<T> tangent = random_values<T>(vertices.size(), 1);
    const std::vector<T> adjoint = random_values<T>(h * w, 2);
    const kel::Mesh<T> shape = kel_test::mesh(vertices, polygon.segments, 2);
    const kel::GridFrame frame = kel_test::mc_frame({h, w});
    for (const kel::SamplingFlags flags : {0, 2}) {
        const kel::Sampling<T> sampling = kel_test::sampling(7, flags, T(0.07), 99u);
        std::vector<T> d_occupancy(h * w), d_vertices(vertices.size());
        kel::voxelize_forward_mc_2d(kel::ForwardCall<T>{shape, frame, tangent.data(), d_occupancy.data()},
                                    sampling);
        kel::voxelize_backward_mc_2d(kel::BackwardCall<T>{shape, frame, adjoint.data(), d_vertices.data()},
                                     sampling);
        const double jv = inner(d_occupancy, adjoint), jtv = inner(tangent, d_vertices);
        EXPECT_NE(jv, 0.0);
        EXPECT_NEAR(jv, jtv, relative_tolerance<T> * std::abs(jv))
            << "flags " << int(flags);
    }
}

TYPED_TEST(SeededKernels, ForwardAndBackwardAreTransposes3D) {
    using T = TypeParam;
    const kel_test::Mesh mesh = kel_test::load_obj("spot");
    const std::vector<T> vertices = fit<T>(mesh.vertices, 3);
    const uint32_t d = 10, h = 12, w = 14;
    const std::vector<T> tangent = random_values<T>(vertices.size(), 3);
    const std::vector<T> adjoint = random_values<T>(d * h * w, 4);
    const kel::Mesh<T> shape = kel_test::mesh(vertices, mesh.triangles, 3);
    const kel::GridFrame frame = kel_test::mc_frame({d, h, w});
    const kel::Sampling<T> sampling = kel_test::sampling(3, 0, T(0.1), 7u);
    std::vector<T> d_occupancy(d * h * w), d_vertices(vertices.size());
    kel::voxelize_forward_mc_3d(kel::ForwardCall<T>{shape, frame, tangent.data(), d_occupancy.data()}, sampling);
    kel::voxelize_backward_mc_3d(kel::BackwardCall<T>{shape, frame, adjoint.data(), d_vertices.data()}, sampling);
    const double jv = inner(d_occupancy, adjoint), jtv = inner(tangent, d_vertices);
    EXPECT_NE(jv, 0.0);
    EXPECT_NEAR(jv, jtv, relative_tolerance<T> * std::abs(jv));
}

// A degenerate simplex adds nothing but consumes its samples' numbers: the
// result equals that of a mesh whose first simplex is real but does not move.
TYPED_TEST(SeededKernels, DegenerateSimplexKeepsStream) {
    using T = TypeParam;
    {
        // Vertices 0, 1: the first segment (0,0)-(0,0) or (0,0)-(0.5,0); 2, 3: the moving one.
        const std::vector<T> degenerate{0, 0, 0, 0, T(-0.5), T(0.4), T(0.6), T(-0.3)};
        const std::vector<T> still{0, 0, T(0.5), 0, T(-0.5), T(0.4), T(0.6), T(-0.3)};
        const std::vector<uint32_t> segments{0, 1, 2, 3};
        const std::vector<T> tangent{0, 0, 0, 0, T(0.3), T(-1), T(0.7), T(0.2)};
        const kel::GridFrame frame = kel_test::mc_frame({8, 8});
        for (const kel::SamplingFlags flags : {0, 2}) {
            const kel::Sampling<T> sampling = kel_test::sampling(5, flags, T(0.3), 5u);
            std::vector<T> a(64), b(64);
            kel::voxelize_forward_mc_2d(
                kel::ForwardCall<T>{kel_test::mesh(degenerate, segments, 2), frame, tangent.data(), a.data()},
                sampling);
            kel::voxelize_forward_mc_2d(
                kel::ForwardCall<T>{kel_test::mesh(still, segments, 2), frame, tangent.data(), b.data()}, sampling);
            EXPECT_EQ(a, b);
            EXPECT_NE(inner(a, a), 0.0);
        }
    }
    {
        // Vertices 0-2: a collinear triangle or a real one; 3-5: the moving one.
        const std::vector<T> degenerate{0, 0, 0, T(0.2), 0, 0, T(0.4), 0, 0,
                                        T(-0.5), T(0.1), T(0.2), T(0.6), T(-0.3), T(0.1),
                                        T(0.1), T(0.5), T(-0.4)};
        std::vector<T> still = degenerate;
        still[7] = T(0.4);  // vertex 2 off the line
        const std::vector<uint32_t> triangles{0, 1, 2, 3, 4, 5};
        std::vector<T> tangent(18, T(0));
        for (int i = 9; i < 18; ++i)
            tangent[i] = T(0.1) * T(i - 12);
        std::vector<T> a(216), b(216);
        const kel::GridFrame frame = kel_test::mc_frame({6, 6, 6});
        const kel::Sampling<T> sampling = kel_test::sampling(4, 0, T(0.3), 5u);
        kel::voxelize_forward_mc_3d(
            kel::ForwardCall<T>{kel_test::mesh(degenerate, triangles, 3), frame, tangent.data(), a.data()},
            sampling);
        kel::voxelize_forward_mc_3d(
            kel::ForwardCall<T>{kel_test::mesh(still, triangles, 3), frame, tangent.data(), b.data()}, sampling);
        EXPECT_EQ(a, b);
        EXPECT_NE(inner(a, a), 0.0);
    }
}

// With one seed, flag bits that a kernel ignores change no bit of its result.
TYPED_TEST(SeededKernels, IgnoredFlagBitsChangeNothing) {
    using T = TypeParam;
    const kel_test::Mesh cube = kel_test::load_obj("cube_no_bottom");
    std::vector<T> vertices(cube.vertices.begin(), cube.vertices.end());
    for (auto& v : vertices)
        v *= T(0.7);
    auto run_3d = [&](kel::SamplingFlags flags) {
        std::vector<T> occupancy(4 * 5 * 6);
        kel::voxelize_mc_3d(kel::OccupancyCall<T>{kel_test::mesh(vertices, cube.triangles, 3),
                                                  kel_test::mc_frame({4, 5, 6}), occupancy.data()},
                            kel_test::sampling(10, flags, T(0.25), 11u));
        return occupancy;
    };
    // 3D ignores Stratified (10 samples stay 10) and bits above it.
    EXPECT_EQ(run_3d(1), run_3d(3));
    EXPECT_EQ(run_3d(0), run_3d(2 | 4));

    const std::vector<T> square{T(-0.5), T(-0.5), T(0.5), T(-0.5), T(0.5), T(0.5), T(-0.5), T(0.5)};
    const std::vector<uint32_t> loop{0, 1, 1, 2, 2, 3, 3, 0};
    auto run_2d = [&](kel::SamplingFlags flags) {
        std::vector<T> occupancy(5 * 7);
        kel::voxelize_mc_2d(kel::OccupancyCall<T>{kel_test::mesh(square, loop, 2), kel_test::mc_frame({5, 7}),
                                                  occupancy.data()},
                            kel_test::sampling(9, flags, T(0.25), 11u));
        return occupancy;
    };
    EXPECT_EQ(run_2d(3), run_2d(3 | 4 | 128));
    EXPECT_NE(run_2d(3), run_2d(1));
}

}  // namespace
