#pragma once

#include <string>

#include "pg_cluster.hpp"

namespace tavrel::testing {

// The shared store's running totals, "queued live-bytes finished-bytes finished", summed over its
// rows of tavrel_totals.
inline std::string StoreTotals(const PgCluster& cluster) {
    return cluster.Sql(
        "SELECT concat_ws(' ', coalesce(sum(queued), 0), coalesce(sum(live_bytes), 0), "
        "coalesce(sum(finished_bytes), 0), coalesce(sum(finished), 0)) FROM tavrel_totals");
}

// The same figures recounted from the submissions' rows: equal to StoreTotals whenever every
// change kept the totals right.
inline std::string StoreTotalsRecounted(const PgCluster& cluster) {
    return cluster.Sql(
        "SELECT concat_ws(' ', count(*) FILTER (WHERE status = 'queued' AND admitted), "
        "coalesce(sum(bytes) FILTER (WHERE finished_seq IS NULL), 0), "
        "coalesce(sum(bytes) FILTER (WHERE finished_seq IS NOT NULL), 0), "
        "count(*) FILTER (WHERE finished_seq IS NOT NULL)) FROM tavrel_submissions");
}

}  // namespace tavrel::testing
