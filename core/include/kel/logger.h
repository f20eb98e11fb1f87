// Process-wide logger and the per-thread message formatter.
#pragma once

#include <cstdint>
#include <cstdio>

namespace kel {

/// Severity of a log line; messages below the threshold are dropped unformatted.
enum class LogLevel : uint32_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

/// Name texts of the five levels, indexed by level value.
extern const char* const level_names[5];

/// Receives one finished line (zero-terminated, valid only during the call).
/// It may throw; the exception leaves `log` unchanged.
using LogCallback = void (*)(const char* line);

/// The one logger of the process. Exactly one of `stream` and `callback` is set.
struct Logger {
    LogLevel level = LogLevel::Warn;
    std::FILE* stream = nullptr;  ///< set to stdout on creation
    LogCallback callback = nullptr;
};

/// The logger, created on first use (thread-safe).
Logger& get_logger();

/// Emits one line "[Level] message" if `level` is not below the threshold.
void log(LogLevel level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/// Sets the threshold; any value is stored.
void set_log_level(LogLevel level);

/// Installs `callback` as the sink, or the process's standard output when null.
void set_log_callback(LogCallback callback);

/// Formats into the calling thread's 1024-byte line buffer and returns it.
/// The text stays valid until this thread formats again or logs through a callback.
const char* format_message(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace kel
