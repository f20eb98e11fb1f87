// Primitives of the Monte-Carlo kernels: engine and uniform numbers, box
// filter, bit set and boundary mask, and the winding numbers against
// independent long-double formulas on the shared polygons and meshes.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "boundary_mask.h"
#include "box_filter.h"
#include "kel/types.h"
#include "kernel_calls.h"
#include "mc_data.h"
#include "random.h"
#include "winding_number.h"
#include "winding_reference.h"

namespace {

// ---------------------------------------------------------------- engine

TEST(Engine, StandardOutputsForKnownSeeds) {
    // The C++ standard's check value: the 10000th output for the default seed 5489.
    kel::Engine engine = kel::seed_engine(5489u);
    // Pins the very first output for seed 5489 too, so an engine that only gets the 10000th output
    // right still fails.
    EXPECT_EQ(engine(), 3499211612u);
    // One output has already been drawn, so discarding 9998 more makes the next call the 10000th.
    engine.discard(9998);
    EXPECT_EQ(engine(), 4123659995u);
    // Reference MT19937 (Matsumoto and Nishimura): first output for seed 1.
    EXPECT_EQ(kel::seed_engine(1u)(), 1791095845u);
}

TEST(Engine, UnseededEnginesDiffer) {
    // Two calls take two values from the random source: equal first outputs
    // would mean a fixed seed (chance of a false alarm 2^-32).
    EXPECT_NE(kel::seed_engine()(), kel::seed_engine()());
}

// Only the upper 24 bits count, scaled by 2^-24. 0xFF lies wholly in the dropped low 8 bits and
// gives 0. 0x100 becomes 1 × 2^-24, and 0x80000000 becomes 2^23 × 2^-24 = 0.5. The largest input
// stops at 1 - 2^-24, so 1 is never returned.
TEST(Uniform01, SinglePrecisionKeepsTheTop24Bits) {
    EXPECT_EQ(kel::uniform01(0u), 0.0f);
    EXPECT_EQ(kel::uniform01(0xFFu), 0.0f);
    EXPECT_EQ(kel::uniform01(0x100u), std::ldexp(1.0f, -24));
    EXPECT_EQ(kel::uniform01(0xFFFFFFFFu), 1.0f - std::ldexp(1.0f, -24));
    EXPECT_EQ(kel::uniform01(0x80000000u), 0.5f);
}

// The second argument supplies the upper 32 bits and the first its top 21, 53 bits in all, scaled
// by 2^-53. 0x7FF lies in the 11 dropped bits, 0x800 is the lowest kept bit at 2^-53, and a 1 in
// the second argument is worth 2^-32. All-ones inputs give 1 - 2^-53.
TEST(Uniform01, DoublePrecisionTakesLowBitsFromTheFirstOutput) {
    EXPECT_EQ(kel::uniform01(0u, 0u), 0.0);
    EXPECT_EQ(kel::uniform01(0x7FFu, 0u), 0.0);
    EXPECT_EQ(kel::uniform01(0x800u, 0u), std::ldexp(1.0, -53));
    EXPECT_EQ(kel::uniform01(0u, 1u), std::ldexp(1.0, -32));
    EXPECT_EQ(kel::uniform01(0u, 0x80000000u), 0.5);
    EXPECT_EQ(kel::uniform01(0xFFFFFFFFu, 0xFFFFFFFFu), 1.0 - std::ldexp(1.0, -53));
}

// Continues the seed-5489 sequence. The float draw consumes the first output. The double draw
// takes the second as its low part and the third as its high part, which leaves the fourth for the
// next call.
TEST(Uniform01, DrawsOneOutputInSinglePrecisionAndTwoInDouble) {
    kel::Engine engine = kel::seed_engine(5489u);
    EXPECT_EQ(kel::uniform01<float>(engine), kel::uniform01(3499211612u));
    EXPECT_EQ(kel::uniform01<double>(engine), kel::uniform01(581869302u, 3890346734u));
    EXPECT_EQ(engine(), 3586334585u);  // the fourth output
}

// ---------------------------------------------------------------- filter

template <typename T>
class BoxFilter : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(BoxFilter, Precisions);

TYPED_TEST(BoxFilter, WeightIsUniformInsideTheOpenBox) {
    using T = TypeParam;
    // A box of radius 0.3, so its side is 0.6.
    const kel::Filter<T> filter{kel::FilterKind::Box, T(0.3), T(0)};
    const T r = filter.radius;
    // The largest T below r, the closest coordinate that still lies inside the box.
    const T inside = std::nextafter(r, T(0));
    // The expected weights are the reciprocal box volumes, 1/0.36 ≈ 2.78 in 2D and 1/0.216 ≈ 4.63
    // in 3D. EXPECT_EQ compares exactly, so the filter must give the same bits as these products
    // taken in this order.
    const T w2 = T(1) / ((r * T(4)) * r);
    const T w3 = T(1) / (((r * T(8)) * r) * r);
    const T nan = std::numeric_limits<T>::quiet_NaN();

    const std::array<std::array<T, 2>, 6> cases2{{
        {T(0), T(0)}, {inside, -inside}, {r, T(0)}, {T(0), -r}, {T(1), T(0)}, {nan, T(0)}}};
    // The centre and the point just inside a corner get the full weight. A coordinate of exactly
    // ±r gives 0, so the box is open. A far point or a NaN coordinate also gives 0.
    const std::array<T, 6> expected2{w2, w2, T(0), T(0), T(0), T(0)};
    for (std::size_t i = 0; i < cases2.size(); ++i)
        EXPECT_EQ(filter.template weight<2>(cases2[i].data()), expected2[i]) << "case " << i;

    const std::array<std::array<T, 3>, 4> cases3{
        {{T(0), T(0), T(0)}, {inside, inside, -inside}, {T(0), T(0), -r}, {T(0), nan, T(0)}}};
    // The same rule holds in 3D: one coordinate at -r, or one NaN, is enough to zero the weight.
    const std::array<T, 4> expected3{w3, w3, T(0), T(0)};
    for (std::size_t i = 0; i < cases3.size(); ++i)
        EXPECT_EQ(filter.template weight<3>(cases3[i].data()), expected3[i]) << "case " << i;
}

// --------------------------------------------------------------- bit set

// Hands out blocks full of garbage and counts calls, so a missing fill or
// release shows.
class RecordingAllocator final : public kel::Allocator {
public:
    // Records the requested size for the tests to check. The block is filled with 0xA5, so any bit
    // the set fails to clear reads as set.
    void* allocate(uint64_t size) override {
        ++allocations;
        bytes = size;
        void* p = ::operator new(size ? size : 1);
        std::memset(p, 0xA5, size);
        return p;
    }
    void release(void* ptr) override {
        ++releases;
        ::operator delete(ptr);
    }
    // Performs the fill for real, so a set that clears its words through the allocator really ends
    // up zeroed.
    void* fill(void* ptr, int32_t value, uint64_t size) override {
        return std::memset(ptr, value, size);
    }
    int allocations = 0, releases = 0;
    uint64_t bytes = 0;
};

TEST(BitSet, WordCountAndZeroFill) {
    // Words hold 64 bits, so the count is bits rounded up to a multiple of 64: 65 bits need 2
    // words and 129 need 3. Each word costs 8 bytes of allocation.
    const std::array<std::pair<uint64_t, uint32_t>, 5> cases{
        {{0, 0}, {1, 1}, {64, 1}, {65, 2}, {129, 3}}};
    for (const auto& [bits, words] : cases) {
        RecordingAllocator allocator;
        kel::BitSet set;
        set.init(bits, allocator);
        EXPECT_EQ(set.word_count, words) << bits << " bits";
        EXPECT_EQ(allocator.bytes, uint64_t(words) * 8);
        for (uint32_t i = 0; i < bits; ++i)
            EXPECT_FALSE(set.test(i)) << "bit " << i << " of " << bits;
        // Release is expected exactly once per set, even for zero bits, and must reset both the
        // pointer and the count.
        set.release(allocator);
        EXPECT_EQ(set.words, nullptr);
        EXPECT_EQ(set.word_count, 0u);
        EXPECT_EQ(allocator.releases, 1);
    }
}

TEST(BitSet, EveryBitIsItsOwn) {
    RecordingAllocator allocator;
    kel::BitSet set;
    // 130 bits span three words, so the loop crosses both word boundaries, at 64 and at 128.
    set.init(130, allocator);
    for (uint32_t i = 0; i < 130; ++i) {
        set.set(i);
        // After bit i is set, exactly bits 0 to i must read as set, so a wrong shift or word index
        // shows as an early or a missing bit. ASSERT stops at the first mismatch.
        for (uint32_t j = 0; j < 130; ++j)
            ASSERT_EQ(set.test(j), j <= i) << "after setting " << i << ", bit " << j;
    }
    set.release(allocator);
}

// --------------------------------------------------------- boundary mask

// Marked cells of a 2D mask, as flat indices.
std::vector<uint32_t> marked_2d(const std::vector<double>& vertices,
                                const std::vector<uint32_t>& segments, uint32_t nx, uint32_t ny,
                                double radius) {
    RecordingAllocator allocator;
    kel::BitSet mask;
    mask.init(uint64_t(nx) * ny, allocator);
    // The frame takes its sizes rows first ({ny, nx}), while SampledBox below lists x before y and
    // spans the whole grid.
    const kel::FrameCells<double, 2> grid(kel_test::mc_frame({ny, nx}));
    kel::mark_boundary_cells(vertices.data(), segments.data(), uint32_t(segments.size() / 2), grid,
                             kel::SampledBox<2>{{0, 0}, {nx, ny}}, radius, mask);
    // Set bits are gathered in increasing flat index y * nx + x, so the result compares directly
    // with the sorted expected lists.
    std::vector<uint32_t> cells;
    for (uint32_t i = 0; i < nx * ny; ++i)
        if (mask.test(i))
            cells.push_back(i);
    mask.release(allocator);
    return cells;
}

TEST(BoundaryMask, MarksCellsMeetingTheWidenedBox) {
    // 4 columns (x, c = 0.5) by 2 rows (y, c = 1).
    struct Case {
        const char* name;
        std::vector<double> vertices;
        double radius;
        std::vector<uint32_t> cells;
    };
    // The flat index is row * 4 + column. At y = 0.1 the segment lies in row 1, and x from -0.2 to
    // 0 covers columns 1 and 2, giving cells 5 and 6. A radius of 0.25 widens y to -0.15..0.35,
    // which adds row 0 and so cells 1 and 2. The straddling segment keeps only its part in column
    // 3 of row 1, cell 7. Reversing the endpoints leaves the box unchanged.
    const std::vector<Case> cases{
        // x from -0.2 to 0: columns 1 and 2 (the box's upper edge touches column 2).
        {"touching-upper-edge", {-0.2, 0.1, 0.0, 0.1}, 0.0, {5, 6}},
        {"widened", {-0.2, 0.1, 0.0, 0.1}, 0.25, {1, 2, 5, 6}},
        {"outside", {1.5, 0.5, 1.7, -0.5}, 0.4, {}},
        {"straddling-border", {0.9, 0.5, 1.7, 0.8}, 0.0, {7}},
        {"reversed-segment", {0.0, 0.1, -0.2, 0.1}, 0.0, {5, 6}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(marked_2d(c.vertices, {0, 1}, 4, 2, c.radius), c.cells) << c.name;
}

TEST(BoundaryMask, ThreeDimensionalFlatIndex) {
    // A point-sized triangle in cell (x, y, z) = (3, 1, 0) of a 4 x 2 x 2 grid (x first).
    const std::vector<double> vertices{0.7, 0.2, -0.3, 0.7, 0.2, -0.3, 0.7, 0.2, -0.3};
    // A single triangle whose three corners coincide, so its box is one point.
    const std::vector<uint32_t> triangle{0, 1, 2};
    RecordingAllocator allocator;
    kel::BitSet mask;
    mask.init(16, allocator);
    // Here too the frame takes depth, height, width ({2, 2, 4}), while SampledBox lists x, y, z.
    kel::mark_boundary_cells(vertices.data(), triangle.data(), 1,
                             kel::FrameCells<double, 3>(kel_test::mc_frame({2, 2, 4})),
                             kel::SampledBox<3>{{0, 0, 0}, {4, 2, 2}}, 0.0, mask);
    // Only cell (3, 1, 0) may be set. Its flat index is (z * ny + y) * nx + x = (0 * 2 + 1) * 4 +
    // 3 = 7.
    for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(mask.test(i), i == (0 * 2 + 1) * 4 + 3) << i;
    mask.release(allocator);
}

// --------------------------------------------------------- winding numbers

template <typename T>
class WindingNumber : public ::testing::Test {
protected:
    // Error bound per unit of the result: a few ulps per simplex term.
    static constexpr double tolerance_per_simplex = std::is_same_v<T, float> ? 2e-7 : 1e-15;
};
TYPED_TEST_SUITE(WindingNumber, Precisions);

TYPED_TEST(WindingNumber, TwoDimensionsMatchesAngleSumOnPolygons) {
    using T = TypeParam;
    for (const char* name : {"che_110m", "lso_10m", "jpn_50m", "zaf_10m_mainland_hole",
                             "aus_10m_mainland"}) {
        const kel_test::Polygon polygon = kel_test::load_polygon(name);
        // The reference sees exactly the coordinates of precision T.
        const std::vector<T> vertices(polygon.vertices.begin(), polygon.vertices.end());
        // Widening T to long double is exact, so the reference and the kernel start from identical
        // coordinates and differ only in their arithmetic.
        const std::vector<long double> exact(vertices.begin(), vertices.end());
        const auto m = uint32_t(polygon.segments.size() / 2);
        double worst = 0;
        for (const auto& q : kel_test::probe_points<2>(polygon.vertices, 200)) {
            // Probe points are rounded to T first, so the kernel and the reference both see the
            // same point.
            const std::array<T, 2> p{T(q[0]), T(q[1])};
            const T w = kel::winding_number_2d(vertices.data(), polygon.segments.data(), m, p);
            const long double ref = kel_test::angle_sum_2d(exact, polygon.segments, p[0], p[1]);
            worst = std::max(worst, double(std::abs(w - ref)));
        }
        // The allowed error grows with the segment count m, because every segment adds one rounded
        // term to the sum.
        EXPECT_LE(worst, this->tolerance_per_simplex * m) << name;
    }
}

TYPED_TEST(WindingNumber, ThreeDimensionsMatchesSolidAngleOnMeshes) {
    using T = TypeParam;
    for (const char* name : {"cube", "cube_no_bottom", "spot", "boot", "mountain"}) {
        const kel_test::Mesh mesh = kel_test::load_obj(name);
        const std::vector<T> vertices(mesh.vertices.begin(), mesh.vertices.end());
        const std::vector<long double> exact(vertices.begin(), vertices.end());
        // Here m counts triangles of three indices each, and the bound scales with it as in 2D.
        const auto m = uint32_t(mesh.triangles.size() / 3);
        double worst = 0;
        for (const auto& q : kel_test::probe_points<3>(mesh.vertices, 40)) {
            const std::array<T, 3> p{T(q[0]), T(q[1]), T(q[2])};
            const T w = kel::winding_number_3d(vertices.data(), mesh.triangles.data(), m, p);
            const long double ref = kel_test::solid_angle_sum_3d(exact, mesh.triangles, {p[0], p[1], p[2]});
            worst = std::max(worst, double(std::abs(w - ref)));
        }
        EXPECT_LE(worst, this->tolerance_per_simplex * m) << name;
    }
}

// The term-by-term sums, literally: the batched, vectorised evaluation must
// give the same bits.
template <typename T>
T term_by_term_2d(const std::vector<T>& v, const std::vector<uint32_t>& s,
                  const std::array<T, 2>& p) {
    // Each segment adds the signed angle it subtends at p. Both endpoints are taken relative to p
    // and normalised, and atan2(cross, dot) then gives the turn from a to b in (-π, π].
    T sum = T(0);
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const std::array<T, 2> a0{v[2 * s[i]] - p[0], v[2 * s[i] + 1] - p[1]};
        const std::array<T, 2> b0{v[2 * s[i + 1]] - p[0], v[2 * s[i + 1] + 1] - p[1]};
        // A segment with an endpoint at p is dropped: normalising a zero vector gives NaN, which
        // would spoil the whole sum.
        if ((a0[0] == T(0) && a0[1] == T(0)) || (b0[0] == T(0) && b0[1] == T(0)))
            continue;
        const auto a = kel::normalize(a0), b = kel::normalize(b0);
        sum += std::atan2(b[1] * a[0] - b[0] * a[1], b[0] * a[0] + b[1] * a[1]);
    }
    // Dividing by 2π, rounded to T, turns the summed angles into full turns.
    return sum / T(6.283185307179586);
}

template <typename T>
T term_by_term_3d(const std::vector<T>& v, const std::vector<uint32_t>& f,
                  const std::array<T, 3>& p) {
    T sum = T(0);
    // Each triangle adds half its solid angle at p. With unit corner vectors a, b, c, atan2 of
    // c·(a×b) over 1 + a·b + b·c + c·a gives that half angle.
    for (std::size_t i = 0; i < f.size(); i += 3) {
        std::array<kel::Vec3<T>, 3> u;
        bool at_corner = false;
        for (int k = 0; k < 3; ++k) {
            for (int c = 0; c < 3; ++c)
                u[k][c] = v[3 * f[i + k] + c] - p[c];
            at_corner = at_corner || (u[k][0] == T(0) && u[k][1] == T(0) && u[k][2] == T(0));
        }
        // A triangle with any corner exactly at p is skipped, like a segment endpoint in 2D.
        if (at_corner)
            continue;
        const auto a = kel::normalize(u[0]), b = kel::normalize(u[1]), c = kel::normalize(u[2]);
        // Matching the kernel bit for bit depends on using this same cross product and the same
        // grouping of the sums in den.
        const auto k = kel::cross_compensated(a, b);
        const T num = c[0] * k[0] + c[1] * k[1] + c[2] * k[2];
        const T den = ((a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + T(1)) +
                       (b[0] * c[0] + b[1] * c[1] + b[2] * c[2])) +
                      (c[0] * a[0] + c[1] * a[1] + c[2] * a[2]);
        sum += std::atan2(num, den);
    }
    // The half solid angles divided by 2π equal the solid angle divided by 4π, which is the 3D
    // winding number.
    return sum / T(6.283185307179586);
}

TYPED_TEST(WindingNumber, BatchedSumsEqualTermByTermSums) {
    using T = TypeParam;
    for (const char* name : {"jpn_50m", "zaf_10m_mainland_hole"}) {
        const kel_test::Polygon polygon = kel_test::load_polygon(name);
        const std::vector<T> vertices(polygon.vertices.begin(), polygon.vertices.end());
        const auto m = uint32_t(polygon.segments.size() / 2);
        auto points = kel_test::probe_points<2>(polygon.vertices, 20);
        // Coordinates 10 and 11 are vertex 5. A point placed exactly on it must also match bit for
        // bit, which exercises the dropped-segment rule.
        points.push_back({polygon.vertices[10], polygon.vertices[11]});  // on a vertex
        for (const auto& q : points) {
            const std::array<T, 2> p{T(q[0]), T(q[1])};
            EXPECT_EQ(kel::winding_number_2d(vertices.data(), polygon.segments.data(), m, p),
                      term_by_term_2d(vertices, polygon.segments, p))
                << name;
        }
    }
    for (const char* name : {"spot", "cube_no_bottom"}) {
        const kel_test::Mesh mesh = kel_test::load_obj(name);
        const std::vector<T> vertices(mesh.vertices.begin(), mesh.vertices.end());
        const auto m = uint32_t(mesh.triangles.size() / 3);
        auto points = kel_test::probe_points<3>(mesh.vertices, 10);
        // Exactly on vertex 1 of the mesh, to exercise the skipped-corner rule.
        points.push_back({mesh.vertices[3], mesh.vertices[4], mesh.vertices[5]});
        for (const auto& q : points) {
            const std::array<T, 3> p{T(q[0]), T(q[1]), T(q[2])};
            EXPECT_EQ(kel::winding_number_3d(vertices.data(), mesh.triangles.data(), m, p),
                      term_by_term_3d(vertices, mesh.triangles, p))
                << name;
        }
    }
}

TYPED_TEST(WindingNumber, PointOnAVertexGetsTheInteriorAngle) {
    using T = TypeParam;
    // Counter-clockwise unit square: a corner sees a quarter turn.
    const std::vector<T> square{0, 0, 1, 0, 1, 1, 0, 1};
    const std::vector<uint32_t> loop{0, 1, 1, 2, 2, 3, 3, 0};
    // The two segments touching (0, 0) are dropped. (1,0)-(1,1) and (1,1)-(0,1) each subtend π/4
    // at the corner, and (π/2)/(2π) = 0.25.
    const T corner = kel::winding_number_2d(square.data(), loop.data(), 4, {T(0), T(0)});
    EXPECT_NEAR(corner, 0.25, 1e-6);
    // Reversed, the value is negated.
    const std::vector<uint32_t> reversed{1, 0, 2, 1, 3, 2, 0, 3};
    // Each reversed segment flips the sign of its angle, so the whole sum is negated.
    EXPECT_NEAR(kel::winding_number_2d(square.data(), reversed.data(), 4, {T(0), T(0)}), -0.25,
                1e-6);

    // The cube [-1, 1]^3: a corner sees an octant, an edge midpoint a quarter.
    const kel_test::Mesh cube = kel_test::load_obj("cube");
    const std::vector<T> vertices(cube.vertices.begin(), cube.vertices.end());
    const auto m = uint32_t(cube.triangles.size() / 3);
    EXPECT_NEAR(kel::winding_number_3d(vertices.data(), cube.triangles.data(), m,
                                       {T(-1), T(-1), T(-1)}),
                0.125, 1e-6);
    EXPECT_NEAR(kel::winding_number_3d(vertices.data(), cube.triangles.data(), m,
                                       {T(1), T(0), T(1)}),
                0.25, 1e-6);
}

TYPED_TEST(WindingNumber, NormalizeOfZeroIsNotANumber) {
    using T = TypeParam;
    // (3, 0, -4) has length 5, so the components must equal the rounded quotients 3/5 and -4/5 in
    // each precision.
    const auto unit = kel::normalize(std::array<T, 3>{T(3), T(0), T(-4)});
    EXPECT_EQ(unit[0], T(3) / T(5));
    EXPECT_EQ(unit[2], T(-4) / T(5));
    // A zero vector yields NaN rather than some default direction. This is why the term sums check
    // for a point at a vertex before normalising.
    EXPECT_TRUE(std::isnan(kel::normalize(std::array<T, 2>{T(0), T(0)})[0]));
}

}  // namespace
