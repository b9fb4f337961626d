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
};

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// The Prometheus text exposition format (version 0.0.4) of the counts and gauges.
std::string WriteExposition(const ServiceMetrics& metrics, const Gauges& gauges);

}  // namespace tavrel::metrics
