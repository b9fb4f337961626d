/*
 * Holds the waiting deliveries in memory and hands them out in order of due time. Add makes an
 * entry due at once; Take marks it taken but leaves it stored, until Finish erases it or Retry or
 * Release clears the mark. One mutex guards the entries, their byte total and the closed flag, and
 * a condition variable wakes waiting takers when any of this may let them go on.
 */
#include "callbacks/memory_schedule.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tavrel::callbacks {

Result<void> MemorySchedule::Add(std::string id, std::string url, std::string body) {
    // Measured before the strings are moved into the entry.
    const std::size_t bytes = id.size() + url.size() + body.size();
    {
        utils::MutexLock lock(mutex_);
        if (closed_) {
            return Error{"the deliverers have stopped"};
        }
        // Taken entries count towards both limits until they are finished. A total of exactly
        // kMaxBytes still fits.
        if (entries_.size() >= kMaxDeliveries || bytes_ + bytes > kMaxBytes) {
            return Error{
                fmt::format("{} deliveries or {} bytes already wait", kMaxDeliveries, kMaxBytes)};
        }
        const std::int64_t key = nextKey_++;
        entries_.emplace(
            key,
            Entry{Delivery{key, std::move(id), std::move(url), 0, std::move(body)}, Clock::now()});
        bytes_ += bytes;
    }
    changed_.notify_one();
    return {};
}

std::optional<Delivery> MemorySchedule::Take(std::chrono::milliseconds wait) {
    // A fixed deadline, so waking early or losing an entry to another thread does not lengthen the
    // wait.
    const auto until = Clock::now() + wait;
    utils::UniqueLock lock(mutex_);
    while (!closed_) {
        // Few entries at most: a scan is cheaper than keeping a second order.
        Entry* first = nullptr;
        for (auto& [key, entry] : entries_) {
            if (!entry.taken && (first == nullptr || entry.due < first->due)) {
                first = &entry;
            }
        }
        const auto now = Clock::now();
        // Tested before the deadline, so even a wait of zero takes an entry that is already due.
        if (first != nullptr && first->due <= now) {
            first->taken = true;
            return first->delivery;
        }
        if (now >= until) {
            return std::nullopt;
        }
        // Sleeps until the deadline or the earliest due time: with 1000 ms left and an entry due
        // in 300 ms, it wakes after 300 ms. The lock is free meanwhile, so the loop scans again
        // instead of trusting `first`.
        changed_.wait_until(lock.native(), first == nullptr ? until : std::min(until, first->due));
    }
    return std::nullopt;
}

void MemorySchedule::Finish(const Delivery& delivery) {
    utils::MutexLock lock(mutex_);
    dropLocked(delivery.key);
}

void MemorySchedule::Retry(const Delivery& delivery, std::chrono::nanoseconds delay) {
    {
        utils::MutexLock lock(mutex_);
        const auto found = entries_.find(delivery.key);
        if (found == entries_.end()) {
            return;
        }
        found->second.taken = false;
        // Counts the attempt just made, which moves the dispatcher on to its next delay.
        found->second.delivery.attempts = delivery.attempts + 1;
        found->second.due = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
    }
    changed_.notify_one();
}

void MemorySchedule::Release(const Delivery& delivery) {
    {
        utils::MutexLock lock(mutex_);
        const auto found = entries_.find(delivery.key);
        if (found == entries_.end()) {
            return;
        }
        found->second.taken = false;
    }
    changed_.notify_one();
}

void MemorySchedule::Close() {
    {
        utils::MutexLock lock(mutex_);
        // Set under the mutex, so a taker cannot check the flag, miss the notification and then
        // sleep.
        closed_ = true;
    }
    changed_.notify_all();
}

std::size_t MemorySchedule::Size() const {
    utils::MutexLock lock(mutex_);
    return entries_.size();
}

void MemorySchedule::dropLocked(std::int64_t key) {
    const auto found = entries_.find(key);
    if (found == entries_.end()) {
        return;
    }
    const Delivery& d = found->second.delivery;
    // Subtracts what Add counted, and does so before the erase, which ends the life of `d`.
    bytes_ -= d.id.size() + d.url.size() + (d.body ? d.body->size() : 0);
    entries_.erase(found);
}

}  // namespace tavrel::callbacks
