/*
 * Keeps sandboxes started ahead of need, so that a run can take one whose containers already wait
 * for work. One thread, started by Start() and ended by Stop(), runs maintain(): it starts
 * sandboxes, moves them to ready_ once their shells have reported, and clears away spent ones and
 * the containers of finished runs. Callers use Take(), Finished(), Discard() and RemoveLater(),
 * which meet the thread in the lists, counts and flags under mutex_. The retry times and
 * unremoved_ belong to the thread alone and need no lock. While runs are on, the thread puts off
 * starts and removals, but for no longer than kLongestHold at a stretch.
 */
#include "sandbox/warm_pool.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "sandbox/containers.hpp"
#include "utils/logger.hpp"

namespace tavrel::sandbox {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// While the engine does not answer, how often it is asked again.
constexpr auto kEngineProbePause = 2s;
// A language whose sandboxes fail to start is tried again after this, doubling up to the most.
constexpr auto kFirstRetry = 1s;
constexpr auto kLongestRetry = 60s;
// The pacing of the engine's work for the pool (see WarmPool).
constexpr auto kLongestHold = 1s;
// Limits the sandboxes that have not yet reported, over all languages together, and not the starts
// of one pass.
constexpr std::size_t kStartsAtOnce = 8;
// The most that one removeSome() call takes: with 40 queued, three calls remove 16, 16 and 8.
constexpr std::size_t kRemovalsAtOnce = 16;

// What poll says of `fd` now, without waiting: 0 when nothing is pending.
short pending(int fd) {
    if (fd < 0) {
        return 0;
    }
    pollfd state{fd, POLLIN, 0};
    // poll reports POLLHUP and POLLERR though only POLLIN is asked for, so a closed pipe gives a
    // result other than 0. A failed poll reads as nothing pending.
    return ::poll(&state, 1, 0) > 0 ? state.revents : 0;
}

// Whatever a failed client wrote, for the log.
std::string drain(int fd) {
    std::string text;
    std::array<char, 1024> buffer;
    // Reading only what is already there keeps this from blocking on a client that still holds its
    // pipe open. The limit is checked before each read, so the text can reach 4095 + 1024 bytes.
    while (text.size() < 4096 && (pending(fd) & POLLIN) != 0) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) {
            break;
        }
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    // Text made of line ends alone becomes empty, which lets advance() look for a reason
    // elsewhere.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// The step has written nothing since its mark and its client runs.
bool stillWaiting(const StartedStep& step) {
    // A step that is Taken() passes, so it never makes its sandbox look dead. For the others any
    // event counts against them, a hang-up as well as output.
    return step.Taken() ||
           (!step.client->Ended() && pending(step.out.get()) == 0 && pending(step.err.get()) == 0);
}

}  // namespace

// --- WarmSandbox ---

bool WarmSandbox::Waiting() const {
    return stillWaiting(run_) && stillWaiting(compile_);
}

// Names only the containers this sandbox still answers for; a step that was taken is left out.
std::vector<std::string> WarmSandbox::Containers() const {
    std::vector<std::string> names;
    for (const auto* step : {&run_, &compile_}) {
        if (!step->Taken()) {
            names.push_back(step->containerName);
        }
    }
    return names;
}

// Stops the steps still here and returns the containers to remove. The names stay in stopped_
// until Removed() clears them, so a repeated call returns them again instead of losing them.
std::vector<std::string> WarmSandbox::StopSteps() {
    // Has to be worked out before the loop, which gives up the clients. The control group parent
    // is named after the run container, so it is released here only if the run step was never
    // taken.
    runKept_ = runKept_ || !run_.Taken();
    for (auto* step : {&run_, &compile_}) {
        if (step->Taken()) {
            continue;
        }
        step->in.reset();  // the waiting shell reads the end of its input and exits
        channels_.go.reset();
        (void)step->client->Kill();
        (void)step->client->Wait();
        step->client.reset();
        stopped_.push_back(step->containerName);
    }
    return stopped_;
}

// To be called after the attempt to remove the containers, since a parent's directory still in use
// cannot go. Clearing runKept_ keeps a second call from releasing the parent again.
void WarmSandbox::Removed() {
    stopped_.clear();
    if (runKept_) {
        meter_.Release(environment_.cgroupParent);
        runKept_ = false;
    }
}

