#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "utils/mutex.hpp"

namespace tavrel::store {

// Bounded multi-producer/multi-consumer FIFO between request handlers and worker threads.
//
// Capacity 0 is a rendezvous: an item is admitted only by being handed straight to a consumer.
// Producers that cannot be admitted at once join a single waiting line (blocking Push and
// PushAsync alike) and are admitted strictly in the order they joined; waiting consumers are
// served in the order they began to wait. Every admission hands the item to one chosen party,
// so a late arrival can never overtake a waiter.
template <class T>
class ExecQueue {
  public:
    // Identifies one PushAsync call; lets a still-waiting producer be cancelled.
    struct Ticket {
        std::uint64_t id = 0;
        friend bool operator==(const Ticket&, const Ticket&) = default;
    };

    explicit ExecQueue(std::int64_t capacity) : capacity_(capacity) {
        if (capacity < 0) {
            throw std::invalid_argument("ExecQueue capacity must be >= 0");
        }
    }
    ExecQueue(const ExecQueue&) = delete;
    ExecQueue& operator=(const ExecQueue&) = delete;

    // No thread may still be inside a member; asynchronous producers still waiting get onClosed,
    // so each PushAsync keeps its promise of exactly one callback.
    ~ExecQueue() { Close(); }

    // Blocks until the item is admitted (buffered, or taken by a consumer when capacity is 0).
    // Returns false, dropping the item, if the queue is or becomes closed first.
    bool Push(T item) {
        utils::UniqueLock lock(mutex_);
        if (closed_) {
            return false;
        }
        if (offerLocked(item)) {
            return true;
        }
        // Lives on this stack: the admitting thread settles it under mutex_ before we can return.
        BlockedProducer self;
        producers_.emplace(nextTicket_++, Producer{std::move(item), {}, {}, &self});
        self.cv.wait(lock.native(), [&]() REQUIRES(mutex_) { return self.settled; });
        return self.admitted;
    }

    // Never blocks. Takes its place in the waiting line at call time, then calls exactly one of:
    //  - onAdmitted(): on the calling thread before returning if there is room (or a waiting
    //    consumer) right away; otherwise later on the consumer thread whose Pop/TryPop freed the
    //    slot or took the hand-off, after the item is in the buffer (or in the consumer's hands)
    //    and before that Pop returns;
    //  - onClosed(item): if the queue is closed before admission (on the calling thread, or on
    //    the thread calling Close / the destructor), handing the item back.
    // Neither is called after a successful Cancel. Callbacks run with no lock held, may call back
    // into the queue, should be short (they delay a worker) and must not throw.
    Ticket PushAsync(T item, std::function<void()> onAdmitted,
                     std::function<void(T)> onClosed = {}) {
        utils::UniqueLock lock(mutex_);
        const Ticket ticket{nextTicket_++};
        if (closed_) {
            lock.unlock();
            invoke(onClosed, std::move(item));
        } else if (offerLocked(item)) {
            lock.unlock();
            invoke(onAdmitted);
        } else {
            producers_.emplace(ticket.id, Producer{std::move(item), std::move(onAdmitted),
                                                   std::move(onClosed), nullptr});
        }
        return ticket;
    }

    // Withdraws a PushAsync that is still waiting and returns its item; nullopt if it was already
    // admitted, rejected or cancelled.
    std::optional<T> Cancel(Ticket ticket) {
        utils::MutexLock lock(mutex_);
        auto node = producers_.extract(ticket.id);
        if (node.empty()) {
            return std::nullopt;
        }
        return std::move(node.mapped().item);
    }

    // Cancel by the item instead of the ticket: withdraws the longest-waiting PushAsync whose
    // item equals `item`. Blocking producers are never withdrawn. Linear in the waiting line.
    std::optional<T> CancelItem(const T& item) {
        utils::MutexLock lock(mutex_);
        for (auto it = producers_.begin(); it != producers_.end(); ++it) {
            if (it->second.blocked == nullptr && it->second.item == item) {
                auto node = producers_.extract(it);
                return std::move(node.mapped().item);
            }
        }
        return std::nullopt;
    }

    // Blocks until an item is available; nullopt once the queue is closed and drained.
    std::optional<T> Pop() {
        std::function<void()> admitted;
        std::optional<T> out;
        {
            utils::UniqueLock lock(mutex_);
            out = takeLocked(admitted);
            if (!out && !closed_) {
                // Lives on this stack: a producer or Close settles it under mutex_.
                Consumer self;
                consumers_.push_back(&self);
                self.cv.wait(lock.native(), [&]() REQUIRES(mutex_) { return self.settled; });
                out = std::move(self.slot);
            }
        }
        invoke(admitted);
        return out;
    }

    // Pop without waiting: nullopt if nothing can be taken right now.
    std::optional<T> TryPop() {
        std::function<void()> admitted;
        std::optional<T> out;
        {
            utils::MutexLock lock(mutex_);
            out = takeLocked(admitted);
        }
        invoke(admitted);
        return out;
    }

