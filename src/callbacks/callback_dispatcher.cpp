/*
 * Runs the threads that turn due deliveries into POSTs and tell the schedule how each went. Every
 * thread loops in deliver: it takes a delivery, and attempt parses the URL, posts the body and
 * hands the delivery back with one call of Finish, Retry or Release. The threads share the
 * schedule and the stopping_ flag, while each has a poster of its own. Stop joins them all before
 * the destructor undoes libcurl's global setup, which must not happen under a running transfer.
 */
#include "callbacks/callback_dispatcher.hpp"

#include <curl/curl.h>

#include <algorithm>

#include "callbacks/callback_poster.hpp"
#include "callbacks/callback_url.hpp"
#include "utils/log_quote.hpp"
#include "utils/logger.hpp"

namespace tavrel::callbacks {
namespace {

using namespace std::chrono_literals;

// How long a thread waits in Take before it looks at `stopping_` again.
constexpr auto kTakeWait = 1000ms;

// The "g" format drops trailing zeros: 1500 ms gives "1.5s" and one minute gives "60s".
std::string secondsText(std::chrono::nanoseconds delay) {
    return fmt::format("{:g}s", std::chrono::duration<double>(delay).count());
}

}  // namespace

std::string IdForLog(std::string_view id) {
    // The empty id needs its own test, since all_of is true for an empty range.
    const bool plain = !id.empty() && id.size() <= utils::kLogQuoteBytes &&
                       std::all_of(id.begin(), id.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
                       });
    return plain ? std::string(id) : utils::QuoteForLog(id);
}

CallbackDispatcher::CallbackDispatcher(const config::CallbackConfig& config,
                                       std::unique_ptr<DeliverySchedule> schedule,
                                       std::size_t threads)
    : config_(config), schedule_(std::move(schedule)) {
    // Before any thread uses libcurl.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Started in the body, once stopping_ and schedule_ are initialised, because deliver reads
    // both at once.
    for (std::size_t n = 0; n < threads; ++n) {
        threads_.emplace_back([this] { deliver(); });
    }
}

CallbackDispatcher::~CallbackDispatcher() {
    Stop();
    curl_global_cleanup();
}

void CallbackDispatcher::Stop() {
    // The flag is set before Close: a thread woken from Take must find it set, or it would keep
    // calling a Take that no longer waits.
    stopping_ = true;
    schedule_->Close();
    for (auto& thread : threads_) {
        // A second Stop, such as the destructor's after an explicit one, finds the threads already
        // joined and skips them.
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void CallbackDispatcher::deliver() {
    CallbackPoster poster(config_, stopping_);
    while (!stopping_) {
        auto due = schedule_->Take(kTakeWait);
        if (!due) {
            continue;
        }
        // Take can hand over a delivery just as the stop begins. Release gives it back without
        // counting an attempt, which Retry would do.
        if (stopping_) {
            schedule_->Release(*due);
            return;
        }
        attempt(*due, poster);
    }
}

void CallbackDispatcher::attempt(const Delivery& delivery, CallbackPoster& poster) {
    const std::string id = IdForLog(delivery.id);
    auto target = ParseCallbackUrl(delivery.url);
    // The same text fails to parse every time, so a retry could not help.
    if (!target) {
        LOG_INFO("Callback for {}: not delivered: {}", id, target.error().message);
        schedule_->Finish(delivery);
        return;
    }
    const std::string& shown = target.value().shown;
    if (!delivery.body) {
        LOG_INFO("Callback for {} to {}: not delivered: the result is no longer stored", id, shown);
        schedule_->Finish(delivery);
        return;
    }
    const int n = delivery.attempts + 1;
    const Attempt made = poster.Post(target.value(), *delivery.body);
    std::string what;
    bool again = false;
    switch (made.outcome) {
        case Attempt::Outcome::kStopped:
            LOG_INFO("Callback for {} to {}: attempt {} cut short by the shutdown", id, shown, n);
            schedule_->Release(delivery);
            return;
        case Attempt::Outcome::kRefused:
            LOG_INFO(
                "Callback for {} to {}: attempt {} refused: no address it resolved to is "
                "allowed by CALLBACK_HOSTS ({}), given up",
                id, shown, n, made.detail);
            schedule_->Finish(delivery);
            return;
        case Attempt::Outcome::kAnswered:
            what = fmt::format("attempt {} answered {}", n, made.status);
            // 503 goes on to the retry code below; 204 ends as delivered; 404 ends as given up,
            // and so does 302, because the poster follows no redirects.
            again = made.status >= 500 && made.status <= 599;
            if (!again) {
                LOG_INFO("Callback for {} to {}: {}, {}", id, shown, what,
                         made.status >= 200 && made.status <= 299 ? "delivered" : "given up");
                schedule_->Finish(delivery);
                return;
            }
            break;
        case Attempt::Outcome::kFailed:
            what = fmt::format("attempt {} failed ({})", n, made.detail);
            break;
    }
    const auto& delays = config_.RetryDelays;
    // The attempts made before this one index the delays. With delays of 10 s and 60 s, the first
    // failure (attempts 0) waits 10 s, the second waits 60 s, and the third (attempts 2) gives up.
    if (static_cast<std::size_t>(delivery.attempts) >= delays.size()) {
        LOG_INFO("Callback for {} to {}: {}, given up", id, shown, what);
        schedule_->Finish(delivery);
        return;
    }
    const auto delay = delays[static_cast<std::size_t>(delivery.attempts)];
    LOG_INFO("Callback for {} to {}: {}, retrying in {}", id, shown, what, secondsText(delay));
    schedule_->Retry(delivery, delay);
}

}  // namespace tavrel::callbacks
