#include "cluster/push_queue.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "db/transaction.hpp"
#include "store/pg_record.hpp"
#include "utils/logger.hpp"

namespace tavrel::cluster {

PushQueue::PushQueue(Bus& bus, db::Pool& pool, std::string instance)
    : bus_(bus), pool_(pool), instance_(std::move(instance)) {
    thread_ = std::thread([this] { run(); });
}

PushQueue::~PushQueue() {
    {
        utils::MutexLock lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void PushQueue::Push(const std::string& id, std::string json, std::optional<std::string> printed,
                     bool last) {
    Item item{id, std::move(json), std::move(printed), last};
    const std::size_t bytes = item.Bytes();
    bool firstDropped = false;
    {
        utils::MutexLock lock(mutex_);
        if (stopping_) {
            return;
        }
        if (queuedBytes_ == 0 || queuedBytes_ + bytes <= kQueuedBytesLimit) {
            queuedBytes_ += bytes;
            last_[id] = front_ + items_.size();
            items_.push_back(std::move(item));
        } else {
            // Never waits: the terminals of the other instances miss this push, but what it
            // printed joins the submission's last queued item, so that the stored output stays
            // whole (the run's output limit bounds what it adds).
            firstDropped = dropped_++ == 0;
            if (item.printed) {
                queuedBytes_ += item.printed->size();
                if (auto last = last_.find(id); last != last_.end()) {
                    auto& into = items_[last->second - front_].printed;
                    into = into ? std::move(*into) + *item.printed : std::move(*item.printed);
                } else {
                    last_[id] = front_ + items_.size();
                    items_.push_back({id, {}, std::move(item.printed), item.last});
                }
            }
        }
    }
    if (firstDropped) {
        LOG_INFO("Pushes to other instances dropped from submission {} on: too much is waiting",
                 id);
    }
    changed_.notify_all();
}

void PushQueue::run() {
    std::optional<std::chrono::steady_clock::time_point> drainUntil;
    utils::UniqueLock lock(mutex_);
    while (true) {
        changed_.wait(lock.native(),
                      [&]() REQUIRES(mutex_) { return stopping_ || !items_.empty(); });
        if (items_.empty()) {
            break;  // stopping, everything written
        }
        if (stopping_ && !drainUntil) {
            drainUntil = std::chrono::steady_clock::now() + kDrainLimit;
        }
        if (drainUntil && std::chrono::steady_clock::now() > *drainUntil) {
            LOG_INFO("{} pushes to other instances dropped at shutdown", items_.size());
            front_ += items_.size();
            items_.clear();
            last_.clear();
            queuedBytes_ = 0;
            break;
        }
        std::deque<Item> batch;
        std::size_t bytes = 0;
        while (!items_.empty() &&
               (batch.empty() || bytes + items_.front().Bytes() <= kBatchBytes)) {
            bytes += items_.front().Bytes();
            if (auto last = last_.find(items_.front().id);
                last != last_.end() && last->second == front_) {
                last_.erase(last);
            }
            batch.push_back(std::move(items_.front()));
            items_.pop_front();
            ++front_;
        }
        queuedBytes_ -= bytes;
        const std::size_t dropped = queuedBytes_ <= kQueuedBytesLimit / 2 ? dropped_ : 0;
        dropped_ -= dropped;
        lock.unlock();
        if (dropped > 0) {
            LOG_INFO("{} pushes to other instances dropped while too much was waiting", dropped);
        }
        write(std::move(batch));
        lock.lock();
    }
}

void PushQueue::write(std::deque<Item> batch) {
    // What each run printed in this pass, joined in order, one element per run.
    std::vector<std::pair<std::string, std::string>> printed;
    // Per item, the element of `printed` of its run and where in it the item's bytes start.
    std::vector<std::pair<std::size_t, std::uint64_t>> places;
    places.reserve(batch.size());
    for (auto& item : batch) {
        auto run = std::find_if(printed.begin(), printed.end(),
                                [&](const auto& p) { return p.first == item.id; });
        if (run == printed.end()) {
            run = printed.insert(run, {item.id, std::string{}});
        }
        places.emplace_back(run - printed.begin(), run->second.size());
        if (item.printed) {
            run->second += *item.printed;
        }
    }
    // The output first: once another instance's terminal has a piece, the database has it.
    auto appended = appendOutput(printed);
    if (!appended) {
        LOG_INFO("Writing the output so far of {} submissions failed: {}", printed.size(),
                 appended.error().message);
    }
    // Each push's offset counts only what the database took before it.
    std::vector<std::uint64_t> bases(printed.size());
    for (std::size_t i = 0; i < printed.size(); ++i) {
        bases[i] = stored_[printed[i].first];
    }
    std::vector<Bus::Push> pushes;
    pushes.reserve(batch.size());
    std::vector<std::size_t> ended;  // runs whose last push is in the pass
    for (std::size_t i = 0; i < batch.size(); ++i) {
        auto& item = batch[i];
        const auto [run, at] = places[i];
        const bool taken = appended && appended.value()[run];
        if (item.last) {
            ended.push_back(run);
        }
        if (!item.json.empty()) {  // empty: only output whose push was dropped
            pushes.push_back(
                {std::move(item.id), std::move(item.json), bases[run] + (taken ? at : 0)});
        }
    }
    for (std::size_t i = 0; i < printed.size(); ++i) {
        if (appended && appended.value()[i]) {
            stored_[printed[i].first] += printed[i].second.size();
        }
    }
    for (auto run : ended) {
        stored_.erase(printed[run].first);
    }
    if (auto sent = bus_.PublishPushes(pushes); !sent) {
        LOG_INFO("Push of {} messages to other instances failed: {}", pushes.size(),
                 sent.error().message);
    }
}

Result<std::vector<bool>> PushQueue::appendOutput(
    const std::vector<std::pair<std::string, std::string>>& printed) {
    std::vector<bool> taken(printed.size(), false);
    bool any = false;
    for (const auto& element : printed) {
        any = any || !element.second.empty();
    }
    if (!any) {
        return taken;
    }
    // Only to a run of this instance's that is still running; the share lock orders it against
    // the write of the run's end, which removes the pieces. Made once: every pass sends it.
    static const std::string append =
        "INSERT INTO tavrel_output (submission, piece) SELECT seq, $2 FROM tavrel_submissions "
        "WHERE " +
        store::ById(1) + " AND status = 'running' AND owner = $3 FOR SHARE";
    auto written = pool_.With([&](db::Connection& c) {
        return db::InTransaction(c, std::nullopt, [&]() -> Result<void> {
            std::fill(taken.begin(), taken.end(), false);
            for (std::size_t i = 0; i < printed.size(); ++i) {
                const auto& [id, bytes] = printed[i];
                if (bytes.empty()) {
                    continue;
                }
                auto added = c.Exec(append, {db::Param::Bytes(id), db::Param::Bytes(bytes),
                                             db::Param::Text(instance_)});
                if (!added) {
                    return added.error();
                }
                taken[i] = added.value().Affected() > 0;
            }
            return {};
        });
    });
    if (!written) {
        return written.error();
    }
    return taken;
}

}  // namespace tavrel::cluster
