#include "utils/logger.hpp"

#include <cstdlib>
#include <memory>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace tavrel::utils {
namespace {

// The message without one trailing line feed: the sink adds the line end, and a message that
// already ends with one must not get a second.
class MessageFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view text(msg.payload.data(), msg.payload.size());
        if (!text.empty() && text.back() == '\n') {
            text.remove_suffix(1);
        }
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<MessageFlag>();
    }
};

}  // namespace

void SetupLogging() {
    auto logger = std::make_shared<spdlog::logger>(
        "tavrel", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<MessageFlag>('*').set_pattern("%Y/%m/%d %H:%M:%S.%f %s:%#: %*");
    logger->set_formatter(std::move(formatter));
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
}

void SetDebugLogging(bool on) {
    spdlog::default_logger()->set_level(on ? spdlog::level::debug : spdlog::level::info);
}

void ExitAfterFatalLine() {
    spdlog::default_logger()->flush();
    std::_Exit(1);
}

}  // namespace tavrel::utils
