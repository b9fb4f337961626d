/*
 * Renders one instance's counters, histograms and gauges as a single block of Prometheus text.
 * WriteExposition appends to one string, family after family: a HELP and TYPE pair first, then the
 * samples of that family, which scrapers expect to find together. The small helpers write those
 * pieces and keep no state of their own. Values are loaded one at a time while other threads go on
 * counting, so a run that ends during a scrape may show in one family and not yet in another.
 */
#include "metrics/exposition.hpp"

#include <charconv>

namespace tavrel::metrics {
namespace {

// Must be called once per metric name, before its samples. The help text goes out unescaped, so it
// may hold no line break or backslash.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Shortest text that reads back as the same double (Go and Prometheus clients write the same).
std::string number(double value) {
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so the conversion always fits.
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// Labels are written as given, so the caller does the quoting and escaping. With the labels
// scope="service" and the value 3, the line reads tavrel_queue_depth{scope="service"} 3; empty
// labels leave the braces out.
void sample(std::string& out, std::string_view name, std::string_view labels,
            std::string_view value) {
    out.append(name);
    if (!labels.empty()) {
        out.append("{").append(labels).append("}");
    }
    out.append(" ").append(value).append("\n");
}

void single(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            std::uint64_t value) {
    header(out, name, type, help);
    sample(out, name, "", std::to_string(value));
}

// Buckets are cumulative: each le line counts the observations at or below its bound. With bounds
// 0.25 and 0.5, runs of 0.3 and 0.4 seconds give 0 for the first, 2 for the second and 2 for +Inf.
void histogram(std::string& out, std::string_view name, std::string_view help,
               const Histogram::Snapshot& snapshot) {
    header(out, name, "histogram", help);
    const std::string bucket = std::string(name) + "_bucket";
    for (std::size_t i = 0; i < snapshot.bounds.size(); ++i) {
        sample(out, bucket, "le=\"" + number(snapshot.bounds[i]) + "\"",
               std::to_string(snapshot.cumulative[i]));
    }
    // Written from the same count as the _count line below, because the format requires the two to
    // be equal.
    sample(out, bucket, "le=\"+Inf\"", std::to_string(snapshot.count));
    sample(out, std::string(name) + "_sum", "", number(snapshot.sum));
    sample(out, std::string(name) + "_count", "", std::to_string(snapshot.count));
}

}  // namespace

std::string WriteExposition(const ServiceMetrics& metrics, const Gauges& gauges) {
    std::string out;
    out.reserve(8192);
    single(out, "tavrel_submissions_accepted_total", "counter",
           "Submissions accepted onto the queue by this instance (per instance: sum over instances "
           "for the service).",
           metrics.AcceptedCount());

    header(out, "tavrel_submissions_refused_total", "counter",
           "Submissions refused by this instance, by reason (per instance: sum over instances for "
           "the service).");
    // The index serves both as name and as enum value, so kSubmitRefusalNames must keep the order
    // of SubmitRefusal. Reasons with a zero count are written too, which lets a rate be computed
    // from the first refusal on.
    for (std::size_t i = 0; i < kSubmitRefusalNames.size(); ++i) {
        sample(out, "tavrel_submissions_refused_total",
               "reason=\"" + std::string(kSubmitRefusalNames[i]) + "\"",
               std::to_string(metrics.RefusedCount(static_cast<SubmitRefusal>(i))));
    }

    header(out, "tavrel_submissions_finished_total", "counter",
           "Runs of this instance's workers that reached their final status, by status and "
           "language (per instance: sum over instances for the service).");
    // Includes the closing "other" label, so three known languages give 2 x 4 = 8 series. The keys
    // go between quotes unescaped.
    const auto& languages = metrics.LanguageLabels();
    for (std::size_t s = 0; s < ServiceMetrics::kFinalStatuses.size(); ++s) {
        for (std::size_t l = 0; l < languages.size(); ++l) {
            sample(out, "tavrel_submissions_finished_total",
                   "status=\"" + std::string(ServiceMetrics::kFinalStatuses[s]) + "\",language=\"" +
                       languages[l] + "\"",
                   std::to_string(metrics.FinishedCount(s, l)));
        }
    }

    // With no depth known, the family is left out altogether, since a 0 would read as an empty
    // queue.
    if (gauges.queueDepth && gauges.queueShared) {
        header(out, "tavrel_queue_depth", "gauge",
               "Submissions on the whole service's queue, waiting for a worker (every instance "
               "sharing the database reports the same value).");
        sample(out, "tavrel_queue_depth", "scope=\"service\"", std::to_string(*gauges.queueDepth));
    } else if (gauges.queueDepth) {
        single(out, "tavrel_queue_depth", "gauge",
               "Submissions on the queue, waiting for a worker.", *gauges.queueDepth);
    }
    single(out, "tavrel_waiting_submitters", "gauge",
           "Submitters on this instance waiting for room in the queue.", gauges.waitingSubmitters);
    single(out, "tavrel_runs_running", "gauge", "Runs in progress on this instance's workers.",
           gauges.runningRuns);
    single(out, "tavrel_workers_busy", "gauge",
           "Workers of this instance with a submission, running it or in the pause after it.",
           gauges.busyWorkers);
    single(out, "tavrel_workers_idle", "gauge",
           "Workers of this instance waiting for a submission.", gauges.idleWorkers);
    single(out, "tavrel_terminals_open", "gauge", "Terminal connections open on this instance.",
           gauges.openTerminals);
    histogram(out, "tavrel_run_duration_seconds",
              "Time from the start of a run on this instance's workers to its final status (per "
              "instance: sum over instances for the service).",
              metrics.RunDuration());
    histogram(out, "tavrel_queue_wait_seconds",
              "Time a submission waited between being queued and being taken by a worker of this "
              "instance (per instance: sum over instances for the service).",
              metrics.QueueWait());
    single(out, "tavrel_engine_errors_total", "counter",
           "Runs of this instance's workers ended by a failure of the container engine or of its "
           "client (per instance: sum over instances for the service).",
           metrics.EngineErrorCount());
    return out;
}

}  // namespace tavrel::metrics
