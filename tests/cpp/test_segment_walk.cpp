// The segment walk's pieces, their order and parameter ranges, and the
// clipping of segments to the grid: what the Python tests only see summed.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "segment_walk.h"

namespace {

struct Piece {
    uint32_t k, l;
    double ta, tb;
};

template <typename T>
std::vector<Piece> walk(kel::Vec2<T> P0, kel::Vec2<T> P1, uint32_t h, uint32_t w) {
    std::vector<Piece> pieces;
    kel::walk_segment_cells(P0, P1, h, w, [&](uint32_t k, uint32_t l, T ta, T tb) {
        pieces.push_back({k, l, double(ta), double(tb)});
    });
    return pieces;
}

template <typename T>
class SegmentWalk : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SegmentWalk, Precisions);

// The diagonal example on a 4x4 grid: six pieces, ascending rows then columns.
TYPED_TEST(SegmentWalk, DiagonalGivesSixPiecesInRowThenColumnOrder) {
    using T = TypeParam;
    const double tol = std::is_same_v<T, float> ? 1e-6 : 1e-14;
    const std::vector<Piece> expected = {{0, 0, 0.0, 1.0 / 6}, {0, 1, 1.0 / 6, 0.25},
                                         {1, 1, 0.25, 0.5},     {1, 2, 0.5, 0.75},
                                         {2, 2, 0.75, 5.0 / 6}, {2, 3, 5.0 / 6, 1.0}};
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "swapped ends" : "as given");
        const kel::Vec2<T> a{T(-0.75), T(-0.75)}, b{T(0.25), T(0.75)};
        const auto pieces = swapped ? walk<T>(b, a, 4, 4) : walk<T>(a, b, 4, 4);
        ASSERT_EQ(pieces.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(pieces[i].k, expected[i].k) << i;
            EXPECT_EQ(pieces[i].l, expected[i].l) << i;
            // Swapping the ends mirrors every range: t -> 1 - t.
            const double ta = swapped ? 1 - expected[i].tb : expected[i].ta;
            const double tb = swapped ? 1 - expected[i].ta : expected[i].tb;
            EXPECT_NEAR(pieces[i].ta, ta, tol) << i;
            EXPECT_NEAR(pieces[i].tb, tb, tol) << i;
        }
    }
}

TYPED_TEST(SegmentWalk, SegmentInsideOneCellIsOnePiece) {
    using T = TypeParam;
    const auto pieces = walk<T>({T(0.1), T(0.2)}, {T(0.3), T(0.4)}, 4, 4);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].k, 2u);
    EXPECT_EQ(pieces[0].l, 2u);
    EXPECT_EQ(pieces[0].ta, 0.0);
    EXPECT_EQ(pieces[0].tb, 1.0);
}

// Edges on grid lines belong to the cell above the line; edges on the border
// +1 belong to the last row or column, for every size, whatever the rounding
// of 2/n * n.
TYPED_TEST(SegmentWalk, EdgesOnLinesAndBordersGoToTheCellAbove) {
    using T = TypeParam;
    for (uint32_t n : {2u, 3u, 5u, 7u, 10u, 41u, 47u, 49u, 100u, 1000u}) {
        SCOPED_TRACE(n);
        // Constant component 1 = +1, component 0 across the whole grid.
        auto pieces = walk<T>({T(-1), T(1)}, {T(1), T(1)}, n, n);
        ASSERT_EQ(pieces.size(), n);
        for (uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(pieces[i].k, i);
            EXPECT_EQ(pieces[i].l, n - 1);
        }
        // Constant component 0 = +1: the last row.
        pieces = walk<T>({T(1), T(0.5)}, {T(1), T(-1)}, n, n);
        ASSERT_FALSE(pieces.empty());
        for (const Piece& p : pieces) EXPECT_EQ(p.k, n - 1);
        // Constant component 0 = -1: row 0.
        pieces = walk<T>({T(-1), T(0.5)}, {T(-1), T(-1)}, n, n);
        ASSERT_FALSE(pieces.empty());
        for (const Piece& p : pieces) EXPECT_EQ(p.k, 0u);
    }
    // On the inner line component 1 = 0 of a 4x4 grid: column 2.
    const auto pieces = walk<T>({T(-0.9), T(0)}, {T(-0.6), T(0)}, 4, 4);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].k, 0u);
    EXPECT_EQ(pieces[0].l, 2u);
}

// Indices never leave the grid, whatever the coordinates.
TYPED_TEST(SegmentWalk, OutsideGeometryNamesNoCellOutsideTheGrid) {
    using T = TypeParam;
    const T huge = T(1e30), inf = std::numeric_limits<T>::infinity();
    const T cases[][4] = {{T(-3), T(-2), T(3), T(2.5)}, {T(1.5), T(0), T(2), T(0.5)},
                          {-huge, T(0.3), huge, T(0.2)}, {T(0), -inf, T(0), inf},
                          {T(-1.2), T(-1.2), T(-1.1), T(-1.05)}};
    for (const auto& c : cases) {
        for (const Piece& p : walk<T>({c[0], c[1]}, {c[2], c[3]}, 5, 3)) {
            EXPECT_LT(p.k, 5u);
            EXPECT_LT(p.l, 3u);
        }
    }
    EXPECT_TRUE(walk<T>({T(1.5), T(0)}, {T(2), T(0.5)}, 5, 3).empty());
    EXPECT_TRUE(walk<T>({T(0), T(1.5)}, {T(0.5), T(2)}, 5, 3).empty());
}

