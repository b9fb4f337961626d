/*
 * Runs one worker over two submissions, the first of which throws, and checks what becomes of
 * both. The in-memory store takes the submissions, the pool passes them to a stub runner, and the
 * recording host keeps the messages meant for terminals. The pool is handed the store and the
 * host, so both are declared before it; the pushes, the failed record and the log are read after
 * the pool has stopped.
 */
#include "engine/worker_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "models/json_writer.hpp"
#include "recording_host.hpp"
#include "store/memory_store.hpp"

namespace tavrel::engine {
using store::Submission;
namespace {

using namespace std::chrono_literals;

// Whatever fails inside a run, the submission reaches a final status and its terminals hear the
// final pushes; the worker goes on.
TEST(WorkerPool, ARunThatThrowsEndsFailedWithItsFinalPushes) {
    tavrel::testing::LogCapture log;
    config::Config config;
    // With a single worker, the second submission can complete only if the worker that met the
    // exception carries on.
    config.Executor.ConcurrentExecutions = 1;
    config.Executor.QueueCapacity = 10;
    store::MemoryStore store(config.Executor);
    testing::RecordingHost host;
    WorkerPool workers(
        config, store, host,
        [](const config::Config&, Submission& submission, ExecutionHost&) -> Aftercare {
            // The ID picks the outcome. The stub sets no CompletedAt on either path, so the time
            // checked below has to come from outside it.
            if (submission.Read([](const models::CodeSubmission& s) { return s.ID; }) == "throws") {
                throw std::runtime_error("boom");
            }
            submission.Update([](models::CodeSubmission& s) { s.Status = "completed"; });
            return {};
        },
        10ms);
    workers.Start();
    auto throwing = std::make_shared<Submission>(
        models::CodeSubmission{.ID = "throws", .Code = "x", .Language = "python"});
    ASSERT_TRUE(store.Submit(throwing).ok());
    auto next = std::make_shared<Submission>(
        models::CodeSubmission{.ID = "next", .Code = "x", .Language = "python"});
    ASSERT_TRUE(store.Submit(next).ok());

    // Bounds the wait, so a worker lost to the exception shows as a failed status check instead of
    // a hang.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (next->Snapshot().CompletedAt.IsZero() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(next->Snapshot().Status, "completed");
    workers.Stop();

    std::vector<std::string> heard;
    for (const auto& push : host.pushes()) {
        if (push.id == "throws") {
            heard.push_back(models::EncodeJSON(push.message));
        }
    }
    // The line feed that ends each encoded message stands in an ordinary literal, because a raw
    // string would keep the escape as two characters. The order of the pushes is checked too.
    EXPECT_EQ(heard, (std::vector<std::string>{
                         R"({"type":"status","content":{"status":"running"}})"
                         "\n",
                         R"({"type":"status","content":{"status":"failed"}})"
                         "\n",
                         R"({"type":"system","content":"Connection will close in 5 seconds"})"
                         "\n",
                     }));
    const auto record = throwing->Snapshot();
    EXPECT_EQ(record.Status, "failed");
    EXPECT_EQ(record.Output, "Execution failed: boom");
    EXPECT_FALSE(record.CompletedAt.IsZero());
    EXPECT_EQ(log.Count("Execution of submission throws failed: boom"), 1u);
}

}  // namespace
}  // namespace tavrel::engine