    // Idempotent. Waiting consumers get nullopt, waiting blocking producers get false, waiting
    // asynchronous producers get onClosed; later pushes are refused. Items already buffered can
    // still be popped.
    void Close() {
        std::vector<Producer> rejected;
        {
            utils::MutexLock lock(mutex_);
            if (closed_) {
                return;
            }
            closed_ = true;
            for (Consumer* consumer : consumers_) {
                consumer->settled = true;
                consumer->cv.notify_one();
            }
            consumers_.clear();
            for (auto& [id, producer] : producers_) {
                if (producer.blocked != nullptr) {
                    producer.blocked->settled = true;
                    producer.blocked->cv.notify_one();
                } else {
                    rejected.push_back(std::move(producer));
                }
            }
            producers_.clear();
        }
        for (Producer& producer : rejected) {
            invoke(producer.onClosed, std::move(producer.item));
        }
    }

    bool IsClosed() const {
        utils::MutexLock lock(mutex_);
        return closed_;
    }
    std::int64_t Capacity() const { return capacity_; }
    // Items admitted into the buffer and not yet popped (always 0 for a rendezvous queue).
    std::size_t Size() const {
        utils::MutexLock lock(mutex_);
        return buffer_.size();
    }
    std::size_t WaitingProducers() const {
        utils::MutexLock lock(mutex_);
        return producers_.size();
    }
    std::size_t WaitingConsumers() const {
        utils::MutexLock lock(mutex_);
        return consumers_.size();
    }

  private:
    struct BlockedProducer {
        std::condition_variable cv;
        bool settled = false;
        bool admitted = false;
    };
    struct Producer {
        T item;
        std::function<void()> onAdmitted;
        std::function<void(T)> onClosed;
        BlockedProducer* blocked;  // null for PushAsync
    };
    struct Consumer {
        std::condition_variable cv;
        std::optional<T> slot;
        bool settled = false;
    };

    // noexcept: a throwing callback would otherwise lose an item mid-hand-off, so fail loudly.
    template <class F, class... Args>
    static void invoke(F& callback, Args&&... args) noexcept {
        if (callback) {
            callback(std::forward<Args>(args)...);
        }
    }

    // Admits the item without waiting if fairness allows; moves from item only on success.
    bool offerLocked(T& item) REQUIRES(mutex_) {
        if (!producers_.empty()) {
            return false;  // earlier producers are still waiting
        }
        if (!consumers_.empty()) {
            Consumer* consumer = consumers_.front();
            consumers_.pop_front();
            consumer->slot.emplace(std::move(item));
            consumer->settled = true;
            // Under the lock: once unlocked the consumer may return and destroy its cv.
            consumer->cv.notify_one();
            return true;
        }
        if (static_cast<std::int64_t>(buffer_.size()) < capacity_) {
            buffer_.push_back(std::move(item));
            return true;
        }
        return false;
    }

    // Takes the next item if one is available, admitting the longest-waiting producer into the
    // freed slot (or taking its item directly when capacity is 0). An asynchronous producer's
    // callback is moved into `admitted` for the caller to run once unlocked.
    std::optional<T> takeLocked(std::function<void()>& admitted) REQUIRES(mutex_) {
        if (!buffer_.empty()) {
            std::optional<T> out(std::move(buffer_.front()));
            buffer_.pop_front();
            if (!producers_.empty()) {
                buffer_.push_back(admitFirstLocked(admitted));
            }
            return out;
        }
        if (!producers_.empty()) {
            return admitFirstLocked(admitted);
        }
        return std::nullopt;
    }

    T admitFirstLocked(std::function<void()>& admitted) REQUIRES(mutex_) {
        auto node = producers_.extract(producers_.begin());
        Producer& producer = node.mapped();
        if (producer.blocked != nullptr) {
            producer.blocked->settled = true;
            producer.blocked->admitted = true;
            producer.blocked->cv.notify_one();  // under the lock, as in OfferLocked
        } else {
            admitted = std::move(producer.onAdmitted);
        }
        return std::move(producer.item);
    }

    const std::int64_t capacity_;
    // Guards every member below. Invariants: consumers_ non-empty implies buffer_ and producers_
    // are empty; producers_ non-empty implies buffer_ is full.
    mutable utils::Mutex mutex_;
    std::deque<T> buffer_ GUARDED_BY(mutex_);
    // The waiting line; ticket order is arrival order.
    std::map<std::uint64_t, Producer> producers_ GUARDED_BY(mutex_);
    std::deque<Consumer*> consumers_ GUARDED_BY(mutex_);  // waiting consumers, oldest first
    std::uint64_t nextTicket_ GUARDED_BY(mutex_) = 0;
    bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace tavrel::store
