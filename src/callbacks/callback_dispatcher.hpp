#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "callbacks/delivery_schedule.hpp"
#include "config/config.hpp"

namespace tavrel::callbacks {

class CallbackPoster;

// A submission's id as the callbacks' log lines show it: as it is when it is short and made of
// letters, digits, '-', '_' and '.' (the ids the service draws are), else quoted and bounded.
std::string IdForLog(std::string_view id);

// The deliverers: a few threads of their own (never the HTTP I/O threads nor the workers) that
// take due deliveries from a schedule and POST each through a CallbackPoster. A delivery is
// attempted once and then retried after each of config.RetryDelays in turn while attempts fail
// without an answer or are answered with a 5xx status; any other answer ends it, as does the
// last retry. Between attempts a delivery waits in the schedule, holding no thread. Each attempt
// and its outcome is logged with the URL's query and user information left out; the secret
// never is.
class CallbackDispatcher {
  public:
    static constexpr std::size_t kThreads = 4;

    // Starts the threads. `config` must outlive the dispatcher.
    CallbackDispatcher(const config::CallbackConfig& config,
                       std::unique_ptr<DeliverySchedule> schedule, std::size_t threads = kThreads);
    // Stops.
    ~CallbackDispatcher();
    CallbackDispatcher(const CallbackDispatcher&) = delete;
    CallbackDispatcher& operator=(const CallbackDispatcher&) = delete;

    DeliverySchedule& Schedule() { return *schedule_; }

    // Ends the threads within about a second: attempts in flight are cut short and their
    // deliveries released to the schedule. Idempotent.
    void Stop();

  private:
    void deliver();
    void attempt(const Delivery& delivery, CallbackPoster& poster);

    const config::CallbackConfig& config_;
    std::unique_ptr<DeliverySchedule> schedule_;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

}  // namespace tavrel::callbacks
