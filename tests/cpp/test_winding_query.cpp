// Queries of many points on the scheduler's pool: every point is written once
// with its one-thread value on any number of threads, and a poll that says
// stop ends the query between ranges of points (Python cannot see either
// exactly: its interrupts come at no chosen range).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kel/winding_query.h"

namespace {

// A square's boundary with one segment missing (open): fractional values.
const std::vector<double> square_vertices = {-1, -1, 1, -1, 1, 1, -1, 1};
const std::vector<uint32_t> square_segments = {0, 1, 1, 2, 2, 3};

std::vector<double> spread_points(int count) {
    std::vector<double> points;
    for (int i = 0; i < count; ++i) {
        points.push_back(-2 + 4 * ((i * 37) % 101) / 100.0);
        points.push_back(-2 + 4 * ((i * 53) % 97) / 96.0);
    }
    return points;
}

TEST(WindingQuery, EveryPointOnceWithItsOneThreadValue) {
    const kel::WindingTree<double, 2> tree =
        kel::build_winding_tree<double, 2>(square_vertices.data(), 4, square_segments.data(), 3, 1);
    const double unset = std::numeric_limits<double>::quiet_NaN();
    for (const int count : {0, 1, 511, 512, 513, 5000}) {
        const std::vector<double> points = spread_points(count);
        std::vector<double> one(count, unset);
        for (int i = 0; i < count; ++i)
            kel::winding_numbers(tree, points.data() + 2 * i, 1, one.data() + i, 1);
        for (const unsigned workers : {1u, 2u, 3u, 7u}) {
            std::vector<double> out(count, unset);
            EXPECT_EQ(kel::winding_numbers(tree, points.data(), count, out.data(), workers), kel::RunEnd::Done);
            for (int i = 0; i < count; ++i)
                ASSERT_EQ(out[i], one[i]) << "point " << i << " of " << count << ", " << workers << " workers";
        }
    }
}

TEST(WindingQuery, APollThatSaysStopEndsTheQueryBetweenRanges) {
    const kel::WindingTree<double, 2> tree =
        kel::build_winding_tree<double, 2>(square_vertices.data(), 4, square_segments.data(), 3, 1);
    const std::vector<double> points = spread_points(3000);
    std::vector<double> out(3000, std::numeric_limits<double>::quiet_NaN());
    // One worker polls between ranges: the first range is written, no other.
    const auto end = kel::winding_numbers_direct<double, 2>(square_vertices.data(), square_segments.data(), 3,
                                                            points.data(), 3000, out.data(), 1,
                                                            [](size_t done) { return done < 1; });
    EXPECT_EQ(end, kel::RunEnd::Stopped);
    size_t written = 0;
    for (const double w : out)
        written += !std::isnan(w);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, 3000u);
    for (size_t i = 0; i < written; ++i)
        ASSERT_FALSE(std::isnan(out[i])) << "the written points are the first ones";
}

TEST(WindingQuery, TheTreeOnThreadsMatchesTheDirectSum) {
    const kel::WindingTree<double, 2> tree =
        kel::build_winding_tree<double, 2>(square_vertices.data(), 4, square_segments.data(), 3, 1);
    const std::vector<double> points = spread_points(3000);
    std::vector<double> many(3000), direct(3000);
    kel::winding_numbers(tree, points.data(), 3000, many.data(), 4);
    kel::winding_numbers_direct<double, 2>(square_vertices.data(), square_segments.data(), 3, points.data(), 3000,
                                           direct.data(), 3);
    for (int i = 0; i < 3000; ++i)
        ASSERT_NEAR(many[i], direct[i], 1e-13);
}

}  // namespace
