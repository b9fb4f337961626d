#pragma once

// The scenarios of load_faults_bench, one group of faults a file. Each starts what it needs (the
// real service, real containers, a throw-away database), prints its figures and returns whether
// everything held.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "http_client.hpp"
#include "server_process.hpp"

namespace tavrel::bench {

using namespace std::chrono_literals;
using tavrel::testing::HttpClient;
using tavrel::testing::ProcStatusNumber;
using tavrel::testing::ServerProcess;
using Clock = std::chrono::steady_clock;

// The status of submission `id` on the service at `port`; none when it has no record.
std::optional<std::string> StatusOf(std::uint16_t port, const std::string& id);
bool FinalStatus(const std::string& status);

// The headers of a terminal handshake after the request line and Host.
inline const std::string kHandshake =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// The queue and its clients (queue_faults.cpp).
bool Submitters();
bool VanishingTerminals();
bool SlowClients();
bool HostilePrograms();

// The engine's resources (engine_faults.cpp).
bool StopWithoutDescriptors();
bool KilledWarmPool();
bool CompileCpu();

// Terminals (terminal_faults.cpp).
bool TerminalMemory();
bool InputLog();

// The front (front_faults.cpp); `budgetMiB` is MAX_REPLY_MEMORY_MB.
bool ConnectionBound();
bool NonReadingGets(const std::string& budgetMiB);

// The memory store and the stop (store_faults.cpp).
bool ResultRetention();
bool GoneSubmitters();

// Instances sharing a database (database_faults.cpp).
bool LongIds();
bool DatabaseOutput();
bool Resubmits();
bool DatabaseStall();

}  // namespace tavrel::bench
