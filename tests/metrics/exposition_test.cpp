/*
 * Records events in a ServiceMetrics, renders it with a set of Gauges through WriteExposition and
 * reads the text back with ParseExposition, so that checks are made on series and values, not on
 * raw text. The rendering tests stop at once if the parser reports errors. The parser is in turn
 * fed broken input, because one that accepted anything would prove nothing. The last test reads
 * the counters directly after updates from several threads.
 */
#include "metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "exposition_parser.hpp"

namespace tavrel::metrics {
namespace {

TEST(Exposition, ParsesAndCarriesEveryCountAndGauge) {
    ServiceMetrics metrics({"python", "java"});
    metrics.Accepted();
    metrics.Accepted();
    metrics.Refused(SubmitRefusal::kClientLimit);
    // The last two arguments are the run time and the queue wait in seconds: the two calls add up
    // to 0.4 + 3.0 = 3.4 and 0.0 + 7.5 = 7.5.
    metrics.Finished("completed", "python", 0.4, 0.0);
    metrics.Finished("failed", "ruby", 3.0, 7.5);  // a language of no row counts as "other"
    metrics.EngineError();
    // Filled by position and with six different numbers, so two gauges swapped in the output would
    // show up as wrong values.
    const Gauges gauges{4, 1, 2, 3, 5, 6};
    const auto parsed = testing::ParseExposition(WriteExposition(metrics, gauges));
    ASSERT_TRUE(parsed.errors.empty()) << parsed.errors.front();

    // Buckets are cumulative: the 0.4 s run counts from le="0.5" on and the 3.0 s run joins at
    // le="5", so le="2" still reads 1. Label pairs that never occurred, such as failed with java,
    // must be written as 0 and not left out.
    const std::pair<std::string, double> expected[] = {
        {"tavrel_submissions_accepted_total", 2},
        {R"(tavrel_submissions_refused_total{reason="client_limit"})", 1},
        {R"(tavrel_submissions_refused_total{reason="unauthorized"})", 0},
        {R"(tavrel_submissions_finished_total{status="completed",language="python"})", 1},
        {R"(tavrel_submissions_finished_total{status="failed",language="other"})", 1},
        {R"(tavrel_submissions_finished_total{status="failed",language="java"})", 0},
        {"tavrel_queue_depth", 4},
        {"tavrel_waiting_submitters", 1},
        {"tavrel_runs_running", 2},
        {"tavrel_workers_busy", 3},
        {"tavrel_workers_idle", 5},
        {"tavrel_terminals_open", 6},
        {R"(tavrel_run_duration_seconds_bucket{le="0.5"})", 1},
        {R"(tavrel_run_duration_seconds_bucket{le="2"})", 1},
        {R"(tavrel_run_duration_seconds_bucket{le="5"})", 2},
        {"tavrel_run_duration_seconds_count", 2},
        {"tavrel_run_duration_seconds_sum", 3.4},
        {R"(tavrel_queue_wait_seconds_bucket{le="0.01"})", 1},
        {R"(tavrel_queue_wait_seconds_bucket{le="10"})", 2},
        {"tavrel_queue_wait_seconds_sum", 7.5},
        {"tavrel_engine_errors_total", 1},
    };
    for (const auto& [series, value] : expected) {
        SCOPED_TRACE(series);
        // Stops the test on a missing series, since the next line dereferences the optional.
        ASSERT_TRUE(parsed.Value(series).has_value());
        EXPECT_DOUBLE_EQ(*parsed.Value(series), value);
    }
    EXPECT_EQ(parsed.types.at("tavrel_run_duration_seconds"), "histogram");
    EXPECT_EQ(parsed.types.at("tavrel_submissions_accepted_total"), "counter");
    EXPECT_EQ(parsed.types.at("tavrel_workers_idle"), "gauge");
}

TEST(Exposition, QueueDepthIsLeftOutWhenTheStoreCannotBeAsked) {
    ServiceMetrics metrics({"python"});
    const auto parsed = testing::ParseExposition(WriteExposition(metrics, Gauges{}));
    ASSERT_TRUE(parsed.errors.empty()) << parsed.errors.front();
    EXPECT_FALSE(parsed.Value("tavrel_queue_depth").has_value());
    // An empty optional does not equal 0.0, so this also proves the series is written, unlike the
    // depth.
    EXPECT_EQ(parsed.Value("tavrel_waiting_submitters"), 0.0);
}

// Instances sharing a database: counters and histograms stay each instance's and say so, and
// the queue depth, the same on every instance, is labelled as the whole service's.
TEST(Exposition, SaysWhichFiguresAreThisInstancesAndWhichTheServices) {
    ServiceMetrics metrics({"python"});
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "with a database" : "in memory");
        Gauges gauges;
        gauges.queueDepth = 7;
        gauges.queueShared = shared;
        const auto parsed = testing::ParseExposition(WriteExposition(metrics, gauges));
        ASSERT_TRUE(parsed.errors.empty()) << parsed.errors.front();
        std::size_t counted = 0;
        for (const auto& [family, type] : parsed.types) {
            SCOPED_TRACE(family);
            ASSERT_TRUE(parsed.helps.count(family));
            const std::string& help = parsed.helps.at(family);
            if (type == "counter" || type == "histogram") {
                ++counted;
                EXPECT_TRUE(help.ends_with(" (per instance: sum over instances for the service)."))
                    << help;
            } else if (family != "tavrel_queue_depth") {
                EXPECT_NE(help.find("this instance"), std::string::npos) << help;
            }
        }
        // Three submission counters, the engine errors and two histograms. Without this total the
        // loop would also pass if no such family were written; a new counter or histogram must
        // raise it.
        EXPECT_EQ(counted, 6u);
        // Exactly one of the two series may appear: with a shared queue the labelled one holds 7
        // and the plain one is absent, otherwise the reverse.
        EXPECT_EQ(parsed.Value(R"(tavrel_queue_depth{scope="service"})"),
                  shared ? std::optional<double>(7) : std::nullopt);
        EXPECT_EQ(parsed.Value("tavrel_queue_depth"),
                  shared ? std::nullopt : std::optional<double>(7));
        EXPECT_EQ(parsed.helps.at("tavrel_queue_depth").find("whole service") != std::string::npos,
                  shared);
    }
}

TEST(Exposition, ParserRefusesWhatIsNotTheFormat) {
    // In the last text each line is well formed on its own; the error is that the cumulative
    // buckets fall from 2 to 1.
    const std::string broken[] = {
        "tavrel_x 1\n",                     // no TYPE
        "# TYPE a counter\na{le=\"1} 1\n",  // unterminated label value
        "# TYPE a counter\na one\n",        // not a number
        "# TYPE a counter\na 1",            // no final line feed
        "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n",
    };
    for (const auto& text : broken) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(testing::ParseExposition(text).errors.empty());
    }
}

TEST(ServiceMetrics, CountsFromManyThreadsWithoutLoss) {
    ServiceMetrics metrics({"python"});
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                metrics.Accepted();
                metrics.Finished("completed", "python", 0.1, 0.1);
            }
        });
    }
    // Joining first makes the totals final: 8 threads of 1000 rounds give 8000.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(metrics.AcceptedCount(), 8000u);
    EXPECT_EQ(metrics.FinishedCount(0, 0), 8000u);
    EXPECT_EQ(metrics.RunDuration().count, 8000u);
}

}  // namespace
}  // namespace tavrel::metrics
