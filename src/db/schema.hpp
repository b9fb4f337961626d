#pragma once

#include "db/pg_connection.hpp"
#include "utils/result.hpp"

namespace tavrel::db {

// The schema version this build writes and reads.
inline constexpr int kSchemaVersion = 11;

// Creates the service's tables, or upgrades them to kSchemaVersion, in one transaction under
// an advisory lock, so that instances starting together do it once. Idempotent.
Result<void> EnsureSchema(Connection& connection);

// The advisory lock key that serializes admission to the shared queue.
inline constexpr std::int64_t kQueueLock = 0x7461767265;  // "tavre"

}  // namespace tavrel::db
