// Logger, allocator and numeric helpers: behaviour that Python cannot observe.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kel/allocator.h"
#include "kel/logger.h"
#include "kel/types.h"

namespace {

// Lines the logger hands to `record`, in arrival order; SetUp clears them so each test sees only
// its own.
std::vector<std::string> received;
void record(const char* line) { received.emplace_back(line); }

// Restores the process-wide logger after each test.
class LoggerTest : public ::testing::Test {
protected:
    // Each test starts at the Warn threshold with `record` installed; tests that lower or raise
    // the threshold rely on TearDown to put Warn back.
    void SetUp() override {
        received.clear();
        kel::set_log_level(kel::LogLevel::Warn);
        kel::set_log_callback(record);
    }
    // A null callback sends output back to stdout, so later tests and suites do not write into a
    // vector owned by this file.
    void TearDown() override {
        kel::set_log_callback(nullptr);
        kel::set_log_level(kel::LogLevel::Warn);
    }
};

// Flushes before rewinding so bytes still buffered from the logger's write reach the file, then
// reads it whole in 256-byte chunks, so a line longer than one chunk still comes back complete.
std::string read_all(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char chunk[256];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, got);
    return text;
}

// The sentinel points into this thread's formatting buffer, so it shows whether any of the three
// dropped calls formatted anything.
TEST_F(LoggerTest, DefaultThresholdDropsLowLevelsWithoutFormatting) {
    const char* sentinel = kel::format_message("sentinel");
    kel::log(kel::LogLevel::Trace, "%s", "t");
    kel::log(kel::LogLevel::Debug, "%s", "d");
    kel::log(kel::LogLevel::Info, "%s", "i");
    EXPECT_TRUE(received.empty());
    // Formatting through a callback would have overwritten the line buffer.
    EXPECT_STREQ(sentinel, "sentinel");

    // No format arguments: the format string itself is the message.
    kel::log(kel::LogLevel::Warn, "w");
    kel::log(kel::LogLevel::Error, "e");
    // The callback gets each line prefixed by the bracketed level name and without a trailing
    // newline.
    EXPECT_EQ(received, (std::vector<std::string>{"[Warn] w", "[Error] e"}));
}

// Checks both directions of the threshold: Trace admits Trace, and Error then drops Warn.
TEST_F(LoggerTest, ThresholdFollowsSetLogLevel) {
    kel::set_log_level(kel::LogLevel::Trace);
    kel::log(kel::LogLevel::Trace, "x=%d", 5);
    kel::set_log_level(kel::LogLevel::Error);
    kel::log(kel::LogLevel::Warn, "dropped");
    EXPECT_EQ(received, (std::vector<std::string>{"[Trace] x=5"}));
}

TEST_F(LoggerTest, CallbackReceivesPrefixedLine) {
    kel::log(kel::LogLevel::Warn, "%s", "abc");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], "[Warn] abc");
}

// The callback must be cleared first, because installing one leaves the stream null. The stream
// goes back to stdout before the file is read and closed.
TEST_F(LoggerTest, StreamGetsLineAndNewline) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    kel::set_log_callback(nullptr);
    kel::get_logger().stream = f;
    kel::log(kel::LogLevel::Warn, "%s", "abc");
    kel::get_logger().stream = stdout;
    EXPECT_EQ(read_all(f), "[Warn] abc\n");
    std::fclose(f);
    EXPECT_TRUE(received.empty());
}

// The stream path keeps all 2000 characters of the body, unlike the callback path, which is cut.
TEST_F(LoggerTest, StreamLinesAreNotCut) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    kel::set_log_callback(nullptr);
    kel::get_logger().stream = f;
    const std::string body(2000, 'x');
    kel::log(kel::LogLevel::Error, "%s", body.c_str());
    kel::get_logger().stream = stdout;
    EXPECT_EQ(read_all(f), "[Error] " + body + "\n");
    std::fclose(f);
}

// The 7-character "[Warn] " prefix plus 1016 characters of the body make the 1023 characters the
// callback receives.
TEST_F(LoggerTest, LongCallbackBodyIsCutTo1023Characters) {
    const std::string body(2000, 'y');
    kel::log(kel::LogLevel::Warn, "%s", body.c_str());
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].size(), 1023u);
    EXPECT_EQ(received[0], "[Warn] " + body.substr(0, 1016));
}

// Installing a callback clears the stream, and clearing the callback restores stdout, so the two
// sinks are not both set in either state checked here.
TEST_F(LoggerTest, NullCallbackReturnsToStandardOutput) {
    kel::set_log_callback(nullptr);
    EXPECT_EQ(kel::get_logger().stream, stdout);
    EXPECT_EQ(kel::get_logger().callback, nullptr);
    kel::set_log_callback(record);
    EXPECT_EQ(kel::get_logger().stream, nullptr);
}

