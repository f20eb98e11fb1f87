// The scheduler's pool (kel/scheduler.h): every task once, failures reach the
// caller as the failed task's exception, a poll stops the handing out of
// tasks, and runs nested in a task or from several callers at once finish.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kel/scheduler.h"

namespace {

using kel::RunEnd;
using kel::run_tasks;

struct Split {
    size_t count;
    unsigned workers;
};

class EveryTask : public ::testing::TestWithParam<Split> {};

TEST_P(EveryTask, RunsOnce) {
    const Split s = GetParam();
    std::vector<std::atomic<int>> runs(s.count);
    std::vector<size_t> polled;
    const RunEnd end = run_tasks(s.count, s.workers, [&](size_t i) { runs[i]++; }, [&](size_t done) {
        polled.push_back(done);
        return true;
    });
    EXPECT_EQ(end, RunEnd::Done);
    for (size_t i = 0; i < s.count; ++i)
        EXPECT_EQ(runs[i].load(), 1) << "task " << i;
    // The last poll sees every task done.
    ASSERT_FALSE(polled.empty());
    EXPECT_EQ(polled.back(), s.count);
}

INSTANTIATE_TEST_SUITE_P(Splits, EveryTask,
                         ::testing::Values(Split{0, 1}, Split{1, 4}, Split{5, 1}, Split{5, 2}, Split{100, 3},
                                           Split{100, 8}, Split{3, 300}));

class Failure : public ::testing::TestWithParam<unsigned> {};

// Tasks 5 and 7 throw: task 5 is always handed out before 7, so its exception
// is the one the caller sees, and tasks far beyond never start.
TEST_P(Failure, ReachesTheCallerAsTheLowestFailedTask) {
    std::atomic<size_t> started{0};
    try {
        run_tasks(200, GetParam(), [&](size_t i) {
            started++;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (i == 5 || i == 7) throw std::invalid_argument("task " + std::to_string(i));
        });
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "task 5");
    }
    EXPECT_LT(started.load(), size_t(20));
}

INSTANTIATE_TEST_SUITE_P(Workers, Failure, ::testing::Values(1u, 2u, 3u, 8u));

class Stop : public ::testing::TestWithParam<unsigned> {};

// A poll that says stop: no task starts afterwards, and the run says so.
TEST_P(Stop, PollEndsTheHandingOut) {
    std::atomic<size_t> started{0};
    const RunEnd end = run_tasks(
        1000, GetParam(), [&](size_t) {
            started++;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        },
        [&](size_t) { return false; });
    EXPECT_EQ(end, RunEnd::Stopped);
    EXPECT_LT(started.load(), size_t(100));
}

INSTANTIATE_TEST_SUITE_P(Workers, Stop, ::testing::Values(1u, 2u, 4u));

TEST(Scheduler, NestedRunsGoInline) {
    std::atomic<int> inner{0};
    run_tasks(4, 2, [&](size_t) { run_tasks(3, 2, [&](size_t) { inner++; }); });
    EXPECT_EQ(inner.load(), 12);
}

TEST(Scheduler, CallersAtOnceEachGetTheirTasks) {
    std::vector<std::atomic<int>> sums(4);
    std::vector<std::thread> callers;
    for (size_t c = 0; c < sums.size(); ++c)
        callers.emplace_back([&, c] { run_tasks(50, 2, [&](size_t i) { sums[c] += int(i); }); });
    for (std::thread& t : callers)
        t.join();
    for (const std::atomic<int>& s : sums)
        EXPECT_EQ(s.load(), 50 * 49 / 2);
}

}  // namespace
