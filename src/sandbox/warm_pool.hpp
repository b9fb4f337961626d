#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "sandbox/commands.hpp"
#include "sandbox/process.hpp"
#include "sandbox/run_channels.hpp"
#include "sandbox/step.hpp"
#include "sandbox/usage_meter.hpp"
#include "sandbox/workspace.hpp"
#include "utils/mutex.hpp"

namespace tavrel::sandbox {

// A language's steps started ahead in a workspace of their own, each container with exactly the
// flags, limits, labels and mount of a cold run's. Whoever takes a step supervises it from its
// go line on, and removes its container as after a cold run; what is still here when the
// sandbox goes (steps never taken) is stopped and removed then.
class WarmSandbox {
  public:
    WarmSandbox(std::string language, Workspace workspace, ExecutionEnvironment environment,
                UsageMeter meter, RunChannels channels)
        : language_(std::move(language)),
          workspace_(std::move(workspace)),
          environment_(std::move(environment)),
          meter_(std::move(meter)),
          channels_(std::move(channels)) {}
    WarmSandbox(const WarmSandbox&) = delete;
    WarmSandbox& operator=(const WarmSandbox&) = delete;
    ~WarmSandbox();

    const std::string& Language() const { return language_; }
    // The names, workspace, owner tag and control group that its steps were started with.
    const ExecutionEnvironment& Environment() const { return environment_; }

    StartedStep& Run() { return run_; }
    StartedStep& Compile() { return compile_; }  // Taken() when the language has no compile step
    const StartedStep& Run() const { return run_; }
    const StartedStep& Compile() const { return compile_; }
    // The run step's pipes (unlinked once its shell holds them); whoever takes the run step
    // takes them too.
    RunChannels& Channels() { return channels_; }

    // True while every step that is still here has its client and its container waiting: the
    // client has not ended and has written nothing since its mark.
    bool Waiting() const;

    // The names of the containers of the steps still here.
    std::vector<std::string> Containers() const;

    // Ends the steps still here (their input closed, their clients killed and reaped) and
    // returns their containers, which the caller removes before calling Removed; the
    // destructor removes them itself when Removed was not called.
    std::vector<std::string> StopSteps();
    void Removed();

    std::chrono::steady_clock::time_point readyAt{};

  private:
    std::string language_;
    Workspace workspace_;
    ExecutionEnvironment environment_;
    UsageMeter meter_;
    RunChannels channels_;
    StartedStep run_;
    StartedStep compile_;
    bool runKept_ = false;              // the run step ended here, so its control group is ours
    std::vector<std::string> stopped_;  // containers of steps ended here, not yet removed
};

// Started sandboxes kept ready per language, so that a run skips the engine's container start.
// A background thread keeps each language at its count: it starts sandboxes, moves them to the
// ready list once every step has written kWaitingMark, replaces the taken ones, recycles those
// that have waited idleLifetime, drops the ones that died while waiting, and when the engine
// stops answering drops them all and waits for it to answer again. It also removes the exited
// containers of finished runs. Nothing here is on a worker's path but Take, which only hands out
// what is ready.
// The engine is the runs' first: while any taken sandbox's run is on, the thread neither starts
// nor removes containers (sandboxes to remove wait in a list), for at most kLongestHold from the
// first time it saw runs on since it last did that work (so that a steady stream of runs, however
// short its pauses, still gets its refills); then it keeps at most kStartsAtOnce sandboxes
// starting at once and removes at most kRemovalsAtOnce containers a pass.
class WarmPool {
  public:
    struct Settings {
        std::map<std::string, std::int64_t, std::less<>> counts;  // language key: sandboxes
        config::LanguageMap languages;
        UsageMeter meter;
        std::string instance;  // the owner tag their containers are labelled with
        std::chrono::nanoseconds idleLifetime = std::chrono::minutes(5);
        // How long a start may take before the sandbox is given up.
        std::chrono::nanoseconds startLimit = std::chrono::seconds(60);
    };

    explicit WarmPool(Settings settings);
    WarmPool(const WarmPool&) = delete;
    WarmPool& operator=(const WarmPool&) = delete;
    ~WarmPool();  // Stop