// The exception leaves log unchanged, and TearDown then replaces the throwing callback.
TEST_F(LoggerTest, ExceptionFromCallbackLeavesLog) {
    kel::set_log_callback([](const char*) { throw std::runtime_error("sink failed"); });
    EXPECT_THROW(kel::log(kel::LogLevel::Error, "x"), std::runtime_error);
}

TEST(FormatMessage, CutsAt1023Characters) {
    const std::string body(1500, 'z');
    const char* text = kel::format_message("%s", body.c_str());
    EXPECT_EQ(std::strlen(text), 1023u);
}

// The other thread's pointer differs and its text leaves `mine` alone, but a later call on the
// main thread rewrites the buffer `mine` points to.
TEST(FormatMessage, BuffersArePerThread) {
    const char* mine = kel::format_message("main %d", 1);
    std::string other_text;
    std::thread other([&] {
        const char* theirs = kel::format_message("other %d", 2);
        other_text = theirs;
        EXPECT_NE(theirs, mine);
    });
    other.join();
    EXPECT_STREQ(mine, "main 1");
    EXPECT_EQ(other_text, "other 2");
    kel::format_message("again");
    EXPECT_STREQ(mine, "again");  // same thread: overwritten
}

// Every call, on this thread or another, returns the same Allocator object, and its reserved()
// reads 0.
TEST(Allocator, DefaultIsOneObject) {
    EXPECT_EQ(&kel::default_allocator(), &kel::default_allocator());
    kel::Allocator* seen = nullptr;
    std::thread other([&] { seen = &kel::default_allocator(); });
    other.join();
    EXPECT_EQ(seen, &kel::default_allocator());
    EXPECT_EQ(kel::default_allocator().reserved(), 0);
}

// Only the low byte, 0xFF, of the value 0x1FF is written, as with memset. fill returns the pointer
// it was given.
TEST(Allocator, FillWritesLowByte) {
    kel::Allocator& a = kel::default_allocator();
    auto* p = static_cast<unsigned char*>(a.allocate(16));
    EXPECT_EQ(a.fill(p, 0x1FF, 16), p);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], 0xFF);
    a.release(p);
}

// A zero-byte request still returns a non-null pointer, and release accepts it.
TEST(Allocator, ZeroBytesGivesReleasablePointer) {
    kel::Allocator& a = kel::default_allocator();
    void* p = a.allocate(0);
    EXPECT_NE(p, nullptr);
    a.release(p);
}

TEST(Allocator, ExhaustionThrowsBadAlloc) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's operator new aborts instead of throwing";
#endif
    // A request for 2^62 bytes cannot be served, so allocate throws std::bad_alloc instead of
    // returning null.
    EXPECT_THROW(kel::default_allocator().allocate(uint64_t(1) << 62), std::bad_alloc);
}

template <typename T>
class DotInOrder : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(DotInOrder, Precisions);

// The sum starts from +0 and adds the products left to right: 1 vanishes into
// `big` before -big cancels it (any other order keeps the 1), and a lone -0
// product gives +0 (a sum seeded with the first product would keep -0).
TYPED_TEST(DotInOrder, AddsFromZeroInComponentOrder) {
    using T = TypeParam;
    // big is 2^25 for float and 2^54 for double. At that size neighbouring values are 4 apart, so
    // big + 1 rounds back to big.
    const T big = T(4) / std::numeric_limits<T>::epsilon();
    const std::array<T, 3> x{T(1), big, -big}, ones{T(1), T(1), T(1)};
    // Left to right: 0 + 1 = 1, then 1 + big rounds to big, then big - big = 0.
    EXPECT_EQ(kel::dot_in_order(x, ones), T(0));
    EXPECT_EQ(kel::dot_in_order(x.data(), ones), T(0));
    // In this order -big + big = 0 exactly, and 0 + 1 = 1.
    EXPECT_EQ(kel::dot_in_order(std::array<T, 3>{-big, big, T(1)}, ones), T(1));
    // The lone product is -0 * 1 = -0, and +0 + (-0) is +0. signbit is needed because EXPECT_EQ
    // treats -0 and +0 as equal.
    const T minus_zero = kel::dot_in_order(std::array<T, 1>{-T(0)}, std::array<T, 1>{T(1)});
    EXPECT_EQ(minus_zero, T(0));
    EXPECT_FALSE(std::signbit(minus_zero));
}

}  // namespace
