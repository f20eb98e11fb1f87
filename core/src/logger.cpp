/*
 * Sends messages at or above a minimum level either straight to a stream or, once a callback is
 * set, formatted into per-thread buffers and passed to that callback. One lazily made Logger holds
 * the level, stream and callback that every call shares.
 */
#include "kel/logger.h"

#include <cstdarg>
#include <cstdio>

namespace kel {

const char* const level_names[5] = {"Trace", "Debug", "Info", "Warn", "Error"};

namespace {

constexpr int buffer_size = 1024;

// Two per-thread buffers: the line is composed from the body.
thread_local char body_buffer[buffer_size];
thread_local char line_buffer[buffer_size];

const char* level_name(LogLevel level) {
    const auto index = static_cast<uint32_t>(level);
    // Values from 5 up lie outside the table and print as "?".
    return index < 5 ? level_names[index] : "?";
}

const char* vformat_message(const char* format, va_list args) {
    const int written = std::vsnprintf(line_buffer, buffer_size, format, args);
    // A negative result leaves the buffer's contents unspecified, so the last byte becomes a
    // terminator; longer output is cut to 1023 characters.
    if (written < 0 || written > buffer_size - 1)
        line_buffer[buffer_size - 1] = '\0';
    return line_buffer;
}

}  // namespace

Logger& get_logger() {
    // Function-local static: exactly one thread creates it, the others wait.
    static Logger instance{LogLevel::Warn, stdout, nullptr};
    return instance;
}

void log(LogLevel level, const char* format, ...) {
    Logger& logger = get_logger();
    // With the default Warn, Info (2) is below Warn (3) and is dropped.
    if (static_cast<uint32_t>(level) < static_cast<uint32_t>(logger.level))
        return;

    va_list args;
    va_start(args, format);
    if (logger.stream) {
        // Write errors on the stream are ignored on purpose.
        std::fprintf(logger.stream, "[%s] ", level_name(level));
        std::vfprintf(logger.stream, format, args);
        std::fputc('\n', logger.stream);
        va_end(args);
        return;
    }
    const int written = std::vsnprintf(body_buffer, buffer_size, format, args);
    va_end(args);
    if (written < 0)
        body_buffer[0] = '\0';
    // The returned line stays valid only until the next format_message call on this thread.
    const char* line = format_message("[%s] %s", level_name(level), body_buffer);
    if (logger.callback)
        logger.callback(line);  // may throw: the exception is the caller's
}

void set_log_level(LogLevel level) { get_logger().level = level; }

void set_log_callback(LogCallback callback) {
    Logger& logger = get_logger();
    // Null brings back stdout output; otherwise the stream is cleared so that log takes the
    // callback path.
    if (callback == nullptr) {
        logger.stream = stdout;
        logger.callback = nullptr;
    } else {
        logger.stream = nullptr;
        logger.callback = callback;
    }
}

const char* format_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const char* result = vformat_message(format, args);
    va_end(args);
    return result;
}

}  // namespace kel
