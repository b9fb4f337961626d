#include "cluster/push_queue.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "utils/logger.hpp"

namespace tavrel::cluster {

PushQueue::PushQueue(Bus& bus, store::PgStore& store) : bus_(bus), store_(store) {
    thread_ = std::thread([this] { run(); });
}

PushQueue::~PushQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void PushQueue::Push(const std::string& id, std::string json, std::optional<std::string> printed) {
    Item item{id, std::move(json), std::move(printed)};
    const std::size_t bytes = item.bytes();
    {
        std::unique_lock lock(mutex_);
        const bool room = changed_.wait_for(lock, kRoomLimit, [&] {
            return stopping_ || queuedBytes_ == 0 || queuedBytes_ + bytes <= kQueuedBytesLimit;
        });
        if (!room || stopping_) {
            lock.unlock();
            LOG_INFO("Push to other instances for submission {} dropped: too much is waiting", id);
            return;
        }
        queuedBytes_ += bytes;
        items_.push_back(std::move(item));
    }
    changed_.notify_all();
}

void PushQueue::run() {
    std::optional<std::chrono::steady_clock::time_point> drainUntil;
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return stopping_ || !items_.empty(); });
        if (items_.empty()) {
            break;  // stopping, everything written
        }
        if (stopping_ && !drainUntil) {
            drainUntil = std::chrono::steady_clock::now() + kDrainLimit;
        }
        if (drainUntil && std::chrono::steady_clock::now() > *drainUntil) {
            LOG_INFO("{} pushes to other instances dropped at shutdown", items_.size());
            items_.clear();
            queuedBytes_ = 0;
            break;
        }
        std::deque<Item> batch;
        std::size_t bytes = 0;
        while (!items_.empty() &&
               (batch.empty() || bytes + items_.front().bytes() <= kBatchBytes)) {
            bytes += items_.front().bytes();
            batch.push_back(std::move(items_.front()));
            items_.pop_front();
        }
        queuedBytes_ -= bytes;
        lock.unlock();
        changed_.notify_all();  // room for waiting pushers
        write(std::move(batch));
        lock.lock();
    }
}

void PushQueue::write(std::deque<Item> batch) {
    // What each run printed in this pass, joined in order, one element per run.
    std::vector<std::pair<std::string, std::string>> printed;
    std::vector<Bus::Push> pushes;
    pushes.reserve(batch.size());
    for (auto& item : batch) {
        if (item.printed) {
            auto run = std::find_if(printed.begin(), printed.end(),
                                    [&](const auto& p) { return p.first == item.id; });
            if (run == printed.end()) {
                printed.emplace_back(item.id, std::move(*item.printed));
            } else {
                run->second += *item.printed;
            }
        }
        pushes.push_back({std::move(item.id), std::move(item.json)});
    }
    // The output first: once another instance's terminal has a piece, the database has it.
    if (auto appended = store_.AppendOutput(printed); !appended) {
        LOG_INFO("Writing the output so far of {} submissions failed: {}", printed.size(),
                 appended.error().message);
    }
    if (auto sent = bus_.PublishPushes(pushes); !sent) {
        LOG_INFO("Push of {} messages to other instances failed: {}", pushes.size(),
                 sent.error().message);
    }
}

}  // namespace tavrel::cluster