TYPED_TEST(SegmentWalk, SplitCountsTheThresholdAsLowAndRefusesFlatCrossings) {
    using T = TypeParam;
    // Rising line 0 -> 1: a value equal to the threshold is low.
    auto r = kel::split_segment_range<T>(T(0), T(1), {T(0), T(1)}, T(1));
    EXPECT_TRUE(r.low);
    EXPECT_FALSE(r.high);
    // Falling line crossing 0.25 at t = 0.75: the high part comes first.
    r = kel::split_segment_range<T>(T(0), T(1), {T(1), T(-1)}, T(-0.5));
    ASSERT_TRUE(r.low && r.high);
    EXPECT_EQ(r.high_a, T(0));
    EXPECT_EQ(r.high_b, T(0.75));
    EXPECT_EQ(r.low_a, T(0.75));
    EXPECT_EQ(r.low_b, T(1));
    // An empty range; a crossing whose end values differ by at most eps lies
    // on the line: all of it is low, none of it lost.
    EXPECT_FALSE(kel::split_segment_range<T>(T(0.5), T(0.5), {T(0), T(1)}, T(0.2)).low);
    r = kel::split_segment_range<T>(T(0.25), T(1), {T(0), T(1e-13)}, T(5e-14));
    ASSERT_TRUE(r.low);
    EXPECT_FALSE(r.high);
    EXPECT_EQ(r.low_a, T(0.25));
    EXPECT_EQ(r.low_b, T(1));
}

TYPED_TEST(SegmentWalk, CellIndexOfUnrepresentableQuotientIsMostNegative) {
    using T = TypeParam;
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(kel::cell_index(std::numeric_limits<T>::quiet_NaN(), T(0.5)), lowest);
    EXPECT_EQ(kel::cell_index(T(1e30), T(0.5)), lowest);
    EXPECT_EQ(kel::cell_index(T(-1e30), T(0.5)), lowest);
    EXPECT_EQ(kel::cell_index(T(-0.25), T(0.5)), 1);
    EXPECT_EQ(kel::cell_index(T(-1.25), T(0.5)), 0);  // truncation toward zero
}

struct Chord {
    kel::Vec2<double> a, b;
    double t0, t1;
    bool inside;
};

template <typename T>
std::vector<Chord> chords(kel::Vec2<T> P0, kel::Vec2<T> P1) {
    std::vector<Chord> out;
    kel::for_each_clamped_part(P0, P1, [&](const kel::Vec2<T>& a, const kel::Vec2<T>& b, T t0,
                                            T t1, bool inside) {
        out.push_back({{double(a[0]), double(a[1])}, {double(b[0]), double(b[1])}, double(t0),
                       double(t1), inside});
    });
    return out;
}

TYPED_TEST(SegmentWalk, ClippedChordsFormAChainInsideTheSquare) {
    using T = TypeParam;
    const double tol = std::is_same_v<T, float> ? 1e-6 : 1e-14;
    // Inside: passed on unchanged.
    auto c = chords<T>({T(-0.5), T(0.25)}, {T(1), T(-1)});
    ASSERT_EQ(c.size(), 1u);
    EXPECT_TRUE(c[0].inside);
    EXPECT_EQ(c[0].t0, 0.0);
    EXPECT_EQ(c[0].t1, 1.0);
    EXPECT_EQ(c[0].b[1], -1.0);

    // From (-3, 0) to (3, 1.5): crosses component 0 = -1 at t = 1/3, +1 at
    // t = 2/3 and component 1 = +1 at t = 2/3 as well; the middle is inside.
    c = chords<T>({T(-3), T(0)}, {T(3), T(1.5)});
    ASSERT_EQ(c.size(), 4u);
    EXPECT_FALSE(c[0].inside);
    EXPECT_EQ(c[0].a[0], -1.0);  // (-3, 0) clamped
    EXPECT_EQ(c[0].b[0], -1.0);  // crossing point lies on its line exactly
    EXPECT_NEAR(c[0].b[1], 0.5, tol);
    EXPECT_TRUE(c[1].inside);
    EXPECT_NEAR(c[1].t0, 1.0 / 3, tol);
    EXPECT_NEAR(c[1].t1, 2.0 / 3, tol);
    EXPECT_FALSE(c[3].inside);
    EXPECT_EQ(c[3].b[0], 1.0);
    EXPECT_EQ(c[3].b[1], 1.0);
    for (size_t i = 0; i < c.size(); ++i) {
        for (const auto& p : {c[i].a, c[i].b})
            for (double v : p) EXPECT_TRUE(v >= -1 && v <= 1);
        if (i > 0) {
            EXPECT_EQ(c[i].a, c[i - 1].b);
            EXPECT_EQ(c[i].t0, c[i - 1].t1);
        }
    }
    EXPECT_EQ(c.front().t0, 0.0);
    EXPECT_EQ(c.back().t1, 1.0);

    // Huge coordinates: the part across the grid keeps its component 1.
    c = chords<T>({T(-1e30), T(0.25)}, {T(1e30), T(0.25)});
    ASSERT_EQ(c.size(), 3u);
    EXPECT_TRUE(c[1].inside);
    EXPECT_EQ(c[1].a[0], -1.0);
    EXPECT_EQ(c[1].b[0], 1.0);
    EXPECT_EQ(c[1].a[1], 0.25);
    EXPECT_EQ(c[1].b[1], 0.25);
}

}  // namespace
