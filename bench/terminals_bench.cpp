// Terminals at scale. Part one: 1,000 terminals on one submission plus 10,000 idle keep-alive
// HTTP connections against the service binary: its thread count and resident memory per
// connection. Part two: 10,000 messages pushed to 100 terminals, time from the push to receipt
// at each terminal (p50, p99).
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "api_service.hpp"
#include "http_client.hpp"
#include "server_process.hpp"

namespace {

using namespace std::chrono_literals;
using tavrel::testing::HttpClient;
using tavrel::testing::ProcStatusNumber;
using Clock = std::chrono::steady_clock;

// Shared by both parts, so each has to create the submission "bench" before it opens a terminal.
// Every connection sends the same key; the reply is judged by its status alone.
const std::string kHandshake =
    "GET /api/ws/terminal/bench HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\n"
    "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// Sends the upgrade request and blocks until the reply is in, so a returned client is past its
// handshake and the next bytes on it are WebSocket frames for readFrame. Any failure ends the
// process, since figures for fewer terminals than stated would mislead.
std::unique_ptr<HttpClient> openTerminal(std::uint16_t port) {
    auto client = std::make_unique<HttpClient>(port);
    client->Send(kHandshake);
    auto reply = client->Read();
    if (!reply || reply->status != 101) {
        std::cerr << "handshake failed\n";
        std::exit(1);
    }
    return client;
}

// Reads one unmasked server frame's payload (text of at most 65535 bytes).
std::optional<std::string> readFrame(HttpClient& client) {
    auto head = client.ReadBytes(2);
    if (!head) {
        return std::nullopt;
    }
    // The low seven bits hold the length itself up to 125; 126 announces a two-byte big-endian
    // length instead. Bytes 0x01 0x2C then give (1 << 8) | 44 = 300.
    std::size_t length = static_cast<unsigned char>((*head)[1]) & 0x7f;
    if (length == 126) {
        auto ext = client.ReadBytes(2);
        length =
            (static_cast<unsigned char>((*ext)[0]) << 8) | static_cast<unsigned char>((*ext)[1]);
    }
    return client.ReadBytes(length);
}

void connectionsAtScale() {
    constexpr int kTerminals = 1000;
    constexpr int kIdle = 10000;
    // One client, one submission: no bound on terminals, which this bench is not about.
    auto service =
        tavrel::testing::ServerProcess::StartListening({{"CONCURRENT_EXECUTIONS", "1"},
                                                        {"MAX_TERMINALS_PER_SUBMISSION", "0"},
                                                        {"MAX_TERMINALS_PER_CLIENT", "0"}});
    const pid_t pid = service->pid();
    {
        // The one worker sleeps, so "bench" stays queued: its terminals stay open (those of an
        // ended submission close after 5 seconds).
        HttpClient client(service->port());
        // Sent before "bench" so that it takes the only worker, and its 120 seconds must outlast
        // the measurement. The raw string needs the ~ delimiter because the code ends in )", which
        // would close a plain one.
        client.Request(
            "POST", "/api/submit", "",
            R"~({"id":"sleeper","code":"import time\ntime.sleep(120)","language":"python"})~");
        client.Request("POST", "/api/submit", "", R"({"id":"bench","code":"x","language":"none"})");
    }
    // The sleeper's own threads are there before the count starts.
    service->WaitForLog("processing submission sleeper", std::chrono::seconds(60));
    std::this_thread::sleep_for(1s);
    const long threadsBefore = ProcStatusNumber(pid, "Threads");
    const long rssBefore = ProcStatusNumber(pid, "VmRSS");
    // Holds every client until the second reading; one destroyed earlier would no longer count as
    // open.
    std::vector<std::unique_ptr<HttpClient>> connections;
    for (int i = 0; i < kTerminals; ++i) {
        connections.push_back(openTerminal(service->port()));
    }
    for (int i = 0; i < kIdle; ++i) {
        auto client = std::make_unique<HttpClient>(service->port());
        // A full request and reply shows that the service has taken the connection up before it
        // goes idle.
        if (!client->Request("GET", "/api/health")) {
            std::cerr << "request failed\n";
            std::exit(1);
        }
        connections.push_back(std::move(client));
    }
    std::this_thread::sleep_for(500ms);
    const long threadsAfter = ProcStatusNumber(pid, "Threads");
    const long rssAfter = ProcStatusNumber(pid, "VmRSS");
    // VmRSS is in kB: growth of 110,000 kB over 11,000 connections gives 10,240 bytes each.
    // Terminals and idle connections are averaged together.
    const double perConnection =
        static_cast<double>(rssAfter - rssBefore) * 1024 / (kTerminals + kIdle);
    std::cout << "open: " << kTerminals << " terminals + " << kIdle << " idle keep-alive\n"
              << "service threads: " << threadsBefore << " before, " << threadsAfter
              << " after (target: no thread per connection)\n"
              << "resident memory per connection: " << perConnection
              << " bytes (target <= 16384)\n";
}

void pushLatency() {
    constexpr int kTerminals = 100;
    constexpr int kMessages = 10000;
    tavrel::testing::ApiService service({.queueCapacity = 10, .timeouts = 90s});
    service.Store("bench");
    std::vector<std::unique_ptr<HttpClient>> terminals;
    for (int i = 0; i < kTerminals; ++i) {
        terminals.push_back(openTerminal(service.port()));
    }
    std::this_thread::sleep_for(200ms);  // let every registration land

    // One list per reader, sized before the threads start, so they need no lock.
    std::vector<std::vector<double>> latencies(kTerminals);
    std::vector<std::thread> readers;
    for (int t = 0; t < kTerminals; ++t) {
        // The index is captured by value because the loop goes on changing it; the rest is
        // captured by reference and outlives the threads, which are joined below.
        readers.emplace_back([&, t] {
            for (int m = 0; m < kMessages; ++m) {
                auto payload = readFrame(*terminals[t]);
                // Taken before the payload is parsed, to keep that cost out of the latency.
                const auto now = Clock::now().time_since_epoch().count();
                if (!payload) {
                    return;
                }
                // {"type":"output","content":{"text":"<sent ns>","isError":false}}
                auto start = payload->find("\"text\":\"") + 8;
                // stol stops at the quote after the digits. The service runs in this process, so
                // both times come from the same steady clock.
                const long sent = std::stol(payload->substr(start));
                latencies[t].push_back(static_cast<double>(now - sent) / 1e3);
            }
        });
    }
    for (int m = 0; m < kMessages; ++m) {
        // Messages are pushed without pacing, so a latency includes any wait behind earlier
        // messages.
        const auto sent = Clock::now().time_since_epoch().count();
        service.executor().Terminals().sendToTerminals(
            "bench", tavrel::models::NewOutputMessage(std::to_string(sent), false));
    }
    for (auto& reader : readers) {
        reader.join();
    }
    std::vector<double> all;
    for (auto& list : latencies) {
        all.insert(all.end(), list.begin(), list.end());
    }
    std::sort(all.begin(), all.end());
    // Rounds the rank down: with 1,000,000 deliveries p99 is element 989,999 of the sorted list.
    auto at = [&](double q) { return all[static_cast<std::size_t>(q * (all.size() - 1))]; };
    std::cout << "push to receipt over " << all.size() << " deliveries (" << kTerminals
              << " terminals x " << kMessages << " messages): p50 " << at(0.5) << " us, p99 "
              << at(0.99) << " us (target p99 < 2000 us)\n";
}

}  // namespace

int main() {
    // Part one alone holds 11,000 sockets in this process, so the soft descriptor limit is raised
    // to the hard one. This comes before the service starts because a child process inherits the
    // limit.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    connectionsAtScale();
    pushLatency();
    return 0;
}
