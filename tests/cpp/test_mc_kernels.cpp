// Monte-Carlo kernels with fixed seeds: properties that hold exactly for one
// set of samples, which the Python tests cannot fix.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kel/mc.h"
#include "kernel_calls.h"
#include "mc_data.h"
#include "mc_inputs.h"

namespace {

// Typed over float and double, with T bound to TypeParam in each test body.
template <typename T>
class SeededKernels : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SeededKernels, Precisions);

// Accumulates in double whatever T is, so float results are compared through double-precision
// sums. It iterates over a.size(), so b must have at least that many elements.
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

// Chooses which of the three kernels `run` calls.
enum class Mode { Occupancy, Forward, Backward };

// One seeded call of the kernel of `mode` in the frame's dimension: the grid
// it adds into (occupancy, forward) or the vertex adjoint (backward).
template <typename T>
std::vector<T> run(Mode mode, const kel::Mesh<T>& mesh, const kel::GridFrame& frame,
                   const kel::Sampling<T>& sampling, const std::vector<T>& tangent,
                   const std::vector<T>& adjoint) {
    // The frame's dimension picks the 2D or 3D kernel. Both result vectors start at zero, so each
    // kernel adds into zeros. `vertices` takes its length from `tangent`, so the backward case
    // needs a tangent of the vertex count times the dimension even though it does not read it.
    const bool flat = frame.dim == 2;
    std::vector<T> grid(frame.cells()), vertices(tangent.size());
    switch (mode) {
    case Mode::Occupancy:
        if (flat)
            kel::voxelize_mc_2d<T>(kel::OccupancyCall<T>{mesh, frame, grid.data()}, sampling);
        else
            kel::voxelize_mc_3d<T>(kel::OccupancyCall<T>{mesh, frame, grid.data()}, sampling);
        return grid;
    // The forward and backward cases choose between the 2D and 3D instantiations through a
    // function pointer, since both share one call type.
    case Mode::Forward:
        (flat ? &kel::voxelize_forward_mc_2d<T> : &kel::voxelize_forward_mc_3d<T>)(
            kel::ForwardCall<T>{mesh, frame, tangent.data(), grid.data()}, sampling);
        return grid;
    case Mode::Backward:
        (flat ? &kel::voxelize_backward_mc_2d<T> : &kel::voxelize_backward_mc_3d<T>)(
            kel::BackwardCall<T>{mesh, frame, adjoint.data(), vertices.data()}, sampling);
        return vertices;
    }
    // Reached only if `mode` holds a value outside the enumerators.
    return {};
}

// The same grid with vertex component 0 along the first array axis.
kel::GridFrame natural_twin(kel::GridFrame frame) {
    // For example, extents {13, 17} become {17, 13}. The order is set to Natural, and every other
    // field is kept.
    std::reverse(frame.extents, frame.extents + frame.dim);
    frame.order = kel::AxisOrder::Natural;
    return frame;
}

// The values of a row-major grid of `frame` with the order of its axes reversed.
template <typename T>
std::vector<T> reverse_axes(const std::vector<T>& values, const kel::GridFrame& frame) {
    // `index` walks the row-major positions of `frame`, last axis fastest. `target` is the offset
    // of the same position in a grid whose extents are reversed. For extents {3, 4}, index {1, 2}
    // sits at offset 6 in the input and goes to 2 * 3 + 1 = 7 in the reversed {4, 3} grid.
    const uint32_t dim = frame.dim;
    std::vector<T> out(values.size());
    std::array<uint32_t, 3> index{0, 0, 0};
    for (const T& value : values) {
        std::size_t target = 0;
        for (uint32_t a = dim; a-- > 0;)
            target = target * frame.extents[a] + index[a];
        out[target] = value;
        // An odometer step: increments the last axis and carries into earlier axes whenever one
        // wraps to 0.
        for (uint32_t a = dim; a-- > 0;) {
            if (++index[a] < frame.extents[a])
                break;
            index[a] = 0;
        }
    }
    return out;
}