// Covers a sandbox dropped on an error path or by an exception. After dispose() the list of
// stopped containers is empty, and the engine is not asked again.
WarmSandbox::~WarmSandbox() {
    (void)StopSteps();
    if (!stopped_.empty()) {
        (void)RemoveContainers(stopped_);
    }
    Removed();
}  // the workspace goes after its containers

// --- WarmPool ---

WarmPool::WarmPool(Settings settings) : settings_(std::move(settings)) {}

// The thread uses the members, so it has to be joined before they are destroyed.
WarmPool::~WarmPool() {
    Stop();
}

void WarmPool::Start() {
    thread_ = std::thread([this] {
        // An exception that left the thread's function would end the whole program. Sandboxes that
        // maintain() held in its own lists are stopped and removed by their destructors on the way
        // out.
        try {
            maintain();
            return;
        } catch (const std::exception& e) {
            LOG_INFO("Warm sandboxes stopped: {}; finished runs' containers are removed at once",
                     e.what());
        } catch (...) {
            LOG_INFO("Warm sandboxes stopped; finished runs' containers are removed at once");
        }
        // From here on the callers remove what they hand over themselves.
        std::deque<std::pair<std::string, std::string>> removals;
        std::vector<std::unique_ptr<WarmSandbox>> dead;
        {
            utils::MutexLock lock(mutex_);
            // Set under the same lock that empties the queues: whatever a caller queued before is
            // handled below, and a caller that comes later sees the flag and does the work itself.
            // ready_ is left alone, so Take() can still serve from it until Stop().
            threadGone_ = true;
            removals = std::move(removals_);
            removals_.clear();
            dead = std::move(dead_);
            dead_.clear();
        }
        for (const auto& [name, parent] : removals) {
            RemoveContainer(name);
            settings_.meter.Release(parent);
        }
        (void)dispose(std::move(dead));
        (void)RemoveContainers(unremoved_);
        unremoved_.clear();
    });
}

