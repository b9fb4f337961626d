#include "engine/case_run.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "engine/duration_text.hpp"
#include "sandbox/process.hpp"
#include "utils/base64.hpp"
#include "utils/logger.hpp"

namespace tavrel::engine {
using sandbox::StartedStep;
using store::Submission;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A line of the driver is a control line or base64 of at most 76 characters; anything longer is
// not the driver's.
constexpr std::size_t kLongestLine = 4096;
// How long the driver may take to exit once its last case is done.
constexpr auto kExitGrace = 2s;
// A case still running this long after its own bound was not stopped by the driver.
constexpr auto kCaseGrace = 2s;

// What is kept of the client's standard error (the engine's warnings), for the log.
constexpr std::size_t kClientWordsKept = 1024;

// The lines of the driver's standard output, each read within a deadline; the client's standard
// error (`errorFd`, -1 for none) is read on the way, so that it never fills, and kept for the
// log, its first kClientWordsKept bytes.
class LineReader {
  public:
    LineReader(int fd, int errorFd) : fd_(fd), errorFd_(errorFd) {}

    const std::string& ClientWords() const { return clientWords_; }

    // The next line without its line feed; an error ("timed out", "ended", or the system's
    // words) when none comes by `deadline`.
    Result<std::string> Next(Clock::time_point deadline) {
        while (true) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            if (buffer_.size() > kLongestLine) {
                return Error{"a line too long"};
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) {
                return Error{"timed out"};
            }
            pollfd polled[2] = {{fd_, POLLIN, 0}, {errorFd_, POLLIN, 0}};
            const int ready =
                ::poll(polled, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
            if (ready < 0 && errno != EINTR) {
                return Error{sandbox::SystemErrorText(errno)};
            }
            if (ready <= 0) {
                continue;
            }
            if (polled[1].revents != 0) {
                readClientWords();
            }
            if (polled[0].revents == 0) {
                continue;
            }
            char area[4096];
            const ssize_t n = ::read(fd_, area, sizeof area);
            if (n == 0) {
                return Error{"ended"};
            }
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                return Error{sandbox::SystemErrorText(errno)};
            }
            buffer_.append(area, static_cast<std::size_t>(n));
        }
    }

  private:
    void readClientWords() {
        char area[4096];
        const ssize_t n = ::read(errorFd_, area, sizeof area);
        if (n > 0) {
            clientWords_.append(area, std::min(static_cast<std::size_t>(n),
                                               kClientWordsKept - clientWords_.size()));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            errorFd_ = -1;  // at its end: no longer polled
        }
    }

    const int fd_;
    int errorFd_;
    std::string buffer_;
    std::string clientWords_;
};

std::optional<int> numberAfter(std::string_view line, std::string_view prefix) {
    if (!line.starts_with(prefix)) {
        return std::nullopt;
    }
    line.remove_prefix(prefix.size());
    int value = 0;
    const auto res = std::from_chars(line.data(), line.data() + line.size(), value);
    if (res.ec != std::errc() || res.ptr != line.data() + line.size()) {
        return std::nullopt;
    }
    return value;
}

// The words of a control line: ".end 3 0" gives {3, 0}.
std::optional<std::pair<int, int>> endLine(std::string_view line) {
    const std::string prefix = std::string(sandbox::kCaseEnd) + " ";
    if (!line.starts_with(prefix)) {
        return std::nullopt;
    }
    line.remove_prefix(prefix.size());
    const auto space = line.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    const auto index = numberAfter(line.substr(0, space), "");
    const auto status = numberAfter(line.substr(space + 1), "");
    if (!index || !status) {
        return std::nullopt;
    }
    return std::pair{*index, *status};
}

std::string readyLine(std::size_t number) {
    return std::string(sandbox::kCaseReady) + " " + std::to_string(number);
}

// The status of a case that ended with `status` (as the shell reports it) after `elapsed`.
std::string_view statusOf(int status, Clock::duration elapsed, config::Duration limit,
                          bool outOfMemory, bool outputCut, const models::TestCase& testCase,
                          std::string_view output) {
    constexpr int kKilled = 128 + SIGKILL;
    if (status == kKilled && outOfMemory) {
        return models::kCaseMemoryLimit;
    }
    if (status == kKilled && elapsed >= limit) {
        return models::kCaseTimedOut;
    }
    if (status != 0 || outputCut) {
        return models::kCaseError;
    }
    if (!testCase.ExpectedOutput) {
        return models::kCaseCompleted;
    }
    return models::OutputsMatch(output, *testCase.ExpectedOutput) ? models::kCasePassed
                                                                  : models::kCaseFailed;
}