// The samples follow the vertex components, not the array layout: with one
// seed, a grid with component 0 along the first axis gets the Reversed-order
// result transposed, bit for bit. No grid is square, so a stride that mixes
// up two axes, a walk in array order or a boundary mask indexed one way and
// read the other shows.
TYPED_TEST(SeededKernels, NaturalAxisOrderGivesTheTransposedResult) {
    using T = TypeParam;
    const kel_test::Polygon polygon = kel_test::load_polygon("jpn_50m");
    const std::vector<T> v2 = kel_test::fitted<T>(polygon.vertices, 2);
    const kel_test::Mesh spot = kel_test::load_obj("spot");
    const std::vector<T> v3 = kel_test::fitted<T>(spot.vertices, 3);
    const kel::Mesh<T> m2 = kel_test::mesh(v2, polygon.segments, 2);
    const kel::Mesh<T> m3 = kel_test::mesh(v3, spot.triangles, 3);
    // Extents 13x17 and 3x4x5.
    const kel::GridFrame f2 = kel_test::mc_frame({13, 17}), f3 = kel_test::mc_frame({3, 4, 5});
    struct Case {
        const char* name;
        Mode mode;
        const kel::Mesh<T>& mesh;
        const kel::GridFrame& frame;
        std::vector<kel::SamplingFlags> flags;
    };
    // Flag sets per case: 2D occupancy runs with values 0 to 3, the 2D derivatives with 0 and 2,
    // 3D occupancy with 0 and 1, and the 3D derivatives with 0 only.
    const std::vector<Case> cases{
        {"occupancy 2d", Mode::Occupancy, m2, f2, {0, 1, 2, 3}},
        {"forward 2d", Mode::Forward, m2, f2, {0, 2}},
        {"backward 2d", Mode::Backward, m2, f2, {0, 2}},
        {"occupancy 3d", Mode::Occupancy, m3, f3, {0, 1}},
        {"forward 3d", Mode::Forward, m3, f3, {0}},
        {"backward 3d", Mode::Backward, m3, f3, {0}},
    };
    for (const Case& c : cases) {
        // Radius 0.1 in 2D and 0.35 in 3D. The tangent and adjoint come from seeds 1 and 2, so
        // both runs of a case see identical inputs.
        const T radius = c.frame.dim == 2 ? T(0.1) : T(0.35);
        const std::vector<T> tangent =
            kel_test::random_values<T>(std::size_t(c.mesh.num_vertices) * c.frame.dim, 1);
        const std::vector<T> adjoint = kel_test::random_values<T>(c.frame.cells(), 2);
        for (const kel::SamplingFlags flags : c.flags) {
            // One sampling with seed 21 feeds both runs, so any difference between them can come
            // only from the axis order.
            const kel::Sampling<T> sampling = kel_test::sampling(4, flags, radius, 21u);
            const std::vector<T> reversed =
                run(c.mode, c.mesh, c.frame, sampling, tangent, adjoint);
            // The natural run gets the adjoint rearranged into its own layout, so each cell keeps
            // its weight. Tangents are per vertex and need no rearranging.
            const std::vector<T> natural = run(c.mode, c.mesh, natural_twin(c.frame), sampling,
                                               tangent, reverse_axes(adjoint, c.frame));
            // A nonzero result rules out two all-zero results matching trivially.
            EXPECT_NE(inner(reversed, reversed), 0.0) << c.name << ", flags " << int(flags);
            // Backward results are vertex adjoints, which do not depend on the array layout, so
            // they must match unchanged. Grid results must match after their axes are reversed.
            const std::vector<T> expected =
                c.mode == Mode::Backward ? reversed : reverse_axes(reversed, c.frame);
            EXPECT_EQ(natural, expected) << c.name << ", flags " << int(flags);
        }
    }
}

// Checks that the inner product of J v with a equals that of v with J^T a, for a random tangent v
// and adjoint a: forward computes J v on the grid, and backward computes J^T a on the vertices.
TYPED_TEST(SeededKernels, ForwardAndBackwardAreTransposes2D) {
    using T = TypeParam;
    const kel_test::Polygon polygon = kel_test::load_polygon("jpn_50m");
    const std::vector<T> vertices = kel_test::fitted<T>(polygon.vertices, 2);
    const uint32_t h = 24, w = 40;
    const std::vector<T> tangent = kel_test::random_values<T>(vertices.size(), 1);
    const std::vector<T> adjoint = kel_test::random_values<T>(h * w, 2);
    const kel::Mesh<T> shape = kel_test::mesh(vertices, polygon.segments, 2);
    const kel::GridFrame frame = kel_test::mc_frame({h, w});
    for (const kel::SamplingFlags flags : {0, 2}) {
        // Seed 99 is shared by the forward and backward calls, so both use one set of samples.
        const kel::Sampling<T> sampling = kel_test::sampling(7, flags, T(0.07), 99u);
        std::vector<T> d_occupancy(h * w), d_vertices(vertices.size());
        kel::voxelize_forward_mc_2d(kel::ForwardCall<T>{shape, frame, tangent.data(), d_occupancy.data()},
                                    sampling);
        kel::voxelize_backward_mc_2d(kel::BackwardCall<T>{shape, frame, adjoint.data(), d_vertices.data()},
                                     sampling);
        const double jv = inner(d_occupancy, adjoint), jtv = inner(tangent, d_vertices);
        EXPECT_NE(jv, 0.0);
        // The tolerance scales with |jv|: 1e-4 of it for float and 1e-12 for double.
        EXPECT_NEAR(jv, jtv, relative_tolerance<T> * std::abs(jv))
            << "flags " << int(flags);
    }
}

