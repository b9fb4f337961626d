#pragma once

#include <spdlog/spdlog.h>

// Process-wide logging: one line per event on standard error, never interleaved, in the form
// "2026/12/20 18:57:12.053567 file.cpp:20: message". Only the macros carry the source location.
#define LOG_INFO(...) SPDLOG_INFO(__VA_ARGS__)
// Timing and detail for benches and debugging; written only after SetDebugLogging(true).
#define LOG_DEBUG(...) SPDLOG_DEBUG(__VA_ARGS__)
// A fatal line ends the process with status 1 at once; nothing else is waited for.
#define LOG_FATAL(...)                         \
    do {                                       \
        SPDLOG_CRITICAL(__VA_ARGS__);          \
        ::tavrel::utils::ExitAfterFatalLine(); \
    } while (0)

namespace tavrel::utils {

// Installs the line format on the default logger, at the info level. The first action of the
// process.
void SetupLogging();

// Adds the LOG_DEBUG lines (LOG_LEVEL=debug) or leaves them out; called once the configuration
// is read, before the workers start.
void SetDebugLogging(bool on);

[[noreturn]] void ExitAfterFatalLine();

}  // namespace tavrel::utils
