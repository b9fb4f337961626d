// Load and fault scenarios against the real service and real containers. Loopback only, bounded
// in count and time; each scenario prints its counts and exits non-zero when something was lost.
//
//   load_faults_bench [submitters|terminals|slow|hostile|longids|dboutput|resubmits|all]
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
#include "http_client.hpp"
#include "median.hpp"
#include "pg_cluster.hpp"
#include "server_process.hpp"

namespace {

using namespace std::chrono_literals;
using tavrel::testing::HttpClient;
using tavrel::testing::ServerProcess;
using Clock = std::chrono::steady_clock;

// Asks once over a fresh client. An empty result covers no reply, a reply other than 200 and a
// body without a status, so the polling loops treat all of these as "not final yet" and ask again.
std::optional<std::string> statusOf(std::uint16_t port, const std::string& id) {
    HttpClient client(port);
    auto reply = client.Request("GET", "/api/status/" + id);
    if (!reply || reply->status != 200) {
        return std::nullopt;
    }
    std::smatch match;
    if (!std::regex_search(reply->body, match, std::regex(R"~("status":"([a-z]+)")~"))) {
        return std::nullopt;
    }
    // The capture points into the reply's body, so it has to leave as a string of its own.
    return match[1];
}

// The two words that end the polling; any other keeps the callers waiting until their deadline.
bool finalStatus(const std::string& status) {
    return status == "completed" || status == "failed";
}

// 1,000 submitters at once against a small queue; every accepted submission must reach a final
// status exactly once.
bool submitters() {
    // Far more than the 50 workers and 20 queue places can hold, so many submits have to wait for
    // room.
    constexpr int kSubmitters = 1000;
    auto service = ServerProcess::StartListening(
        {{"CONCURRENT_EXECUTIONS", "50"}, {"QUEUE_CAPACITY", "20"}, {"WRITE_TIMEOUT", "600"}});
    // Counted from all the submitter threads at once, hence atomic. A missing reply counts as
    // refused, just like a status other than 200.
    std::atomic<int> accepted{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kSubmitters; ++i) {
        // `i` is captured by value because the loop moves on while the thread runs. The references
        // stay valid because the threads are joined below, before the function returns.
        threads.emplace_back([&, i] {
            // One in ten runs a real program; the rest fail at once (unsupported language).
            const std::string language = i % 10 == 0 ? "python" : "none";
            HttpClient client(service->port());
            // The last piece needs the `~` delimiter: its text contains `)"` after `print(1`,
            // which would end a plain raw string.
            const std::string body = R"({"id":"load-)" + std::to_string(i) + R"(","language":")" +
                                     language + R"~(","code":"print(1)"})~";
            // A submit waits while the queue is full: give the reply all the time it needs.
            client.Send("POST /api/submit HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
            auto reply = client.Read(std::chrono::seconds(300));
            (reply && reply->status == 200 ? accepted : refused)++;
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::map<std::string, int> outcomes;
    int lost = 0;
    // One deadline for all ids together. Once it has passed, the inner loop is not entered for the
    // remaining ids, and they count as lost without being asked about.
    const auto deadline = Clock::now() + 300s;
    for (int i = 0; i < kSubmitters; ++i) {
        const std::string id = "load-" + std::to_string(i);
        std::optional<std::string> status;
        while (Clock::now() < deadline) {
            status = statusOf(service->port(), id);
            if (status && finalStatus(*status)) {
                break;
            }
            std::this_thread::sleep_for(200ms);
        }
        if (status && finalStatus(*status)) {
            outcomes[*status]++;
        } else {
            lost++;
        }
    }
    // Each submission was queued once and processed by exactly one worker.
    std::map<std::string, int> processed;
    // The final status looks the same after one run or two, so a double run can only be seen here
    // by counting the workers' log lines for each id.
    const std::regex processing("Worker \\d+ processing submission (load-\\d+) ");
    for (const auto& line : service->Lines()) {
        std::smatch match;
        if (std::regex_search(line, match, processing)) {
            processed[match[1]]++;
        }
    }
    int duplicated = 0;
    for (const auto& [id, count] : processed) {
        // Counts ids, not extra runs: an id processed three times adds one.
        duplicated += count > 1 ? 1 : 0;
    }
    std::cout << "submitters: " << kSubmitters << " accepted " << accepted << ", refused "
              << refused << ", completed " << outcomes["completed"] << ", failed "
              << outcomes["failed"] << ", lost " << lost << ", duplicated " << duplicated << "\n";
    // Every tenth index is a Python program, 0 to 990, so exactly 100 must complete. With none
    // lost, the other 900 must then have failed, which needs no test of its own.
    return accepted == kSubmitters && lost == 0 && duplicated == 0 &&
           outcomes["completed"] == kSubmitters / 10;
}

// One fixed key serves every connection, since only the 101 status of the answer is looked at. The
// blank line that ends the header is added by the sender.
const std::string kHandshake =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// 1,000 terminals that attach to a printing program and vanish abruptly while it prints.
bool vanishingTerminals() {
    constexpr int kTerminals = 1000;
    auto service = ServerProcess::StartListening();
    {
        HttpClient client(service->port());
        // 300 lines with a pause of 0.01 s keep the program printing for at least 3 s, and the
        // flush sends each line out at once. The `\n` sequences stay as written in the raw string
        // and are decoded as JSON escapes.
        client.Request(
            "POST", "/api/submit", "",
            R"({"id":"printer","language":"python","code":"import time\nfor i in range(300):\n    print('line', i, 'x' * 200, flush=True)\n    time.sleep(0.01)\n"})");
    }
    // A fixed seed, used without a distribution, gives the same sequence of drops on every run.
    std::mt19937 random(7);
    std::vector<std::unique_ptr<HttpClient>> terminals;
    int opened = 0;
    for (int i = 0; i < kTerminals; ++i) {
        auto terminal = std::make_unique<HttpClient>(service->port());
        terminal->Send("GET /api/ws/terminal/printer HTTP/1.1\r\nHost: x\r\n" + kHandshake +
                       "\r\n");
        // Only the handshake's answer is read. Nothing reads the terminal's output afterwards, so
        // it piles up on the connection until the client is dropped.
        if (auto reply = terminal->Read(); reply && reply->status == 101) {
            opened++;
        }
        terminals.push_back(std::move(terminal));
        // Now and then drop a random one mid-stream, unread data and all.
        if (random() % 3 == 0) {
            // The list holds at least the terminal just added, so the modulo never divides by
            // zero. That newest one may be the one dropped.
            terminals.erase(terminals.begin() + static_cast<long>(random() % terminals.size()));
        }
    }
    // All that are left go at once, without a WebSocket close from this side.
    terminals.clear();
    std::optional<std::string> status;
    const auto deadline = Clock::now() + 120s;
    while (Clock::now() < deadline && !(status && finalStatus(*status))) {
        status = statusOf(service->port(), "printer");
        std::this_thread::sleep_for(200ms);
    }
    HttpClient health(service->port());
    const bool healthy = health.Request("GET", "/api/health").has_value();
    std::cout << "terminals: " << opened << " opened and dropped; program " << status.value_or("?")
              << "; service " << (healthy ? "answering" : "NOT answering") << "\n";
    // An empty status compares unequal to "completed", so a program that never answered fails the
    // scenario here.
    return opened == kTerminals && status == "completed" && healthy;
}

// Slow and silent clients are cut off by the timeouts while others are served.
bool slowClients() {
    auto service = ServerProcess::StartListening({{"READ_TIMEOUT", "2"}, {"IDLE_TIMEOUT", "2"}});
    std::vector<std::unique_ptr<HttpClient>> silent;
    std::vector<std::unique_ptr<HttpClient>> slow;
    for (int i = 0; i < 200; ++i) {
        silent.push_back(std::make_unique<HttpClient>(service->port()));
        slow.push_back(std::make_unique<HttpClient>(service->port()));
        // A request line without the blank line that ends a header, so the request stays
        // incomplete. The silent clients send nothing at all.
        slow.back()->Send("GET /api/health HTTP/1.1\r\n");
    }
    Clock::duration worst{};
    int served = 0;
    for (int i = 0; i < 100; ++i) {
        // One byte a round keeps these connections active. A timeout that started again with each
        // byte would never end them; it takes a limit on reading the whole header.
        for (auto& client : slow) {
            client->Send("X");  // a header that never ends
        }
        // Taken before the client is made, so setting up the connection counts towards the time
        // served.
        const auto started = Clock::now();
        HttpClient client(service->port());
        if (client.Request("GET", "/api/health")) {
            served++;
        }
        worst = std::max(worst, Clock::now() - started);
        std::this_thread::sleep_for(30ms);
    }
    int cut = 0;
    // Checked after 100 rounds with a 30 ms sleep in each, so at least 3 s after the clients were
    // opened.
    for (auto* list : {&silent, &slow}) {
        for (auto& client : *list) {
            cut += client->ClosedWithin(1s) ? 1 : 0;
        }
    }
    const auto worstMs = std::chrono::duration_cast<std::chrono::milliseconds>(worst).count();
    std::cout << "slow clients: 400 slow or silent, " << cut << " cut off by the timeouts; "
              << served << "/100 other requests served, slowest " << worstMs << " ms\n";
    // The slowest time is only printed; it does not decide the outcome.
    return cut == 400 && served == 100;
}

// Hostile programs under a short limit: each ends with its outcome and the service goes on.
bool hostilePrograms() {
    // Runs inside this process, unlike the other scenarios' services, so that the records can be
    // read straight from its executor below.
    tavrel::api::ApiService service(100, tavrel::utils::NewUUID, {"*"}, 30s, 4, 5);
    // The doubled backslashes leave `\n` in the JSON text, where a bare newline would not be
    // allowed. The programs use single quotes for the same reason: a double quote would end the
    // JSON string.
    const std::vector<std::pair<std::string, std::string>> programs{
        // The child stops itself, so its parent waits for ever: only the limit ends it.
        {"sigstop",
         "import subprocess\\nprint('stopping', flush=True)\\nsubprocess.run(['sh', '-c', 'kill "
         "-STOP $$'])\\n"},
        {"forkbomb",
         "import os\\nwhile True:\\n    try:\\n        os.fork()\\n    except OSError:\\n        "
         "pass\\n"},
        {"membomb", "x = []\\nwhile True:\\n    x.append(' ' * 10**7)\\n"},
        {"diskfill", "f = open('/code/fill', 'w')\\nwhile True:\\n    f.write('x' * 10**6)\\n"},
    };
    // All four are submitted before the first is waited for, so they can weigh on each other.
    for (const auto& [id, code] : programs) {
        HttpClient client(service.port());
        client.Request("POST", "/api/submit", "",
                       R"({"id":")" + id + R"(","language":"python","code":")" + code + "\"}");
    }
    bool ok = true;
    for (const auto& [id, code] : programs) {
        std::optional<std::string> status;
        // Each program gets its own 120 s, counted from when its turn to be watched comes.
        const auto deadline = Clock::now() + 120s;
        while (Clock::now() < deadline && !(status && finalStatus(*status))) {
            status = statusOf(service.port(), id);
            std::this_thread::sleep_for(200ms);
        }
        auto record = service.executor().GetSubmission(id).first->Snapshot();
        // The last 80 bytes. The test keeps the unsigned subtraction from wrapping on short
        // output: 100 bytes start at 20, 30 bytes start at 0.
        std::string tail =
            record.Output.substr(record.Output.size() > 80 ? record.Output.size() - 80 : 0);
        std::replace(tail.begin(), tail.end(), '\n', ' ');
        std::cout << "hostile " << id << ": " << status.value_or("not finished") << " after "
                  << record.ExecutionTime << " s; output ends: " << tail << "\n";
        // "completed" is a failure too: none of these programs should end well by itself.
        ok = ok && status == "failed";
    }
    HttpClient health(service.port());
    return ok && health.Request("GET", "/api/health").has_value();
}

// --- With a shared database ---

std::string submitOn(std::uint16_t port, const std::string& body,
                     std::chrono::seconds limit = 120s) {
    HttpClient client(port);
    // Sent and read in two steps so that the caller's limit applies to the reply, which may be
    // held back while the queue is full.
    client.Send("POST /api/submit HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    auto reply = client.Read(limit);
    if (!reply || reply->status != 200) {
        // The reason comes back as text, for example "status 429", so that callers can print it as
        // it is.
        return reply ? "status " + std::to_string(reply->status) : "no reply";
    }
    return "ok";
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits for a final status; the seconds it took, or a negative figure when it never came.
double untilFinal(std::uint16_t port, const std::string& id, Clock::time_point start) {
    // The deadline counts from this call, while the result counts from `start`, so the figure also
    // includes the submit when `start` was taken before it.
    const auto deadline = Clock::now() + 120s;
    while (Clock::now() < deadline) {
        if (auto status = statusOf(port, id); status && finalStatus(*status)) {
            return secondsSince(start);
        }
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

// Instances given the same URL share their records. Capacity comes before workers, and both are
// strings, so swapped arguments would still compile.
std::map<std::string, std::optional<std::string>> sharedEnv(const std::string& url,
                                                            const std::string& capacity,
                                                            const std::string& workers) {
    return {
        {"DATABASE_URL", url}, {"QUEUE_CAPACITY", capacity}, {"CONCURRENT_EXECUTIONS", workers}};
}

// Ids of 4,000 bytes and 100 KiB submitted while no room is free, on two instances sharing a
// database: each must end, and a neighbour submitted after them must complete.
bool longIds() {
    // Declared before the services so that it is destroyed after them: the database outlives its
    // users.
    tavrel::testing::PgCluster cluster;
    auto a = ServerProcess::StartListening(sharedEnv(cluster.Url(), "0", "1"));
    auto b = ServerProcess::StartListening(sharedEnv(cluster.Url(), "0", "1"));
    auto body = [](const std::string& id) {
        return R"({"id":")" + id + R"(","language":"python","code":"print('ran')\n"})";
    };
    const auto start = Clock::now();
    std::vector<std::thread> submitters;
    // Sized beforehand: each thread writes only its own element and the vector never moves, so no
    // lock is needed. The third place is the neighbour's.
    std::vector<std::string> replies(3);
    const std::vector<std::pair<std::uint16_t, std::string>> ids{
        {a->port(), std::string(4000, 'm')}, {b->port(), std::string(100 * 1024, 'l')}};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        submitters.emplace_back(
            [&, i] { replies[i] = submitOn(ids[i].first, body(ids[i].second)); });
    }
    // A head start for the long ids, so that the neighbour arrives behind them.
    std::this_thread::sleep_for(300ms);
    submitters.emplace_back([&] { replies[2] = submitOn(b->port(), body("neighbour")); });
    for (auto& t : submitters) {
        t.join();
    }
    // Submitted on `b` but asked for on `a`, so the answer has to come through the shared
    // database. The time includes the head start above.
    const double neighbour = untilFinal(a->port(), "neighbour", start);
    // Asked once, after the wait for the neighbour, so the long ids must have ended by then. The
    // bound includes the id of exactly 4,000 characters.
    const std::string ended = cluster.Sql(
        "SELECT count(*) FROM tavrel_submissions WHERE length(id) >= 4000 "
        "AND status IN ('completed', 'failed')");
    std::cout << "long ids: 4,000 B and 100 KiB ids with QUEUE_CAPACITY=0 on 2 instances: submits "
              << replies[0] << ", " << replies[1] << "; " << ended.substr(0, ended.find('\n'))
              << "/2 ended; a neighbour submitted after them completed in " << neighbour << " s\n";
    // The query's text ends in a newline, hence "2\n". A neighbour that never ended gives -1 and
    // fails the middle test.
    return replies == std::vector<std::string>{"ok", "ok", "ok"} && neighbour > 0 && ended == "2\n";
}

// A run printing 1 MB of incompressible text, with the database store and with the memory
// store: its time from submit to final status, and the database log it writes.
bool databaseOutput() {
    // Base64 turns each 3 bytes into 4 characters, so 750,000 random bytes print exactly 1,000,000
    // characters, without padding. The id is left out here and added for each run.
    const std::string program =
        R"({"language":"python","code":"import os, base64, sys\nsys.stdout.write(base64.b64encode(os.urandom(750000)).decode())\n"})";
    constexpr double kOutputBytes = 1000000;
    // Runs go one after another, each waited for before the next. A refused submit leaves no
    // figure, and with no figures at all the result is -1, which the final test rejects.
    auto timeRuns = [&](ServerProcess& on, int count) {
        std::vector<double> seconds;
        for (int i = 0; i < count; ++i) {
            const std::string id = "out-" + std::to_string(i);
            std::string body = program;
            // Position 1 is just after the opening brace, giving `{"id":"out-0","language":...`.
            body.insert(1, R"("id":")" + id + R"(",)");
            const auto start = Clock::now();
            if (submitOn(on.port(), body) == "ok") {
                seconds.push_back(untilFinal(on.port(), id, start));
            }
        }
        return seconds.empty() ? -1.0 : tavrel::bench::Median(seconds);
    };
    constexpr int kRuns = 5;
    double memory = 0;
    {
        // Both with the same workers: each run finds one free (the last one's is in its pause).
        auto alone = ServerProcess::StartListening(
            {{"DATABASE_URL", std::nullopt}, {"CONCURRENT_EXECUTIONS", "4"}});
        // This service ends with its block, so it takes no machine time from the database runs.
        memory = timeRuns(*alone, kRuns);
    }
    tavrel::testing::PgCluster cluster;
    auto shared = ServerProcess::StartListening(sharedEnv(cluster.Url(), "100", "4"));
    // The newline is cut off because the position is placed inside a quoted SQL literal below.
    auto lsn = [&] {
        const std::string text = cluster.Sql("SELECT pg_current_wal_lsn()");
        return text.substr(0, text.find('\n'));
    };
    // Read once the service is already listening, so what was logged before that stays out of the
    // figure.
    const std::string before = lsn();
    const double database = timeRuns(*shared, kRuns);
    // The newer position goes first, which makes the difference positive. Growth of 6,000,000
    // bytes over the 5 runs would give 1,200,000 a run, or 1.2 times the output.
    const double logBytes =
        std::stod(cluster.Sql("SELECT pg_wal_lsn_diff('" + lsn() + "', '" + before + "')")) / kRuns;
    std::cout << "database output: 1 MB run (median of " << kRuns << ") " << database
              << " s with the database, " << memory << " s in memory (ratio " << database / memory
              << "); database log " << logBytes << " bytes a run (" << logBytes / kOutputBytes
              << "x the output)\n";
    // Only the log's size has a bound, three times the output; the ratio of the times is just
    // printed.
    return memory > 0 && database > 0 && logBytes < 3 * kOutputBytes;
}

// Seven submits of one id by one client under MAX_PENDING_PER_CLIENT=2 with the database: a
// replaced record's run still counts, so at most two are accepted while they run.
bool resubmits() {
    tavrel::testing::PgCluster cluster;
    // Eight workers and 100 queue places are more than seven submits can fill, which leaves the
    // limit per client as the reason to refuse.
    auto env = sharedEnv(cluster.Url(), "100", "8");
    env["MAX_PENDING_PER_CLIENT"] = "2";
    auto service = ServerProcess::StartListening(env);
    const std::string body =
        R"({"id":"again","language":"python","code":"import time\ntime.sleep(5)\n"})";
    int accepted = 0;
    int refused = 0;
    // The pauses put the last submit about 2 s after the first, while the first accepted run still
    // sleeps for 5 s.
    for (int i = 0; i < 7; ++i) {
        HttpClient client(service->port());
        auto reply = client.Request("POST", "/api/submit", "", body);
        // Any other status, or no reply, counts in neither figure, so 2 accepted and 5 refused
        // also shows that all seven were answered as expected.
        accepted += reply && reply->status == 200 ? 1 : 0;
        refused += reply && reply->status == 429 ? 1 : 0;
        std::this_thread::sleep_for(300ms);  // time for a worker to take it
    }
    int started = 0;
    for (const auto& line : service->Lines()) {
        started += line.find("processing submission again") != std::string::npos ? 1 : 0;
    }
    std::cout << "resubmits: 7 submits of one id under MAX_PENDING_PER_CLIENT=2 with the database: "
              << accepted << " accepted, " << refused << " refused (429), " << started
              << " runs started\n";
    return accepted == 2 && refused == 5 && started <= 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Raises the soft limit on open files to the hard one, which needs no privilege. The scenarios
    // hold hundreds of connections at once, and processes started from here inherit the limit.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    const std::string which = argc > 1 ? argv[1] : "all";
    bool ok = true;
    if (which == "submitters" || which == "all") {
        // The scenario stands to the left of `&&` so that it runs even after an earlier one has
        // failed; the other way round it would be skipped.
        ok = submitters() && ok;
    }
    if (which == "terminals" || which == "all") {
        ok = vanishingTerminals() && ok;
    }
    if (which == "slow" || which == "all") {
        ok = slowClients() && ok;
    }
    if (which == "hostile" || which == "all") {
        ok = hostilePrograms() && ok;
    }
    if (which == "longids" || which == "all") {
        ok = longIds() && ok;
    }
    if (which == "dboutput" || which == "all") {
        ok = databaseOutput() && ok;
    }
    if (which == "resubmits" || which == "all") {
        ok = resubmits() && ok;
    }
    std::cout << (ok ? "all scenarios held" : "A SCENARIO FAILED") << "\n";
    return ok ? 0 : 1;
}
