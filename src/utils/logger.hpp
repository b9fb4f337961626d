#pragma once

#include <spdlog/spdlog.h>

// Process-wide logging: one line per event on standard error, never interleaved, in the form
// "2026/12/20 18:57:12.053567 file.cpp:20: message". Only the macros carry the source location.
#define LOG_INFO(...) SPDLOG_INFO(__VA_ARGS__)
// Timing and detail for benches and debugging; written only when LOG_LEVEL=debug.
#define LOG_DEBUG(...) SPDLOG_DEBUG(__VA_ARGS__)
// A fatal line ends the process with status 1 at once; nothing else is waited for.
#define LOG_FATAL(...)                         \
    do {                                       \
        SPDLOG_CRITICAL(__VA_ARGS__);          \
        ::tavrel::utils::ExitAfterFatalLine(); \
    } while (0)

namespace tavrel::utils {

// Installs the line format on the default logger, at the level LOG_LEVEL names ("debug" adds the
// LOG_DEBUG lines; otherwise info). The first action of the process.
void SetupLogging();

[[noreturn]] void ExitAfterFatalLine();

}  // namespace tavrel::utils
