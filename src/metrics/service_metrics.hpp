#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::metrics {

// A monotonic count, added to from any thread without a lock.
class Counter {
  public:
    void Add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::uint64_t> value_{0};
};

// Durations counted in fixed buckets, observed from any thread without a lock.
class Histogram {
  public:
    // `bounds`: the buckets' upper bounds in seconds, ascending; a last bucket (+Inf) follows.
    explicit Histogram(std::vector<double> bounds);

    void Observe(double seconds);

    struct Snapshot {
        std::vector<double> bounds;
        std::vector<std::uint64_t> cumulative;  // per bound, then +Inf (equal to count)
        std::uint64_t count = 0;
        double sum = 0;  // seconds, to the microsecond
    };
    // The buckets are read one by one, so a snapshot taken during an observation may lack it in
    // the sum; the counts themselves always agree with each other.
    Snapshot Read() const;

  private:
    const std::vector<double> bounds_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // bounds_.size() + 1, not cumulative
    std::atomic<std::uint64_t> sumMicros_{0};
};

// Why a submission was refused, as the refused-submissions counter labels it. Not Error::Refusal:
// that is what a failed store call carries (and this folder uses nothing), while these labels also
// count refusals made before any store call (a missing token, a malformed request); the submit
// handler maps one onto the other.
enum class SubmitRefusal : std::size_t {
    kUnauthorized,
    kInvalidRequest,
    kClientLimit,
    kBusy,
    kDatabaseUnavailable,
    kDatabaseBusy,  // too many store calls already waiting for a thread
};
inline constexpr std::array<std::string_view, 6> kSubmitRefusalNames{
    "unauthorized", "invalid_request",      "client_limit",
    "busy",         "database_unavailable", "database_busy"};

// The counts of one instance: what happened to submissions here and to the runs of its workers.
// Every label takes a value from a fixed set, so the number of series never grows with what
// clients send.
class ServiceMetrics {
  public:
    // `languages`: the language keys with a label of their own; any other is counted as "other".
    explicit ServiceMetrics(std::vector<std::string> languages);

    void Accepted() { accepted_.Add(); }
    void Refused(SubmitRefusal reason) { refused_[static_cast<std::size_t>(reason)].Add(); }
    // A run of this instance's workers reached its final status ("completed"; any other counts
    // as "failed"), after `runSeconds` running and `queueWaitSeconds` queued.
    void Finished(std::string_view status, std::string_view languageKey, double runSeconds,
                  double queueWaitSeconds);
    // A run ended by a failure of the container engine or its client.
    void EngineError() { engineErrors_.Add(); }

    static constexpr std::array<std::string_view, 2> kFinalStatuses{"completed", "failed"};
    // The language labels: the keys given, then "other".
    const std::vector<std::string>& LanguageLabels() const { return labels_; }

    std::uint64_t AcceptedCount() const { return accepted_.Value(); }
    std::uint64_t RefusedCount(SubmitRefusal reason) const {
        return refused_[static_cast<std::size_t>(reason)].Value();
    }
    std::uint64_t FinishedCount(std::size_t status, std::size_t language) const {
        return finished_[status * labels_.size() + language].Value();
    }
    std::uint64_t EngineErrorCount() const { return engineErrors_.Value(); }
    Histogram::Snapshot RunDuration() const { return runDuration_.Read(); }
    Histogram::Snapshot QueueWait() const { return queueWait_.Read(); }

  private:
    std::vector<std::string> labels_;
    Counter accepted_;
    std::array<Counter, kSubmitRefusalNames.size()> refused_;
    std::unique_ptr<Counter[]> finished_;  // by status, then language label
    Counter engineErrors_;
    Histogram runDuration_;
    Histogram queueWait_;
};

}  // namespace tavrel::metrics
