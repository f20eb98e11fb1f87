// Queries of many points: the split by points covers every point once on any
// number of threads, and a failure inside a task reaches the caller after
// every thread ended (Python cannot provoke either).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "kel/winding_query.h"

namespace {

TEST(ForEachPointRange, CoversEveryPointOnceOnAnyNumberOfThreads) {
    for (const uint64_t count : {0ull, 1ull, 511ull, 512ull, 513ull, 5000ull}) {
        for (const unsigned workers : {0u, 1u, 2u, 3u, 7u}) {
            std::vector<std::atomic<int>> seen(count);
            kel::for_each_point_range(count, workers, [&](uint64_t begin, uint64_t end) {
                ASSERT_LT(begin, end);
                for (uint64_t i = begin; i < end; ++i)
                    seen[i].fetch_add(1);
            });
            for (uint64_t i = 0; i < count; ++i)
                ASSERT_EQ(seen[i].load(), 1) << "point " << i << " of " << count << ", " << workers << " workers";
        }
    }
}

TEST(ForEachPointRange, RethrowsTheFirstFailureAfterAllThreadsEnd) {
    std::atomic<int> running{0};
    EXPECT_THROW(kel::for_each_point_range(100000, 3,
                                           [&](uint64_t begin, uint64_t) {
                                               running.fetch_add(1);
                                               if (begin >= 2048)
                                                   throw std::runtime_error("task failed");
                                               running.fetch_sub(1);
                                           }),
                 std::runtime_error);
    // Every range that started either finished or threw; none is still running.
    EXPECT_GE(running.load(), 1);
    EXPECT_LE(running.load(), 3);
}

TEST(WindingQuery, ThreadsGiveTheOneThreadValues) {
    // A square's boundary with one segment missing (open): fractional values.
    const std::vector<double> vertices = {-1, -1, 1, -1, 1, 1, -1, 1};
    const std::vector<uint32_t> segments = {0, 1, 1, 2, 2, 3};
    const kel::WindingTree<double, 2> tree =
        kel::build_winding_tree<double, 2>(vertices.data(), 4, segments.data(), 3, 1);
    std::vector<double> points;
    for (int i = 0; i < 3000; ++i) {
        points.push_back(-2 + 4 * ((i * 37) % 101) / 100.0);
        points.push_back(-2 + 4 * ((i * 53) % 97) / 96.0);
    }
    std::vector<double> one(3000), many(3000), direct(3000);
    kel::winding_numbers(tree, points.data(), 3000, one.data(), 1);
    kel::winding_numbers(tree, points.data(), 3000, many.data(), 4);
    kel::winding_numbers_direct<double, 2>(vertices.data(), segments.data(), 3, points.data(), 3000,
                                           direct.data(), 3);
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(one[i], many[i]);
        ASSERT_NEAR(one[i], direct[i], 1e-13);
    }
}

}  // namespace
