#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "callbacks/delivery_schedule.hpp"
#include "utils/mutex.hpp"
#include "utils/result.hpp"

namespace tavrel::callbacks {

// The deliveries of one instance whose records live in its memory: kept here, in memory, and
// lost when the process ends. Bounded in count and in bytes: a delivery past either bound is
// refused.
class MemorySchedule final : public DeliverySchedule {
  public:
    static constexpr std::size_t kMaxDeliveries = 1024;
    static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

    // Adds a delivery due now, with the result bytes it sends. Fails with the reason, for the
    // log, once closed or when a bound refuses it.
    Result<void> Add(std::string id, std::string url, std::string body);

    std::optional<Delivery> Take(std::chrono::milliseconds wait) override;
    void Finish(const Delivery& delivery) override;
    void Retry(const Delivery& delivery, std::chrono::nanoseconds delay) override;
    void Release(const Delivery& delivery) override;
    void Close() override;

    // Deliveries held, waiting or taken.
    std::size_t Size() const;

  private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        Delivery delivery;
        Clock::time_point due;
        bool taken = false;
    };
    void dropLocked(std::int64_t key) REQUIRES(mutex_);

    mutable utils::Mutex mutex_;       // guards the fields below
    std::condition_variable changed_;  // added, retried, released or closed
    std::map<std::int64_t, Entry> entries_ GUARDED_BY(mutex_);  // by key
    std::size_t bytes_ GUARDED_BY(mutex_) = 0;
    std::int64_t nextKey_ GUARDED_BY(mutex_) = 1;
    bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace tavrel::callbacks
