#include "db/schema.hpp"

#include <string>

namespace tavrel::db {
namespace {

// Version 1. partial_output held what a running submission had printed so far (version 3 keeps
// it in tavrel_output), for ending its run if that instance dies.
// Client texts are bytea: a record may hold any byte, NUL included, which text
// columns refuse. Timestamps are "unix-seconds nanoseconds offset-seconds", so that a record
// keeps its nanoseconds and the zone it was written in.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE tavrel_submissions (
    seq            bigserial PRIMARY KEY,
    id             bytea NOT NULL UNIQUE,
    code           bytea NOT NULL,
    language       bytea NOT NULL,
    input          bytea NOT NULL,
    status         text NOT NULL,
    queued_at      text NOT NULL,
    started_at     text NOT NULL,
    completed_at   text NOT NULL,
    output         bytea NOT NULL,
    partial_output bytea NOT NULL DEFAULT '\x',
    memory         bytea NOT NULL,
    cpu            bytea NOT NULL,
    execution_time double precision NOT NULL DEFAULT 0,
    exit_code      bigint,
    cpu_time       double precision,
    peak_memory    bigint,
    close_input    boolean NOT NULL DEFAULT false,
    admitted       boolean NOT NULL DEFAULT false,
    owner          text,
    bytes          bigint NOT NULL,
    finished_seq   bigint
);
CREATE INDEX tavrel_submissions_queued ON tavrel_submissions (admitted, seq)
    WHERE status = 'queued';
CREATE INDEX tavrel_submissions_owner ON tavrel_submissions (owner) WHERE owner IS NOT NULL;
CREATE INDEX tavrel_submissions_finished ON tavrel_submissions (finished_seq)
    WHERE finished_seq IS NOT NULL;
CREATE SEQUENCE tavrel_finished_seq;
CREATE TABLE tavrel_instances (
    id          text PRIMARY KEY,
    lease_until timestamptz NOT NULL
);
CREATE TABLE tavrel_messages (
    seq        bigserial PRIMARY KEY,
    body       bytea NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now()
);
)sql";

// Version 2: who submitted each record (an identity from the access check, or an address), so
// that one client's queued and running submissions can be counted across instances.
constexpr const char* kVersion2 = R"sql(
ALTER TABLE tavrel_submissions ADD COLUMN client bytea NOT NULL DEFAULT '\x';
CREATE INDEX tavrel_submissions_client ON tavrel_submissions (client)
    WHERE status IN ('queued', 'running');
)sql";

// Version 3.
// - An id is the client's and may be as long as a request body: the unique index over the whole
//   id (a btree entry holds at most about 2.7 kB) becomes one over its digest, and every lookup
//   by id goes through the digest.
// - A record replaced by a submit under its id while queued or running stays, marked
//   `replaced` (unseen by readers), until its run ends: it still counts against its client's
//   bound, as its run still takes a worker. The id is unique among the rows not replaced.
// - What a running submission printed so far is appended as rows of tavrel_output (one per
//   batch of pieces) instead of rewriting one growing column, and removed once the run ends.
// - tavrel_messages rows say which submission they are for (long pushes, relayed input), so
//   relayed input can be bounded per run.
constexpr const char* kVersion3 = R"sql(
ALTER TABLE tavrel_submissions DROP CONSTRAINT tavrel_submissions_id_key;
ALTER TABLE tavrel_submissions ADD COLUMN replaced boolean NOT NULL DEFAULT false;
CREATE UNIQUE INDEX tavrel_submissions_id ON tavrel_submissions (sha256(id)) WHERE NOT replaced;
ALTER TABLE tavrel_submissions DROP COLUMN partial_output;
CREATE TABLE tavrel_output (
    submission bigint NOT NULL,
    n          bigserial,
    piece      bytea NOT NULL,
    PRIMARY KEY (submission, n)
);
ALTER TABLE tavrel_messages ADD COLUMN submission bytea;
ALTER TABLE tavrel_messages ADD COLUMN input boolean NOT NULL DEFAULT false;
CREATE INDEX tavrel_messages_input ON tavrel_messages (sha256(submission)) WHERE input;
)sql";