    // Starts the background thread.
    void Start();

    // A ready sandbox of `language` that is still waiting, or none (the run then starts cold).
    std::unique_ptr<WarmSandbox> Take(std::string_view language);

    // Hands back a taken sandbox whose remaining steps are not needed, for the thread to remove
    // (removed here, within the engine calls' bounds, when the thread has died).
    void Discard(std::unique_ptr<WarmSandbox> sandbox);

    // A run of a taken sandbox is over (its result recorded): called once per Take that handed
    // one out. While runs are on, the thread holds back removals and starts (see maintain).
    void Finished();

    // Hands the exited container of a finished run to the thread, which removes it and then
    // releases `cgroupParent` through the meter; both are done here when the thread has gone.
    void RemoveLater(std::string container, std::string cgroupParent);

    // Stops the thread and removes every sandbox it holds, ready or starting. Idempotent.
    void Stop();

    // The containers of the ready sandboxes.
    std::vector<std::string> ReadyContainers() const;

    // How many sandboxes Take has handed out.
    std::uint64_t HandedOut() const { return handedOut_.load(); }

  private:
    struct Starting {
        std::unique_ptr<WarmSandbox> sandbox;
        std::chrono::steady_clock::time_point giveUp;
        bool runWaiting = false;
        bool compileWaiting = false;
    };

    void maintain();
    // True while runs are on and the thread has held back its work for less than kLongestHold
    // since `heldSince` (set here when it is unset and runs are on): the engine is theirs.
    bool holding(std::optional<std::chrono::steady_clock::time_point>& heldSince) const;
    // Removes up to kRemovalsAtOnce of the queued containers; the names the engine did not
    // take are added to `unremoved`.
    void removeSome(std::vector<std::string>& unremoved);
    void startMissing(std::vector<Starting>& starting);
    Result<std::unique_ptr<WarmSandbox>> startOne(const std::string& language,
                                                  const config::LanguageConfig& row) const;
    // Reads the marks that have arrived; moves sandboxes whose steps all wait to the ready list
    // and returns those that failed.
    std::vector<std::unique_ptr<WarmSandbox>> advance(std::vector<Starting>& starting);
    // Takes out of the ready list the sandboxes that died or waited too long.
    std::vector<std::unique_ptr<WarmSandbox>> takeSpent(bool& died);
    // Removes `sandboxes`; returns the containers that could not be removed.
    static std::vector<std::string> dispose(std::vector<std::unique_ptr<WarmSandbox>> sandboxes);

    void backOff(const std::string& language);

    const Settings settings_;

    // The thread's own: when a language whose starts fail is tried next, and the pause before.
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> retryAt_;
    std::map<std::string, std::chrono::steady_clock::duration, std::less<>> retryDelay_;

    mutable utils::Mutex mutex_;  // guards the fields below
    std::condition_variable wake_;
    std::map<std::string, std::deque<std::unique_ptr<WarmSandbox>>, std::less<>> ready_
        GUARDED_BY(mutex_);
    // Handed back or found dead; to remove.
    std::vector<std::unique_ptr<WarmSandbox>> dead_ GUARDED_BY(mutex_);
    bool deathSeen_ GUARDED_BY(mutex_) = false;  // Take found one dead: ask the engine
    bool taken_ GUARDED_BY(mutex_) = false;      // Take handed one out: refill
    bool stopping_ GUARDED_BY(mutex_) = false;
    // The thread ended on an exception: Discard and RemoveLater remove at once, in the caller.
    bool threadGone_ GUARDED_BY(mutex_) = false;
    std::int64_t runsOn_ GUARDED_BY(mutex_) = 0;  // handed out and not Finished
    // Exited run containers and their parent control groups, to remove.
    std::deque<std::pair<std::string, std::string>> removals_ GUARDED_BY(mutex_);
    // Containers the engine did not remove while it was away: the pool thread's alone, and a
    // member so that a thread ended by an exception still hands them to the engine.
    std::vector<std::string> unremoved_;

    std::atomic<std::uint64_t> handedOut_{0};
    std::thread thread_;
};

}  // namespace tavrel::sandbox
