#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "metrics/service_metrics.hpp"

namespace tavrel::metrics {

// What is read at the moment of a scrape rather than counted.
struct Gauges {
    std::optional<std::uint64_t> queueDepth;  // empty when the store cannot be asked
    std::uint64_t waitingSubmitters = 0;
    std::uint64_t runningRuns = 0;
    std::uint64_t busyWorkers = 0;
    std::uint64_t idleWorkers = 0;
    std::uint64_t openTerminals = 0;
    // The queue depth is the whole service's (instances sharing a database), the same on every
    // instance; every other gauge is this instance's.
    bool queueShared = false;
};

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// The Prometheus text exposition format (version 0.0.4) of the counts and gauges. Counters and
// histograms are this instance's (each HELP says so), to be summed over instances; a gauge that
// is the whole service's carries the label scope="service", since summing it would count it once
// per instance.
std::string WriteExposition(const ServiceMetrics& metrics, const Gauges& gauges);

}  // namespace tavrel::metrics