// Version 4: running totals of what admission weighs (admitted queued records, the bytes of
// live and of finished records, the count of finished ones), kept by the database itself, so
// that a submit reads four sums instead of scanning every row. Every statement on
// tavrel_submissions, on any instance and whatever its path, appends what it changed to
// tavrel_totals in its own transaction (statement-level triggers over the transition tables),
// so the totals are exact at every snapshot. Appending, not updating one row, keeps writers
// that run outside the queue lock (a running record's write-through, a lapsed instance's end)
// from queueing on a counter row's lock or deadlocking with a transaction that holds the queue
// lock; whoever holds the queue lock folds the appended rows into one now and then.
// The table is locked first so that the totals start from rows no writer can change meanwhile.
constexpr const char* kVersion4 = R"sql(
LOCK TABLE tavrel_submissions IN SHARE ROW EXCLUSIVE MODE;
CREATE TABLE tavrel_totals (
    queued         bigint NOT NULL,
    live_bytes     bigint NOT NULL,
    finished_bytes bigint NOT NULL,
    finished       bigint NOT NULL
);
CREATE OR REPLACE FUNCTION tavrel_count() RETURNS trigger LANGUAGE plpgsql AS $count$
BEGIN
    IF TG_OP = 'INSERT' THEN
        INSERT INTO tavrel_totals
        SELECT sum(q), sum(l), sum(fb), sum(fc) FROM (
            SELECT (status = 'queued' AND admitted)::int AS q,
                   CASE WHEN finished_seq IS NULL THEN bytes ELSE 0 END AS l,
                   CASE WHEN finished_seq IS NULL THEN 0 ELSE bytes END AS fb,
                   (finished_seq IS NOT NULL)::int AS fc FROM added) c
        HAVING sum(q) <> 0 OR sum(l) <> 0 OR sum(fb) <> 0 OR sum(fc) <> 0;
    ELSIF TG_OP = 'DELETE' THEN
        INSERT INTO tavrel_totals
        SELECT -sum(q), -sum(l), -sum(fb), -sum(fc) FROM (
            SELECT (status = 'queued' AND admitted)::int AS q,
                   CASE WHEN finished_seq IS NULL THEN bytes ELSE 0 END AS l,
                   CASE WHEN finished_seq IS NULL THEN 0 ELSE bytes END AS fb,
                   (finished_seq IS NOT NULL)::int AS fc FROM removed) c
        HAVING sum(q) <> 0 OR sum(l) <> 0 OR sum(fb) <> 0 OR sum(fc) <> 0;
    ELSE
        INSERT INTO tavrel_totals
        SELECT sum(q), sum(l), sum(fb), sum(fc) FROM (
            SELECT (status = 'queued' AND admitted)::int AS q,
                   CASE WHEN finished_seq IS NULL THEN bytes ELSE 0 END AS l,
                   CASE WHEN finished_seq IS NULL THEN 0 ELSE bytes END AS fb,
                   (finished_seq IS NOT NULL)::int AS fc FROM added
            UNION ALL
            SELECT -(status = 'queued' AND admitted)::int,
                   -CASE WHEN finished_seq IS NULL THEN bytes ELSE 0 END,
                   -CASE WHEN finished_seq IS NULL THEN 0 ELSE bytes END,
                   -(finished_seq IS NOT NULL)::int FROM removed) c
        HAVING sum(q) <> 0 OR sum(l) <> 0 OR sum(fb) <> 0 OR sum(fc) <> 0;
    END IF;
    RETURN NULL;
END
$count$;
CREATE TRIGGER tavrel_count_insert AFTER INSERT ON tavrel_submissions
    REFERENCING NEW TABLE AS added FOR EACH STATEMENT EXECUTE FUNCTION tavrel_count();
CREATE TRIGGER tavrel_count_update AFTER UPDATE ON tavrel_submissions
    REFERENCING OLD TABLE AS removed NEW TABLE AS added
    FOR EACH STATEMENT EXECUTE FUNCTION tavrel_count();
CREATE TRIGGER tavrel_count_delete AFTER DELETE ON tavrel_submissions
    REFERENCING OLD TABLE AS removed FOR EACH STATEMENT EXECUTE FUNCTION tavrel_count();
INSERT INTO tavrel_totals
SELECT count(*) FILTER (WHERE status = 'queued' AND admitted),
       coalesce(sum(bytes) FILTER (WHERE finished_seq IS NULL), 0),
       coalesce(sum(bytes) FILTER (WHERE finished_seq IS NOT NULL), 0),
       count(*) FILTER (WHERE finished_seq IS NOT NULL)
FROM tavrel_submissions;
)sql";

Result<void> inTransaction(Connection& connection) {
    if (auto locked = connection.Exec("SELECT pg_advisory_xact_lock(7461767265736368)"); !locked) {
        return locked.error();
    }
    if (auto made =
            connection.Exec("CREATE TABLE IF NOT EXISTS tavrel_schema (version integer NOT NULL)");
        !made) {
        return made.error();
    }
    auto current = connection.Exec("SELECT max(version) FROM tavrel_schema");
    if (!current) {
        return current.error();
    }
    const auto version = current.value().OptionalInt(0, 0).value_or(0);
    if (version > kSchemaVersion) {
        return Error{"the database holds schema version " + std::to_string(version) +
                     ", newer than this build's " + std::to_string(kSchemaVersion)};
    }
    if (version < 1) {
        if (auto created = connection.Exec(kVersion1); !created) {
            return created.error();
        }
        if (auto noted = connection.Exec("INSERT INTO tavrel_schema VALUES (1)"); !noted) {
            return noted.error();
        }
    }
    if (version < 2) {
        if (auto altered = connection.Exec(kVersion2); !altered) {
            return altered.error();
        }
        if (auto noted = connection.Exec("INSERT INTO tavrel_schema VALUES (2)"); !noted) {
            return noted.error();
        }
    }
    if (version < 3) {
        if (auto altered = connection.Exec(kVersion3); !altered) {
            return altered.error();
        }
        if (auto noted = connection.Exec("INSERT INTO tavrel_schema VALUES (3)"); !noted) {
            return noted.error();
        }
    }
    if (version < 4) {
        if (auto altered = connection.Exec(kVersion4); !altered) {
            return altered.error();
        }
        if (auto noted = connection.Exec("INSERT INTO tavrel_schema VALUES (4)"); !noted) {
            return noted.error();
        }
    }
    return {};
}

}  // namespace

Result<void> EnsureSchema(Connection& connection) {
    if (auto begun = connection.Exec("BEGIN"); !begun) {
        return begun.error();
    }
    auto done = inTransaction(connection);
    if (!done) {
        (void)connection.Exec("ROLLBACK");
        return done.error();
    }
    if (auto committed = connection.Exec("COMMIT"); !committed) {
        return committed.error();
    }
    return {};
}

}  // namespace tavrel::db
