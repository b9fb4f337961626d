#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cluster/bus.hpp"
#include "db/pool.hpp"
#include "utils/mutex.hpp"
#include "utils/result.hpp"

namespace tavrel::cluster {

// The pushes of this instance's runs on their way to the database, written by a thread of its
// own so that the thread reading a program's output never waits on the database. In the order
// queued, each pass takes what has queued since the last one (up to kBatchBytes): what the
// pushes printed is appended to the runs' output so far (tavrel_output, one row per run and
// pass), then the pushes are published on the bus in one transaction. A prompt goes out at
// once; a program printing at full speed has its pieces gathered while the previous pass is
// written, so that the statements and the database log grow with the output, not with the
// number of pieces. Everything queued is written, the last piece included, before the
// destructor returns (within kDrainLimit; the rest is dropped with a log line).
class PushQueue {
  public:
    static constexpr std::size_t kBatchBytes = 256 * 1024;
    // Queued and not yet written; past it (a slow database) a push is dropped for the other
    // instances, logged once while the queue stays long, and only what it printed is queued.
    static constexpr std::size_t kQueuedBytesLimit = 32 << 20;
    static constexpr auto kDrainLimit = std::chrono::seconds(10);

    // `instance` names this instance: output is appended only to the runs it owns.
    PushQueue(Bus& bus, db::Pool& pool, std::string instance);
    ~PushQueue();
    PushQueue(const PushQueue&) = delete;
    PushQueue& operator=(const PushQueue&) = delete;

    // Queues, without waiting, the encoded push `json` for the terminals of submission `id` on
    // the other instances, and `printed` (the program's output it carries, if any) for its
    // output so far. The push carries the output offset it was made at: what the output so far
    // held when it was written, counted on the queue's thread from the pieces the database
    // took; `last` (the run's closing notice) ends the count.
    void Push(const std::string& id, std::string json, std::optional<std::string> printed,
              bool last = false);

  private:
    struct Item {
        std::string id;
        std::string json;
        std::optional<std::string> printed;
        bool last = false;
        std::size_t Bytes() const {
            return id.size() + json.size() + (printed ? printed->size() : 0);
        }
    };
    void run();
    void write(std::deque<Item> batch);
    // Appends each (id, printed) in order to the output so far of the submission `id` running
    // here, in one transaction: one row per element, so that the output is never rewritten.
    // Pieces for a submission that is not running here are dropped. Returns, per element,
    // whether the database took it.
    Result<std::vector<bool>> appendOutput(
        const std::vector<std::pair<std::string, std::string>>& printed);

    Bus& bus_;
    db::Pool& pool_;
    const std::string instance_;

    utils::Mutex mutex_;               // guards the fields below
    std::condition_variable changed_;  // queued or stopping
    std::deque<Item> items_ GUARDED_BY(mutex_);
    // The number of items_.front() among all items ever queued.
    std::uint64_t front_ GUARDED_BY(mutex_) = 0;
    // id -> number of its last item queued
    std::unordered_map<std::string, std::uint64_t> last_ GUARDED_BY(mutex_);
    // Pushes dropped for the other instances, not yet logged.
    std::size_t dropped_ GUARDED_BY(mutex_) = 0;
    std::size_t queuedBytes_ GUARDED_BY(mutex_) = 0;
    bool stopping_ GUARDED_BY(mutex_) = false;

    // Used by the queue's thread only: id -> the bytes of its output so far the database took
    // (from its first push to its last). A piece refused is not counted, so the offsets of the
    // pushes after it match what a replay reads.
    std::unordered_map<std::string, std::uint64_t> stored_;

    std::thread thread_;
};

}  // namespace tavrel::cluster
