/*
 * Swaps spdlog's default logger for one that writes into an in-memory ring buffer, and puts the
 * former logger back on destruction. Code under test logs through the default logger as usual,
 * while the queries read the formatted lines back from the shared sink.
 */
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::testing {

// Replaces the process-wide logger for one test and keeps the messages it logs.
class LogCapture {
  public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100000)) {
        previous_ = spdlog::default_logger();
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        // Only the message text is kept: a time or level in front would defeat the prefix test in
        // Count.
        logger->set_pattern("%v");
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }

    std::vector<std::string> Messages() const { return sink_->last_formatted(); }

    std::size_t Count(const std::string& message) const {
        auto messages = Messages();
        // Searching backwards from position 0 can match only at the start: "open" counts "opened"
        // but not "reopened".
        return static_cast<std::size_t>(
            std::count_if(messages.begin(), messages.end(),
                          [&](const std::string& line) { return line.rfind(message, 0) == 0; }));
    }

    // Waits until `count` messages start with `message`.
    bool WaitFor(const std::string& message, std::size_t count = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Counted before the clock is checked, so even a zero limit gets one look.
        while (Count(message) < count) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

  private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace tavrel::testing
