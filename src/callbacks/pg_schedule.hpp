#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "callbacks/delivery_schedule.hpp"
#include "db/pool.hpp"
#include "utils/mutex.hpp"
#include "utils/result.hpp"

namespace tavrel::callbacks {

// The deliveries of instances sharing one database: the rows of tavrel_callbacks, which the
// database writes when a record with a callback ends (schema version 10), so that they outlive
// the instance that ran it. Take claims the due row first in line for this instance until
// kClaimFor from now (rows others hold are skipped, not waited for); a claim whose instance died
// lapses, and the row is due again for every instance. The database is asked at most once every
// kPollEvery while nothing is due, unless Wake says something may be.
class PgSchedule final : public DeliverySchedule {
  public:
    static constexpr auto kPollEvery = std::chrono::seconds(1);
    // Longer than an attempt can take (its limit, and the result's read), so that a live
    // instance's claim never lapses under it.
    static constexpr auto kClaimFor = std::chrono::seconds(60);

    // The result bytes of the record a row names (its seq) as its result route answers them,
    // none when it is gone, replaced by a resubmit under its id, or not ended, or why the store
    // cannot tell.
    using ResultBody = std::function<Result<std::optional<std::string>>(std::int64_t seq)>;

    PgSchedule(db::Pool& pool, std::string instance, ResultBody body);

    std::optional<Delivery> Take(std::chrono::milliseconds wait) override;
    void Finish(const Delivery& delivery) override;
    void Retry(const Delivery& delivery, std::chrono::nanoseconds delay) override;
    void Release(const Delivery& delivery) override;
    void Wake() override;
    void Close() override;

  private:
    using Clock = std::chrono::steady_clock;
    // Claims the first due row; none when there is none or the database cannot be asked.
    std::optional<Delivery> claim();
    // One statement on a row this instance claimed.
    void change(const Delivery& delivery, const std::string& statement, const std::string& what,
                std::optional<std::chrono::nanoseconds> delay = std::nullopt);

    db::Pool& pool_;
    const std::string instance_;
    const ResultBody body_;

    utils::Mutex mutex_;               // guards the fields below
    std::condition_variable changed_;  // woken or closed
    Clock::time_point nextPoll_ GUARDED_BY(mutex_){};
    bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace tavrel::callbacks