double secondsOf(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// One run of the cases: the driver's lines and what has been learnt so far.
class CaseRun {
  public:
    CaseRun(sandbox::Sandbox& sandbox, StartedStep& step, Submission& submission,
            ExecutionHost& host, const std::vector<models::TestCase>& cases,
            const config::RunBounds& bounds)
        : sandbox_(sandbox),
          step_(step),
          host_(host),
          cases_(cases),
          bounds_(bounds),
          id_(submission.Read([](const models::CodeSubmission& s) { return s.ID; })),
          lines_(step.out.get(), step.err.get()),
          deadline_(sandbox::DeadlineAfter(CaseRunBound(cases.size(), bounds.Time))) {}

    // Runs every case; the error says why the run stopped before the last one ended.
    Result<void> RunAll() {
        for (std::size_t i = 0; i < cases_.size(); ++i) {
            if (auto ran = runOne(i); !ran) {
                return ran;
            }
        }
        return {};
    }

    std::vector<models::TestResult>& Results() { return results_; }
    const std::string& ClientWords() const { return lines_.ClientWords(); }

  private:
    Result<void> runOne(std::size_t index) {
        const std::size_t number = index + 1;
        auto ready = lines_.Next(deadline_);
        if (!ready) {
            return Error{"the sandbox did not get ready for case " + std::to_string(number) + ": " +
                         ready.error().message};
        }
        if (ready.value() != readyLine(number)) {
            return Error{"the sandbox said " + ready.value().substr(0, 200) + " before case " +
                         std::to_string(number)};
        }
        // The driver has killed every process of the sandbox: nothing writes the workspace.
        if (auto restored = sandbox_.RestoreWorkspace(); !restored) {
            return Error{"the workspace could not be restored for case " + std::to_string(number) +
                         ": " + restored.error().message};
        }
        const sandbox::ResourceUse start = sandbox_.StartCase();
        const auto killsBefore = sandbox_.OomKills();
        const auto began = Clock::now();
        if (auto written = sandbox::WriteWithoutSignal(step_.in.get(), "go\n"); !written) {
            return Error{"case " + std::to_string(number) +
                         " could not start: " + written.error().message};
        }
        const auto caseDeadline =
            std::min(deadline_, sandbox::DeadlineAfter(bounds_.Time + kCaseGrace));
        auto end = lines_.Next(caseDeadline);
        const auto elapsed = Clock::now() - began;
        if (!end) {
            const bool late = end.error().message == "timed out";
            record(index, late ? models::kCaseTimedOut : models::kCaseError, std::nullopt, elapsed,
                   sandbox_.CaseUse(start), "");
            return Error{"case " + std::to_string(number) + " did not end: " + end.error().message};
        }
        const auto ended = endLine(end.value());
        if (!ended || ended->first != static_cast<int>(number)) {
            record(index, models::kCaseError, std::nullopt, elapsed, sandbox_.CaseUse(start), "");
            return Error{"the sandbox said " + end.value().substr(0, 200) + " for case " +
                         std::to_string(number)};
        }
        const sandbox::ResourceUse use = sandbox_.CaseUse(start);
        const auto killsAfter = sandbox_.OomKills();
        const bool outOfMemory = killsBefore && killsAfter && *killsAfter > *killsBefore;
        // The driver keeps one byte past the bound, so that the bound's mark can be told.
        const auto limit = static_cast<std::size_t>(bounds_.OutputBytes);
        const std::size_t longestEncoding = (limit + 1 + 2) / 3 * 4;
        std::string encoded;
        while (true) {
            if (encoded.size() > longestEncoding) {
                record(index, models::kCaseError, ended->second, elapsed, use, "");
                return Error{"the output of case " + std::to_string(number) +
                             " was longer than its bound"};
            }
            auto line = lines_.Next(deadline_);
            if (!line) {
                record(index, models::kCaseError, ended->second, elapsed, use, "");
                return Error{"the output of case " + std::to_string(number) +
                             " was cut short: " + line.error().message};
            }
            if (line.value() == sandbox::kCaseDone) {
                break;
            }
            encoded += line.value();  // lines of whole groups: joined, one base64 text
        }
        auto output = utils::Base64Decode(encoded);
        if (!output) {
            record(index, models::kCaseError, ended->second, elapsed, use, "");
            return Error{"the output of case " + std::to_string(number) + " was not readable"};
        }
        const bool cut = output->size() > limit;
        if (cut) {
            output->resize(limit);
        }
        const std::string_view status = statusOf(ended->second, elapsed, bounds_.Time, outOfMemory,
                                                 cut, cases_[index], *output);
        // Compared whole, kept within what is left of the bound of all outputs together.
        const bool overTotal = output->size() > budget_;
        output->resize(std::min(output->size(), budget_));
        budget_ -= output->size();
        if (overTotal) {
            *output += kCasesOutputCut;
        }
        if (status == models::kCaseTimedOut) {
            *output += "\nExecution timed out after " + DurationText(bounds_.Time);
        } else if (status == models::kCaseMemoryLimit) {
            *output += "\nMemory limit exceeded";
        } else if (cut) {
            *output += "\nOutput limit exceeded";
        }
        std::optional<std::int64_t> exitCode;
        if (status != models::kCaseTimedOut) {
            exitCode = ended->second;
        }
        record(index, status, exitCode, elapsed, use, std::move(*output));
        return {};
    }

    void record(std::size_t index, std::string_view status, std::optional<std::int64_t> exitCode,
                Clock::duration elapsed, const sandbox::ResourceUse& use, std::string output) {
        models::TestResult result{std::string(status), exitCode,      secondsOf(elapsed),
                                  use.cpuSeconds,      use.peakBytes, std::move(output)};
        LOG_INFO("Test case {} of submission {}: {} in {:.3f} s", index + 1, id_, result.Status,
                 result.ExecutionTime);
        // In pieces of at most a run's read, as a run's output reaches its terminals.
        constexpr std::size_t kPiece = 1024;
        for (std::size_t at = 0; at < result.Output.size(); at += kPiece) {
            host_.sendToTerminals(
                id_, models::NewOutputMessage(result.Output.substr(at, kPiece), false));
        }
        host_.sendToTerminals(
            id_, models::NewCaseMessage(static_cast<std::int64_t>(index), result.Status));
        results_.push_back(std::move(result));
    }

    sandbox::Sandbox& sandbox_;
    StartedStep& step_;
    ExecutionHost& host_;
    const std::vector<models::TestCase>& cases_;
    const config::RunBounds& bounds_;
    const std::string id_;
    LineReader lines_;
    const Clock::time_point deadline_;
    // Bytes of output the cases after this one may still keep in the record.
    std::size_t budget_ = static_cast<std::size_t>(std::max<std::int64_t>(bounds_.OutputBytes, 0));
    std::vector<models::TestResult> results_;
};

// Waits up to kExitGrace for the client to end; true when it did.
bool endsInTime(sandbox::ChildProcess& client) {
    const auto deadline = Clock::now() + kExitGrace;
    while (!client.Ended()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace

sandbox::CasePlan PlanOf(const std::vector<models::TestCase>& cases,
                         const config::RunBounds& bounds) {
    sandbox::CasePlan plan;
    plan.inputs.reserve(cases.size());
    for (const auto& c : cases) {
        plan.inputs.push_back(c.Input.empty() ? std::string() : c.Input + "\n");
    }
    plan.timeLimit = bounds.Time;
    plan.outputLimit = static_cast<std::size_t>(std::max<std::int64_t>(bounds.OutputBytes, 0));
    return plan;
}

config::Duration CaseRunBound(std::size_t cases, config::Duration caseTime) {
    // Far past any bound a row or a request may set, and far from overflowing below.
    constexpr config::Duration kLongest = std::chrono::hours(24);
    if (caseTime >= kLongest || cases > 1'000'000) {
        return config::Duration::max();
    }
    return (caseTime + kCaseAllowance) * static_cast<std::int64_t>(cases) + kCaseStartAllowance;
}

Aftercare RunTestCases(sandbox::Sandbox& sandbox, StartedStep step, Submission& submission,
                       ExecutionHost& host, const std::vector<models::TestCase>& cases,
                       const config::RunBounds& bounds) {
    CaseRun run(sandbox, step, submission, host, cases, bounds);
    const Result<void> ran = run.RunAll();
    std::vector<models::TestResult> results = std::move(run.Results());
    if (!run.ClientWords().empty()) {
        LOG_INFO("The engine's client of test cases of submission {} said: {}",
                 submission.Read([](const models::CodeSubmission& s) { return s.ID; }),
                 run.ClientWords());
    }
    bool stopped = false;
    if (ran) {
        step.in.reset();  // the driver has no case left; it ends at its next read
        stopped = !endsInTime(*step.client);
    } else {
        const std::string id =
            submission.Read([](const models::CodeSubmission& s) { return s.ID; });
        LOG_INFO("Test cases of submission {} stopped: {}", id, ran.error().message);
        stopped = true;
    }
    if (stopped) {
        (void)step.client->Kill();
        (void)sandbox.Stop(step.containerName);
    }
    (void)step.client->Wait();
    while (results.size() < cases.size()) {
        results.push_back({std::string(models::kCaseError), std::nullopt, 0.0, std::nullopt,
                           std::nullopt, "Not run"});
    }

    std::string output;
    bool allWell = true;
    double cpu = 0.0;
    bool cpuKnown = false;
    std::optional<std::int64_t> peak;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto& r = results[i];
        output += "case " + std::to_string(i + 1) + ": " + r.Status + "\n";
        allWell =
            allWell && (r.Status == models::kCasePassed || r.Status == models::kCaseCompleted);
        if (r.CPUTime) {
            cpu += *r.CPUTime;
            cpuKnown = true;
        }
        if (r.PeakMemory) {
            peak = std::max(peak.value_or(0), *r.PeakMemory);
        }
    }
    if (!ran) {
        output += "The test run stopped: " + ran.error().message + "\n";
    }
    submission.Update([&](models::CodeSubmission& s) { s.TestResults = std::move(results); });
    submission.SetResult(allWell ? models::kStatusCompleted : models::kStatusFailed,
                         std::move(output),
                         {std::nullopt, cpuKnown ? std::optional(cpu) : std::nullopt, peak});
    return sandbox.Leftovers(!stopped);
}

}  // namespace tavrel::engine