// Sets the flag first, so that Take() hands out nothing more and RemoveLater() queues nothing
// more, then joins the thread, and only then clears the sandboxes left in the lists. A second call
// finds no thread to join.
void WarmPool::Stop() {
    {
        utils::MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    std::vector<std::unique_ptr<WarmSandbox>> rest;
    {
        utils::MutexLock lock(mutex_);
        for (auto& [language, sandboxes] : ready_) {
            for (auto& sandbox : sandboxes) {
                rest.push_back(std::move(sandbox));
            }
        }
        ready_.clear();
        for (auto& sandbox : dead_) {
            rest.push_back(std::move(sandbox));
        }
        dead_.clear();
    }
    (void)dispose(std::move(rest));
}

// Hands out the longest-ready sandbox of the language, or nullptr when there is none or the pool
// is stopping. Every sandbox returned must be answered by one Finished(), or runsOn_ never gets
// back to 0 and the thread keeps holding back its work.
std::unique_ptr<WarmSandbox> WarmPool::Take(std::string_view language) {
    while (true) {
        std::unique_ptr<WarmSandbox> sandbox;
        {
            utils::MutexLock lock(mutex_);
            auto it = ready_.find(language);
            if (stopping_ || it == ready_.end() || it->second.empty()) {
                return nullptr;
            }
            sandbox = std::move(it->second.front());
            it->second.pop_front();
            // Puts maintain() on its short wait until the gap has been looked at by
            // startMissing().
            taken_ = true;
            ++runsOn_;
        }
        wake_.notify_all();
        // The client may have ended since the thread last looked, so it is checked again just
        // before it is handed out; a dead one is dropped and the next is tried.
        if (sandbox->Waiting()) {
            handedOut_.fetch_add(1);
            return sandbox;
        }
        {
            utils::MutexLock lock(mutex_);  // died while waiting: never handed out
            // Makes the thread ask whether the engine still answers, as one death may mean that
            // all are lost.
            deathSeen_ = true;
            --runsOn_;
        }
        Discard(std::move(sandbox));
    }
}

// Passes the sandbox to the thread, so that the caller does not wait for the engine. It must not
// be null, because dispose() dereferences every entry.
void WarmPool::Discard(std::unique_ptr<WarmSandbox> sandbox) {
    {
        utils::MutexLock lock(mutex_);
        if (!threadGone_) {
            dead_.push_back(std::move(sandbox));
        }
    }
    // Still set only if it was not moved into dead_ above.
    if (sandbox) {
        std::vector<std::unique_ptr<WarmSandbox>> one;
        one.push_back(std::move(sandbox));
        (void)dispose(std::move(one));  // the thread has died
        return;
    }
    wake_.notify_all();
}

void WarmPool::Finished() {
    bool last = false;
    {
        utils::MutexLock lock(mutex_);
        // Only the last run to end wakes the thread, whose wait is not cut short by removals or
        // gaps while other runs are on.
        last = --runsOn_ == 0;
    }
    if (last) {
        wake_.notify_all();
    }
}

void WarmPool::RemoveLater(std::string container, std::string cgroupParent) {
    {
        utils::MutexLock lock(mutex_);
        // Checked under the lock that guards the queue: once either flag is set nothing is added,
        // so the thread's last emptying of removals_ misses nothing.
        if (!stopping_ && !threadGone_) {
            removals_.emplace_back(std::move(container), std::move(cgroupParent));
            return;
        }
    }
    RemoveContainer(container);  // the thread has gone or is going
    settings_.meter.Release(cgroupParent);
}

// Says whether work for the engine should wait because runs are on. The first such call notes the
// time in heldSince, and maintain() resets it when work goes ahead. Under unbroken load the thread
// thus holds back for about 1 s, does one round of work, and starts a new hold.
bool WarmPool::holding(std::optional<Clock::time_point>& heldSince) const {
    {
        utils::MutexLock lock(mutex_);
        if (runsOn_ == 0) {
            return false;
        }
    }
    const auto now = Clock::now();
    if (!heldSince) {
        heldSince = now;
    }
    return now - *heldSince < kLongestHold;
}

// Takes a batch under the lock but calls the engine without it, so callers of RemoveLater() are
// not kept waiting by a slow removal.
void WarmPool::removeSome(std::vector<std::string>& unremoved) {
    std::vector<std::pair<std::string, std::string>> batch;
    {
        utils::MutexLock lock(mutex_);
        while (!removals_.empty() && batch.size() < kRemovalsAtOnce) {
            batch.push_back(std::move(removals_.front()));
            removals_.pop_front();
        }
    }
    if (batch.empty()) {
        return;
    }
    std::vector<std::string> names;
    for (const auto& [name, parent] : batch) {
        names.push_back(name);
    }
    if (!RemoveContainers(names)) {
        // There is one answer for the whole batch, so all its names are kept. They are tried again
        // when the engine comes back from an outage or when the thread ends.
        unremoved.insert(unremoved.end(), names.begin(), names.end());
    }
    for (const auto& [name, parent] : batch) {
        settings_.meter.Release(parent);
    }
}

// Covers the sandboxes in ready_ only, not those still starting or those waiting to be removed.
std::vector<std::string> WarmPool::ReadyContainers() const {
    std::vector<std::string> names;
    utils::MutexLock lock(mutex_);
    for (const auto& [language, sandboxes] : ready_) {
        for (const auto& sandbox : sandboxes) {
            for (auto& name : sandbox->Containers()) {
                names.push_back(std::move(name));
            }
        }
    }
    return names;
}

// Launches the clients and returns without waiting for their shells; advance() finds out later
// whether they came up. Once the sandbox object exists, an early return destroys it, which also
// stops a step already stored in it.
Result<std::unique_ptr<WarmSandbox>> WarmPool::startOne(const std::string& language,
                                                        const config::LanguageConfig& row) const {
    auto workspace = Workspace::Create(language, "warm");
    if (!workspace) {
        return workspace.error();
    }
    auto runName = NewContainerName();
    auto compileName = NewContainerName();
    if (!runName || !compileName) {
        return (runName ? compileName : runName).error();
    }
    auto channels = RunChannels::Make(workspace.value().Channels());
    if (!channels) {
        return channels.error();
    }
    std::string parent = settings_.meter.ParentFor(runName.value(), settings_.instance);
    ExecutionEnvironment environment{workspace.value().Path(), runName.value(), settings_.instance,
                                     compileName.value(), std::move(parent)};
    environment.channels = workspace.value().Channels();
    auto sandbox =
        std::make_unique<WarmSandbox>(language, std::move(workspace).value(), environment,
                                      settings_.meter, std::move(channels).value());
    auto run = StartStep(WaitingRunCommandLine(environment, row).args, runName.value(), true);
    if (auto* failed = std::get_if<StepError>(&run)) {
        return Error{failed->message};
    }
    // Stored before the compile step is started, so that a failure there stops and removes the run
    // container too.
    sandbox->Run() = std::get<StartedStep>(std::move(run));
    if (!row.CompileCommand.empty()) {
        auto compile =
            StartStep(WaitingCompileCommandLine(environment, row), compileName.value(), false);
        if (auto* failed = std::get_if<StepError>(&compile)) {
            return Error{failed->message};
        }
        sandbox->Compile() = std::get<StartedStep>(std::move(compile));
    }
    return sandbox;
}

// Fills each language up to its configured count, with sandboxes still starting counted as
// present: for a count of 3 with one ready and one starting, one more is started.
void WarmPool::startMissing(std::vector<Starting>& starting) {
    std::map<std::string, std::int64_t, std::less<>> have;
    {
        utils::MutexLock lock(mutex_);
        for (const auto& [language, sandboxes] : ready_) {
            have[language] = static_cast<std::int64_t>(sandboxes.size());
        }
    }
    for (const auto& entry : starting) {
        ++have[entry.sandbox->Language()];
    }
    const auto now = Clock::now();
    for (const auto& [language, count] : settings_.counts) {
        auto row = settings_.languages.find(language);
        // A language that has not failed gets a default time here, the clock's epoch, which does
        // not hold it back.
        if (row == settings_.languages.end() || now < retryAt_[language]) {
            continue;
        }
        for (std::int64_t i = have[language]; i < count && starting.size() < kStartsAtOnce; ++i) {
            auto sandbox = startOne(language, row->second);
            if (!sandbox) {
                LOG_INFO("Failed to start a warm sandbox for {}: {}", language,
                         sandbox.error().message);
                backOff(language);
                // The rest of this language's gap waits for its retry time, while other languages
                // go on.
                break;
            }
            starting.push_back(
                {std::move(sandbox).value(),
                 Clock::now() + std::chrono::duration_cast<Clock::duration>(settings_.startLimit)});
        }
    }
}

void WarmPool::backOff(const std::string& language) {
    auto& delay = retryDelay_[language];
    // Failures in a row give 1, 2, 4, 8, 16, 32 and then 60 s, as 64 is cut to the longest. A
    // language without an entry begins at zero and so gets the first delay.
    delay = delay == Clock::duration::zero() ? kFirstRetry
                                             : std::min<Clock::duration>(delay * 2, kLongestRetry);
    retryAt_[language] = Clock::now() + delay;
}

// Looks once at every starting sandbox without blocking. Those that have reported go to ready_,
// those that broke or ran out of time are returned for removal, and the others stay for the next
// pass.
std::vector<std::unique_ptr<WarmSandbox>> WarmPool::advance(std::vector<Starting>& starting) {
    std::vector<std::unique_ptr<WarmSandbox>> failed;
    const auto now = Clock::now();
    for (auto it = starting.begin(); it != starting.end();) {
        WarmSandbox& sandbox = *it->sandbox;
        bool broken = false;
        const auto mark = [&](StartedStep& step, bool& waiting) {
            if (waiting || step.Taken()) {
                waiting = true;
                return;
            }
            if ((pending(step.out.get()) & (POLLIN | POLLHUP)) != 0) {
                char c = 0;
                // Exactly one byte is read, so anything written after the mark stays pending and
                // makes Waiting() false. At a closed pipe the read returns 0, which is no mark
                // either.
                waiting = ::read(step.out.get(), &c, 1) == 1 && c == kWaitingMark;
                broken = !waiting;
            } else if (step.client->Ended()) {
                broken = true;
            }
        };
        // Kept from before the check, so that the channels are hidden once, on the pass in which
        // the run step's mark arrives.
        const bool runWaited = it->runWaiting;
        mark(sandbox.Run(), it->runWaiting);
        mark(sandbox.Compile(), it->compileWaiting);
        // Its shell holds the pipes open from its mark on: no program ever sees them.
        if (!runWaited && it->runWaiting && !sandbox.Run().Taken()) {
            if (auto hidden = sandbox.Channels().Hide(); !hidden) {
                LOG_INFO("Warm sandbox for {}: {}", sandbox.Language(), hidden.error().message);
                broken = true;
            }
        }
        if (!broken && it->runWaiting && it->compileWaiting && sandbox.Waiting()) {
            // Set before the sandbox enters ready_, where takeSpent() measures its age from this
            // time.
            sandbox.readyAt = now;
            // A copy, because another thread may take the sandbox, and destroy it, as soon as the
            // lock below is released.
            const std::string language = sandbox.Language();
            retryDelay_[language] = Clock::duration::zero();
            std::size_t ready = 0;
            {
                utils::MutexLock lock(mutex_);
                auto& list = ready_[language];
                list.push_back(std::move(it->sandbox));
                ready = list.size();
            }
            if (const auto wanted = settings_.counts.find(language);
                wanted != settings_.counts.end() &&
                static_cast<std::int64_t>(ready) == wanted->second) {
                LOG_DEBUG("Warm sandboxes of {} all ready ({})", language, ready);
            }
            it = starting.erase(it);
            continue;
        }
        if (broken || now >= it->giveUp) {
            std::string why = broken ? drain(sandbox.Run().err.get()) : "timed out";
            // The compile step's output is the second choice, read only if the run step's client
            // left no text; after a timeout the reason is already set.
            if (why.empty() && !sandbox.Compile().Taken()) {
                why = drain(sandbox.Compile().out.get());
            }
            LOG_INFO("Warm sandbox for {} did not start: {}", sandbox.Language(),
                     why.empty() ? std::string("its client ended") : why);
            backOff(sandbox.Language());
            failed.push_back(std::move(it->sandbox));
            it = starting.erase(it);
            continue;
        }
        ++it;
    }
    return failed;
}

// Takes out of ready_ the sandboxes that died or reached their idle lifetime. Only a death sets
// `died`, since old age says nothing about the engine; a value already true is kept.
std::vector<std::unique_ptr<WarmSandbox>> WarmPool::takeSpent(bool& died) {
    std::vector<std::unique_ptr<WarmSandbox>> spent;
    const auto now = Clock::now();
    const auto lifetime = std::chrono::duration_cast<Clock::duration>(settings_.idleLifetime);
    utils::MutexLock lock(mutex_);
    for (auto& [language, sandboxes] : ready_) {
        for (auto it = sandboxes.begin(); it != sandboxes.end();) {
            const bool dead = !(*it)->Waiting();
            if (dead || now - (*it)->readyAt >= lifetime) {
                died = died || dead;
                spent.push_back(std::move(*it));
                it = sandboxes.erase(it);
            } else {
                ++it;
            }
        }
    }
    return spent;
}

// Stops all the sandboxes first, so that one engine call can remove all their containers. If that
// call fails, every name is returned, because the sandboxes forget theirs in Removed() and their
// destructors will not try again.
std::vector<std::string> WarmPool::dispose(std::vector<std::unique_ptr<WarmSandbox>> sandboxes) {
    std::vector<std::string> names;
    for (auto& sandbox : sandboxes) {
        for (auto& name : sandbox->StopSteps()) {
            names.push_back(std::move(name));
        }
    }
    const bool removed = RemoveContainers(names);
    for (auto& sandbox : sandboxes) {
        sandbox->Removed();  // when the engine was away, the caller tries the names again
    }
    return removed ? std::vector<std::string>{} : names;
}

// Each pass collects what is spent, moves starting sandboxes on, checks the engine after a death,
// and then, unless held back by runs, removes and starts containers. It returns only after
// stopping_ is set.
void WarmPool::maintain() {
    std::vector<Starting> starting;
    // Spent while runs were on; removed once the thread does its work again.
    std::vector<std::unique_ptr<WarmSandbox>> heldBack;
    std::optional<Clock::time_point> heldSince;  // since when the thread holds back its work
    bool engineDown = false;
    auto nextProbe = Clock::now();
    while (true) {
        std::vector<std::unique_ptr<WarmSandbox>> spent;
        bool died = false;
        {
            utils::UniqueLock lock(mutex_);
            // Nothing signals the arrival of a shell's mark, so the pipes are looked at every 20
            // ms while something is starting; with nothing to do, a pass each second is enough to
            // notice deaths and age.
            const bool busy = !starting.empty() || !removals_.empty() || taken_;
            wake_.wait_for(lock.native(), busy ? 20ms : 1s, [&]() REQUIRES(mutex_) {
                return stopping_ || (runsOn_ == 0 && (taken_ || !removals_.empty())) ||
                       !dead_.empty();
            });
            if (stopping_) {
                // What is in dead_ and ready_ is left for Stop(), which collects both after the
                // join.
                break;
            }
            spent = std::move(dead_);
            dead_.clear();
            died = std::exchange(deathSeen_, false);
        }
        for (auto& sandbox : takeSpent(died)) {
            spent.push_back(std::move(sandbox));
        }
        auto failed = advance(starting);
        died = died || !failed.empty();
        for (auto& sandbox : failed) {
            spent.push_back(std::move(sandbox));
        }

        // The engine is asked only after a death or a failed start, so ordinary passes cost no
        // call to it.
        if (died && !engineDown && !EngineAnswers()) {
            LOG_INFO("Container engine unavailable: warm sandboxes are dropped until it answers");
            engineDown = true;
            nextProbe = Clock::now() + kEngineProbePause;
            utils::MutexLock lock(mutex_);
            for (auto& [language, sandboxes] : ready_) {
                for (auto& sandbox : sandboxes) {
                    spent.push_back(std::move(sandbox));
                }
                sandboxes.clear();
            }
        }
        if (engineDown) {
            for (auto& entry : starting) {
                spent.push_back(std::move(entry.sandbox));
            }
            starting.clear();
        }
        const bool hold = holding(heldSince);
        for (auto& sandbox : spent) {
            // Everything spent goes through heldBack, so sandboxes put off in earlier passes are
            // removed in the same engine call as the new ones.
            heldBack.push_back(std::move(sandbox));
        }
        if (!hold) {
            heldSince.reset();
            for (auto& name : dispose(std::move(heldBack))) {
                unremoved_.push_back(std::move(name));
            }
            heldBack.clear();
        }
        // During an outage the finished runs' containers stay queued in removals_.
        if (!hold && !engineDown) {
            removeSome(unremoved_);
        }
        if (engineDown && Clock::now() >= nextProbe) {
            if (EngineAnswers()) {
                LOG_INFO("Container engine answers again: warm sandboxes are started");
                engineDown = false;
                // Languages that failed during the outage may start at once. Their delays in
                // retryDelay_ remain, so another failure goes on from the longer pause.
                retryAt_.clear();
                if (RemoveContainers(unremoved_)) {
                    unremoved_.clear();
                }
            } else {
                nextProbe = Clock::now() + kEngineProbePause;
            }
        }
        if (!engineDown && !hold) {
            {
                utils::MutexLock lock(mutex_);
                // Cleared before startMissing() counts what is there: a Take() from here on sets
                // it again and gets a prompt pass, where clearing it afterwards could wipe out
                // that signal.
                taken_ = false;
            }
            startMissing(starting);
        }
    }
    std::vector<std::unique_ptr<WarmSandbox>> rest = std::move(heldBack);
    for (auto& entry : starting) {
        rest.push_back(std::move(entry.sandbox));
    }
    (void)dispose(std::move(rest));
    std::deque<std::pair<std::string, std::string>> removals;
    {
        utils::MutexLock lock(mutex_);
        // The queue is complete here, as RemoveLater() adds nothing once stopping_ is set.
        removals = std::move(removals_);
        removals_.clear();
    }
    for (const auto& [name, parent] : removals) {
        // Joined with the names left from failed removals for one last engine call; the parents
        // are released after it, when their containers should be gone.
        unremoved_.push_back(name);
    }
    (void)RemoveContainers(unremoved_);
    for (const auto& [name, parent] : removals) {
        settings_.meter.Release(parent);
    }
}

}  // namespace tavrel::sandbox
