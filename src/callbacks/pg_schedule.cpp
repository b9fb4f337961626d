/*
 * Hands out due callback rows from a shared PostgreSQL table, one claim at a time, and records how
 * each delivery ended. Take paces its callers through nextPoll_, which the mutex guards, and runs
 * the claim with the mutex released, so Wake and Close need not wait for the database. A claimed
 * delivery is settled by Finish, Retry or Release, which all go through change and touch the row
 * only while it still carries this instance's claim.
 */
#include "callbacks/pg_schedule.hpp"

#include "callbacks/callback_dispatcher.hpp"
#include "utils/logger.hpp"

namespace tavrel::callbacks {
namespace {

using db::Param;

// Milliseconds as the database's interval takes them.
std::string millisecondsOf(std::chrono::nanoseconds duration) {
    // Truncates to whole milliseconds: 1,999,999 ns becomes "1".
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

}  // namespace

PgSchedule::PgSchedule(db::Pool& pool, std::string instance, ResultBody body)
    : pool_(pool), instance_(std::move(instance)), body_(std::move(body)) {}

std::optional<Delivery> PgSchedule::Take(std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    while (true) {
        {
            utils::UniqueLock lock(mutex_);
            // One poll at a time for all takers: the others wait for its outcome.
            while (!closed_ && Clock::now() < nextPoll_ && Clock::now() < until) {
                // Sleeps to the nearer of the two times: with the next poll 800 ms away and 300 ms
                // of wait left, it wakes after 300 ms and returns none without a query.
                changed_.wait_until(lock.native(), std::min(nextPoll_, until));
            }
            if (closed_ || Clock::now() >= until) {
                return std::nullopt;
            }
            // Moved ahead before the query, not after it, so that a Wake arriving while the query
            // runs is not overwritten.
            nextPoll_ = Clock::now() + kPollEvery;
        }
        if (auto claimed = claim()) {
            {
                // Others may be due too.
                utils::MutexLock lock(mutex_);
                nextPoll_ = Clock::now();
            }
            changed_.notify_one();
            return claimed;
        }
    }
}

std::optional<Delivery> PgSchedule::claim() {
    auto claimed = pool_.With([&](db::Connection& c) {
        // Choosing and marking the row in one statement lets concurrent instances claim different
        // rows. Due times and claims are both judged by the database's clock.
        return c.Exec(
            "UPDATE tavrel_callbacks c SET claimed_by = $1, "
            "claimed_until = now() + make_interval(secs => $2) "
            "WHERE c.submission = (SELECT submission FROM tavrel_callbacks "
            "  WHERE next_at <= now() AND (claimed_until IS NULL OR claimed_until < now()) "
            "  ORDER BY next_at LIMIT 1 FOR UPDATE SKIP LOCKED) "
            "RETURNING c.submission, c.id, c.url, c.attempts",
            {Param::Text(instance_), Param::Int(kClaimFor.count())});
    });
    if (!claimed) {
        LOG_INFO("Callbacks: the database could not be asked for due deliveries: {}",
                 claimed.error().message);
        return std::nullopt;
    }
    const db::Rows& rows = claimed.value();
    if (rows.Count() == 0) {
        return std::nullopt;
    }
    Delivery delivery{rows.OptionalInt(0, 0).value_or(0), rows.Bytes(0, 1), rows.Bytes(0, 2),
                      static_cast<int>(rows.OptionalInt(0, 3).value_or(0)), std::nullopt};
    auto body = body_(delivery.key);
    if (!body) {
        // Left claimed: it is due again once the claim lapses, when the database may answer.
        LOG_INFO("Callback for {}: its result could not be read: {}", IdForLog(delivery.id),
                 body.error().message);
        return std::nullopt;
    }
    // May still be none: a record without a result is handed out as a delivery without a body,
    // unlike a failed read.
    delivery.body = std::move(body).value();
    return delivery;
}

void PgSchedule::Finish(const Delivery& delivery) {
    change(delivery, "DELETE FROM tavrel_callbacks WHERE submission = $1 AND claimed_by = $2",
           "done with");
}

void PgSchedule::Retry(const Delivery& delivery, std::chrono::nanoseconds delay) {
    // The delay travels as text in milliseconds and is divided as float8, so 1500 becomes 1.5
    // seconds rather than 1.
    change(delivery,
           "UPDATE tavrel_callbacks SET attempts = attempts + 1, claimed_by = NULL, "
           "claimed_until = NULL, next_at = now() + make_interval(secs => $3::float8 / 1000) "
           "WHERE submission = $1 AND claimed_by = $2",
           "rescheduled", delay);
}

void PgSchedule::Release(const Delivery& delivery) {
    // Leaves attempts and next_at alone, so the row is due again at once and the try is not
    // counted.
    change(delivery,
           "UPDATE tavrel_callbacks SET claimed_by = NULL, claimed_until = NULL "
           "WHERE submission = $1 AND claimed_by = $2",
           "released");
}

void PgSchedule::change(const Delivery& delivery, const std::string& statement,
                        const std::string& what, std::optional<std::chrono::nanoseconds> delay) {
    auto changed = pool_.With([&](db::Connection& c) {
        std::vector<Param> params{Param::Int(delivery.key), Param::Text(instance_)};
        // Only Retry passes a delay, and only its statement has a $3.
        if (delay) {
            params.push_back(Param::Text(millisecondsOf(*delay)));
        }
        return c.Exec(statement, params);
    });
    if (!changed) {
        // The claim lapses: another attempt is made then (delivery is at least once).
        LOG_INFO("Callback for {}: could not be {}: {}", IdForLog(delivery.id), what,
                 changed.error().message);
    }
}

void PgSchedule::Wake() {
    {
        utils::MutexLock lock(mutex_);
        nextPoll_ = Clock::now();
    }
    // Wakes every taker, but the first to get the mutex moves nextPoll_ ahead and the others go
    // back to waiting.
    changed_.notify_all();
}

void PgSchedule::Close() {
    {
        utils::MutexLock lock(mutex_);
        // Never reset: waiting takers return none, while one already in claim still returns the
        // row it gets.
        closed_ = true;
    }
    changed_.notify_all();
}

}  // namespace tavrel::callbacks
