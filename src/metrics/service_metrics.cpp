#include "metrics/service_metrics.hpp"

#include <algorithm>
#include <cmath>

namespace tavrel::metrics {
namespace {

// Runs: a hello world takes about half a second in its container, the time limits are 90 s and
// 100 s. Queue waits: none on an idle service, minutes behind a long queue.
const std::vector<double> kRunBounds{0.25, 0.5, 1, 2, 5, 10, 30, 60, 120};
const std::vector<double> kWaitBounds{0.01, 0.1, 0.5, 1, 5, 10, 30, 60, 300};

}  // namespace

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {}

void Histogram::Observe(double seconds) {
    if (!(seconds >= 0)) {
        seconds = 0;  // a clock stepped back, or no time at all
    }
    const auto bucket = static_cast<std::size_t>(
        std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin());
    buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
    sumMicros_.fetch_add(static_cast<std::uint64_t>(std::llround(std::min(seconds, 1e12) * 1e6)),
                         std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
    Snapshot snapshot{bounds_, {}, 0, 0};
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
        snapshot.count += buckets_[i].load(std::memory_order_relaxed);
        snapshot.cumulative.push_back(snapshot.count);
    }
    snapshot.sum = static_cast<double>(sumMicros_.load(std::memory_order_relaxed)) / 1e6;
    return snapshot;
}

ServiceMetrics::ServiceMetrics(std::vector<std::string> languages)
    : labels_(std::move(languages)), runDuration_(kRunBounds), queueWait_(kWaitBounds) {
    labels_.emplace_back("other");
    finished_ = std::make_unique<Counter[]>(kFinalStatuses.size() * labels_.size());
}

void ServiceMetrics::Finished(std::string_view status, std::string_view languageKey,
                              double runSeconds, double queueWaitSeconds) {
    const std::size_t statusIndex = status == kFinalStatuses[0] ? 0 : 1;
    const auto known = std::find(labels_.begin(), labels_.end() - 1, languageKey);
    const auto language = static_cast<std::size_t>(known - labels_.begin());
    finished_[statusIndex * labels_.size() + language].Add();
    runDuration_.Observe(runSeconds);
    queueWait_.Observe(queueWaitSeconds);
}

}  // namespace tavrel::metrics