TYPED_TEST(SeededKernels, ForwardAndBackwardAreTransposes3D) {
    using T = TypeParam;
    const kel_test::Mesh mesh = kel_test::load_obj("spot");
    const std::vector<T> vertices = kel_test::fitted<T>(mesh.vertices, 3);
    const uint32_t d = 10, h = 12, w = 14;
    const std::vector<T> tangent = kel_test::random_values<T>(vertices.size(), 3);
    const std::vector<T> adjoint = kel_test::random_values<T>(d * h * w, 4);
    const kel::Mesh<T> shape = kel_test::mesh(vertices, mesh.triangles, 3);
    const kel::GridFrame frame = kel_test::mc_frame({d, h, w});
    // Same check in 3D, on a 10x12x14 grid with 3 samples, flags 0, radius 0.1 and seed 7.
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
        // Differs only in vertex 1 at (0.5, 0), which makes segment 0 real. The tangent is zero on
        // vertices 0 and 1, so segment 0 adds nothing to the forward result.
        const std::vector<T> still{0, 0, T(0.5), 0, T(-0.5), T(0.4), T(0.6), T(-0.3)};
        const std::vector<uint32_t> segments{0, 1, 2, 3};
        const std::vector<T> tangent{0, 0, 0, 0, T(0.3), T(-1), T(0.7), T(0.2)};
        const kel::GridFrame frame = kel_test::mc_frame({8, 8});
        // Each flag value gets one seeded sampling shared by both calls. Any difference in the
        // numbers segment 0 consumes would shift the moving segment's samples and show in the
        // grids.
        for (const kel::SamplingFlags flags : {0, 2}) {
            const kel::Sampling<T> sampling = kel_test::sampling(5, flags, T(0.3), 5u);
            std::vector<T> a(64), b(64);
            kel::voxelize_forward_mc_2d(
                kel::ForwardCall<T>{kel_test::mesh(degenerate, segments, 2), frame, tangent.data(), a.data()},
                sampling);
            kel::voxelize_forward_mc_2d(
                kel::ForwardCall<T>{kel_test::mesh(still, segments, 2), frame, tangent.data(), b.data()}, sampling);
            EXPECT_EQ(a, b);
            // A nonzero grid shows the moving segment contributed, so the equality is not between
            // empty results.
            EXPECT_NE(inner(a, a), 0.0);
        }
    }
    {
        // Vertices 0-2: a collinear triangle or a real one; 3-5: the moving one.
        const std::vector<T> degenerate{0, 0, 0, T(0.2), 0, 0, T(0.4), 0, 0,
                                        T(-0.5), T(0.1), T(0.2), T(0.6), T(-0.3), T(0.1),
                                        T(0.1), T(0.5), T(-0.4)};
        std::vector<T> still = degenerate;
        // Index 7 is vertex 2's second component, which lifts it from (0.4, 0, 0) to (0.4, 0.4,
        // 0).
        still[7] = T(0.4);  // vertex 2 off the line
        const std::vector<uint32_t> triangles{0, 1, 2, 3, 4, 5};
        std::vector<T> tangent(18, T(0));
        // Zero on vertices 0 to 2. For i from 9 to 17 the tangent is 0.1 * (i - 12), running from
        // -0.3 to 0.5 over vertices 3 to 5.
        for (int i = 9; i < 18; ++i)
            tangent[i] = T(0.1) * T(i - 12);
        // One value per cell of the 6x6x6 grid: 216.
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
    // Converts the loaded coordinates to T, then scales each by 0.7.
    std::vector<T> vertices(cube.vertices.begin(), cube.vertices.end());
    for (auto& v : vertices)
        v *= T(0.7);
    // Each run uses a fresh zero 4x5x6 grid with 10 samples, radius 0.25 and seed 11. Only the
    // flags vary.
    auto run_3d = [&](kel::SamplingFlags flags) {
        std::vector<T> occupancy(4 * 5 * 6);
        kel::voxelize_mc_3d(kel::OccupancyCall<T>{kel_test::mesh(vertices, cube.triangles, 3),
                                                  kel_test::mc_frame({4, 5, 6}), occupancy.data()},
                            kel_test::sampling(10, flags, T(0.25), 11u));
        return occupancy;
    };
    // 3D ignores Stratified (10 samples stay 10) and bits above it.
    EXPECT_EQ(run_3d(1), run_3d(3));
    // 1 and 3 differ only in value 2, the Stratified bit, and 0 against 2 | 4 adds value 4 as
    // well.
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
    // In 2D, setting values 4 and 128 on top of 3 changes nothing, while dropping value 2 changes
    // the result, so Stratified does act in 2D.
    EXPECT_EQ(run_2d(3), run_2d(3 | 4 | 128));
    EXPECT_NE(run_2d(3), run_2d(1));
}

}  // namespace
