// Instances sharing a database: long ids, a large output, resubmits under one id.
#include "load_faults/scenarios.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_service.hpp"
#include "db/pg_connection.hpp"
#include "http_client.hpp"
#include "median.hpp"
#include "pg_cluster.hpp"
#include "server_process.hpp"

namespace tavrel::bench {
namespace {

// Runs one or two service instances on a PostgreSQL cluster, drives them over HTTP and gives each
// scenario a printed line and a pass or fail. A scenario submits, then polls the status until it
// is final, with the clock started before the submit so that waiting for room counts too. Some
// figures come from elsewhere: SQL on the cluster, the service's own log lines, or a second
// database connection that holds a lock. The cluster is declared before the instances that use it,
// so it is destroyed after them.
std::string submitOn(std::uint16_t port, const std::string& body,
                     std::chrono::seconds limit = 120s) {
    HttpClient client(port);
    client.Send("POST /api/submit HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    auto reply = client.Read(limit);
    // The result is text so that callers can compare it with "ok" and still print the reason, such
    // as "status 429" or "no reply".
    if (!reply || reply->status != 200) {
        return reply ? "status " + std::to_string(reply->status) : "no reply";
    }
    return "ok";
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits for a final status; the seconds it took, or a negative figure when it never came.
double untilFinal(std::uint16_t port, const std::string& id, Clock::time_point start) {
    // The 120 s run from this call, not from `start`: after a submit that took 10 s, a run ending
    // 115 s later still returns 125.
    const auto deadline = Clock::now() + 120s;
    while (Clock::now() < deadline) {
        // No status at all is treated like an unfinished one and asked for again, so a single
        // failed request does not end the wait.
        if (auto status = StatusOf(port, id); status && FinalStatus(*status)) {
            return secondsSince(start);
        }
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

// Returned by value, so a scenario can add settings of its own before the start, as Resubmits
// does.
std::map<std::string, std::optional<std::string>> sharedEnv(const std::string& url,
                                                            const std::string& capacity,
                                                            const std::string& workers) {
    return {
        {"DATABASE_URL", url}, {"QUEUE_CAPACITY", capacity}, {"CONCURRENT_EXECUTIONS", workers}};
}

}  // namespace

// Ids of 4,000 bytes and 100 KiB submitted while no room is free, on two instances sharing a
// database: each must end, and a neighbour submitted after them must complete.
bool LongIds() {
    tavrel::testing::PgCluster cluster;
    auto a = ServerProcess::StartListening(sharedEnv(cluster.Url(), "0", "1"));
    auto b = ServerProcess::StartListening(sharedEnv(cluster.Url(), "0", "1"));
    // The id goes into the JSON unescaped, so it must hold no quotes, backslashes or control
    // characters.
    auto body = [](const std::string& id) {
        return R"({"id":")" + id + R"(","language":"python","code":"print('ran')\n"})";
    };
    const auto start = Clock::now();
    std::vector<std::thread> submitters;
    // Sized before the threads start: each writes its own slot and the vector never grows, so no
    // lock is needed, and the slots are read only after the joins.
    std::vector<std::string> replies(3);
    const std::vector<std::pair<std::uint16_t, std::string>> ids{
        {a->port(), std::string(4000, 'm')}, {b->port(), std::string(100 * 1024, 'l')}};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        submitters.emplace_back(
            [&, i] { replies[i] = submitOn(ids[i].first, body(ids[i].second)); });
    }
    // Only this pause puts the neighbour behind the long ids; nothing else orders the three
    // submits.
    std::this_thread::sleep_for(300ms);
    submitters.emplace_back([&] { replies[2] = submitOn(b->port(), body("neighbour")); });
    for (auto& t : submitters) {
        t.join();
    }
    // Asked of `a` although `b` took the submit, so the status has to come through the shared
    // database. The figure counts from before the long ids and includes the 300 ms pause.
    const double neighbour = untilFinal(a->port(), "neighbour", start);
    // Counted once, after the wait for the neighbour, so the long ids must have ended by then. The
    // neighbour's own id has 9 characters and stays out of the count.
    const std::string ended = cluster.Sql(
        "SELECT count(*) FROM tavrel_submissions WHERE length(id) >= 4000 "
        "AND status IN ('completed', 'failed')");
    std::cout << "long ids: 4,000 B and 100 KiB ids with QUEUE_CAPACITY=0 on 2 instances: submits "
              << replies[0] << ", " << replies[1] << "; " << ended.substr(0, ended.find('\n'))
              << "/2 ended; a neighbour submitted after them completed in " << neighbour << " s\n";
    return replies == std::vector<std::string>{"ok", "ok", "ok"} && neighbour > 0 && ended == "2\n";
}

// A run printing 1 MB of incompressible text, with the database store and with the memory
// store: its time from submit to final status, and the database log it writes.
bool DatabaseOutput() {
    // Base64 turns 3 bytes into 4 characters: 750,000 random bytes give exactly 1,000,000
    // characters, with no padding.
    const std::string program =
        R"({"language":"python","code":"import os, base64, sys\nsys.stdout.write(base64.b64encode(os.urandom(750000)).decode())\n"})";
    constexpr double kOutputBytes = 1000000;
    auto timeRuns = [&](ServerProcess& on, int count) {
        std::vector<double> seconds;
        for (int i = 0; i < count; ++i) {
            const std::string id = "out-" + std::to_string(i);
            std::string body = program;
            // Position 1 is just after the opening brace, so the body becomes
            // {"id":"out-0","language":... and each run has its own id.
            body.insert(1, R"("id":")" + id + R"(",)");
            const auto start = Clock::now();
            if (submitOn(on.port(), body) == "ok") {
                seconds.push_back(untilFinal(on.port(), id, start));
            }
        }
        // When no submit was accepted there is nothing to take a median of; -1 then fails the `>
        // 0` checks at the end.
        return seconds.empty() ? -1.0 : tavrel::bench::Median(seconds);
    };
    constexpr int kRuns = 5;
    double memory = 0;
    {
        // Both with the same workers: each run finds one free (the last one's is in its pause).
        auto alone = ServerProcess::StartListening(
            {{"DATABASE_URL", std::nullopt}, {"CONCURRENT_EXECUTIONS", "4"}});
        // Measured in a block of its own, so this instance is gone before the cluster and the
        // second instance start and cannot slow them.
        memory = timeRuns(*alone, kRuns);
    }
    tavrel::testing::PgCluster cluster;
    auto shared = ServerProcess::StartListening(sharedEnv(cluster.Url(), "100", "4"));
    // Cut at the line end because the position is put between quotes in the next SQL statement.
    auto lsn = [&] {
        const std::string text = cluster.Sql("SELECT pg_current_wal_lsn()");
        return text.substr(0, text.find('\n'));
    };
    // Read once the instance is up, so that what it logged while starting is not charged to the
    // runs.
    const std::string before = lsn();
    const double database = timeRuns(*shared, kRuns);
    // The difference is in bytes over all the runs: 6,000,000 for 5 runs is 1,200,000 a run,
    // printed as 1.2x the output.
    const double logBytes =
        std::stod(cluster.Sql("SELECT pg_wal_lsn_diff('" + lsn() + "', '" + before + "')")) / kRuns;
    std::cout << "database output: 1 MB run (median of " << kRuns << ") " << database
              << " s with the database, " << memory << " s in memory (ratio " << database / memory
              << "); database log " << logBytes << " bytes a run (" << logBytes / kOutputBytes
              << "x the output)\n";
    // Only the log has a bound, 3,000,000 bytes a run. The times must exist, but their ratio is
    // just printed.
    return memory > 0 && database > 0 && logBytes < 3 * kOutputBytes;
}

// Seven submits of one id by one client under MAX_PENDING_PER_CLIENT=2 with the database: a
// replaced record's run still counts, so at most two are accepted while they run.
bool Resubmits() {
    tavrel::testing::PgCluster cluster;
    // Eight workers for seven submits: a lack of workers can't be what keeps the number of runs
    // down.
    auto env = sharedEnv(cluster.Url(), "100", "8");
    env["MAX_PENDING_PER_CLIENT"] = "2";
    auto service = ServerProcess::StartListening(env);
    // Five seconds outlast the loop's pauses, 7 x 300 ms = 2.1 s, so the first run should still be
    // going when the last submit arrives.
    const std::string body =
        R"({"id":"again","language":"python","code":"import time\ntime.sleep(5)\n"})";
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < 7; ++i) {
        HttpClient client(service->port());
        auto reply = client.Request("POST", "/api/submit", "", body);
        // Another status, or no reply, counts on neither side; the two sums then miss 7 and the
        // scenario fails.
        accepted += reply && reply->status == 200 ? 1 : 0;
        refused += reply && reply->status == 429 ? 1 : 0;
        std::this_thread::sleep_for(300ms);  // time for a worker to take it
    }
    int started = 0;
    // "again" is the submitted id, so this text matches the line a worker logs when it takes this
    // submission.
    for (const auto& line : service->Lines()) {
        started += line.find("processing submission again") != std::string::npos ? 1 : 0;
    }
    std::cout << "resubmits: 7 submits of one id under MAX_PENDING_PER_CLIENT=2 with the database: "
              << accepted << " accepted, " << refused << " refused (429), " << started
              << " runs started\n";
    return accepted == 2 && refused == 5 && started <= 2;
}

// The banner while the database is stalled: the submissions table locked by another connection
// for 8 s and 30 status requests waiting on it, against the same instance before the lock.
bool DatabaseStall() {
    tavrel::testing::PgCluster cluster;
    auto service = ServerProcess::StartListening(sharedEnv(cluster.Url(), "100", "1"));
    auto banner = [&](int count) {
        std::vector<double> millis;
        for (int i = 0; i < count; ++i) {
            const auto start = Clock::now();
            HttpClient client(service->port());
            auto reply = client.Request("GET", "/");
            // A failed request counts as 1e9 ms instead of being left out, so failures push the
            // median up.
            millis.push_back(reply && reply->status == 200 ? secondsSince(start) * 1000 : 1e9);
        }
        return tavrel::bench::Median(millis);
    };
    const double before = banner(20);
    auto opened = db::Connection::Open(cluster.Url());
    if (!opened) {
        std::cout << "database stall: cannot connect: " << opened.error().message << "\n";
        return false;
    }
    auto& lock = *opened.value();
    // ACCESS EXCLUSIVE conflicts even with the lock of a plain SELECT. It lasts until the
    // transaction ends, hence the BEGIN.
    if (!lock.Exec("BEGIN") ||
        !lock.Exec("LOCK TABLE tavrel_submissions IN ACCESS EXCLUSIVE MODE")) {
        std::cout << "database stall: cannot lock the table\n";
        return false;
    }
    const auto locked = Clock::now();
    std::thread committer([&] {
        // Waits for a fixed moment, so a late thread start does not lengthen the lock. From here
        // on only this thread uses the connection.
        std::this_thread::sleep_until(locked + 8s);
        (void)lock.Exec("COMMIT");
    });
    constexpr int kStatuses = 30;
    std::atomic<int> unavailable{0};
    std::atomic<int> notFound{0};  // asked once the lock had gone
    std::atomic<long> slowestMillis{0};
    std::vector<std::thread> statuses;
    for (int i = 0; i < kStatuses; ++i) {
        statuses.emplace_back([&, i] {
            const auto start = Clock::now();
            HttpClient client(service->port());
            // These ids were never submitted, so a lookup that gets through to the table ends in
            // 404.
            client.Send("GET /api/status/stalled-" + std::to_string(i) +
                        " HTTP/1.1\r\nHost: x\r\n\r\n");
            auto reply = client.Read(60s);
            unavailable += reply && reply->status == 503 ? 1 : 0;
            notFound += reply && reply->status == 404 ? 1 : 0;
            const long took = static_cast<long>(secondsSince(start) * 1000);
            long seen = slowestMillis.load();
            // A failed exchange reloads `seen`, and the loop ends once another thread has stored a
            // figure at least as large: with 8100 in hand and 8200 stored, nothing is written.
            while (took > seen && !slowestMillis.compare_exchange_weak(seen, took)) {
            }
        });
    }
    // Gives the status requests time to reach the locked table before the banner is measured.
    std::this_thread::sleep_for(500ms);
    const double during = banner(5);
    for (auto& each : statuses) {
        each.join();
    }
    committer.join();
    std::cout << "database stall: banner median " << before << " ms before, " << during
              << " ms with the submissions table locked for 8 s and " << kStatuses
              << " status requests waiting (ratio " << during / before
              << "); the status requests: " << unavailable << " answered 503, " << notFound
              << " 404 after the lock, the slowest " << slowestMillis << " ms\n";
    return during < 1000 && unavailable + notFound == kStatuses;
}

}  // namespace tavrel::bench
