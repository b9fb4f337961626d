#include "db/schema.hpp"

#include <cstdint>
#include <string>

#include "db/transaction.hpp"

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
-- Admits waiting submitters oldest first while the queue has room, telling every instance (at
-- commit; each notification carries a seq, never client data). Call under the queue lock.
CREATE OR REPLACE FUNCTION tavrel_admit(capacity bigint) RETURNS SETOF bigint
LANGUAGE plpgsql AS $admit$
DECLARE
    admitted_seqs bigint[];
BEGIN
    WITH room AS (SELECT greatest(0, capacity - coalesce(sum(queued), 0)) AS n
                  FROM tavrel_totals),
    picked AS (SELECT s.seq FROM tavrel_submissions s
               WHERE s.status = 'queued' AND NOT s.admitted
               ORDER BY s.seq LIMIT (SELECT n FROM room)),
    done AS (UPDATE tavrel_submissions s SET admitted = true FROM picked
             WHERE s.seq = picked.seq RETURNING s.seq)
    SELECT coalesce(array_agg(done.seq ORDER BY done.seq), '{}') INTO admitted_seqs FROM done;
    PERFORM pg_notify('tavrel_admit', a::text) FROM unnest(admitted_seqs) a;
    IF cardinality(admitted_seqs) > 0 THEN
        PERFORM pg_notify('tavrel_work', '');
    END IF;
    RETURN QUERY SELECT unnest(admitted_seqs);
END
$admit$;
INSERT INTO tavrel_totals
SELECT count(*) FILTER (WHERE status = 'queued' AND admitted),
       coalesce(sum(bytes) FILTER (WHERE finished_seq IS NULL), 0),
       coalesce(sum(bytes) FILTER (WHERE finished_seq IS NOT NULL), 0),
       count(*) FILTER (WHERE finished_seq IS NOT NULL)
FROM tavrel_submissions;
)sql";

// Version 5: admission as one call of tavrel_submit for a whole batch of submitters, so that
// the queue lock is held for the statements inside the database only, not for round trips to
// an instance. Its lookups by id and by client run through EXECUTE, planned for each call: a
// plan that a connection cached while the table was nearly empty scans every row ever after.
constexpr const char* kVersion5 = R"sql(
-- Stores a batch of submissions in arrival order, each as a submit of its own would: refused
-- over its client's bound ('client') or, after forgetting the oldest finished records older
-- than `since` for room, over the byte budget ('busy'); otherwise stored, replacing what was
-- stored under its id, and then admitted while the queue has room ('admitted', or 'waiting').
-- One row per submission, in order. Takes the queue lock for the transaction. The decisions
-- are made record by record; the rows are then written by one statement per step.
CREATE OR REPLACE FUNCTION tavrel_submit(
    ids bytea[], codes bytea[], languages bytea[], inputs bytea[], outputs bytea[],
    memories bytea[], cpus bytea[], clients bytea[], statuses text[], queued_ats text[],
    started text[], completed text[], times text[], closes text[], sizes text[],
    capacity bigint, per_client bigint, budget bigint, max_finished bigint, since bigint,
    queue_lock bigint)
RETURNS TABLE (stored_seq bigint, verdict text) LANGUAGE plpgsql AS $submit$
DECLARE
    n integer := cardinality(ids);
    k integer;
    j integer;
    held bigint;
    size bigint;
    forgot bigint;
    forgot_rows bigint;
    finished_now bigint;
    total_rows bigint;
    known_clients bytea[] := '{}';
    pending bigint[] := '{}';
    verdicts text[] := array_fill('stored'::text, ARRAY[n]);
    new_seqs bigint[];
    admitted_seqs bigint[];
    stored_ids bytea[];
    digests bytea[];
    room bigint;
    older_waiting boolean;
    taken boolean;
BEGIN
    PERFORM pg_advisory_xact_lock(queue_lock);
    SELECT coalesce(sum(finished), 0), count(*) INTO finished_now, total_rows FROM tavrel_totals;
    IF total_rows > 64 THEN
        -- Folded by the holder of the queue lock only; rows of open transactions stay.
        WITH gone AS (DELETE FROM tavrel_totals RETURNING *)
        INSERT INTO tavrel_totals SELECT coalesce(sum(g.queued), 0), coalesce(sum(g.live_bytes), 0),
            coalesce(sum(g.finished_bytes), 0), coalesce(sum(g.finished), 0) FROM gone g;
    END IF;
    IF max_finished > 0 AND finished_now > max_finished THEN
        DELETE FROM tavrel_submissions WHERE seq IN (
            SELECT s.seq FROM tavrel_submissions s WHERE s.finished_seq IS NOT NULL
            ORDER BY s.finished_seq LIMIT finished_now - max_finished)
        AND split_part(completed_at, ' ', 1)::bigint < since;
    END IF;
    SELECT coalesce(sum(live_bytes), 0) + coalesce(sum(finished_bytes), 0) INTO held
    FROM tavrel_totals;
    IF per_client > 0 THEN
        -- Each client's queued and running ones (through the partial index; the count stops
        -- mattering at the bound).
        EXECUTE 'SELECT coalesce(array_agg(d.c), ''{}''), coalesce(array_agg(
                     (SELECT count(*) FROM tavrel_submissions t
                      WHERE t.client = d.c AND t.status IN (''queued'', ''running''))), ''{}'')
                 FROM (SELECT DISTINCT c FROM unnest($1) c WHERE c <> ''\x''::bytea) d'
        INTO known_clients, pending USING clients;
    END IF;
    FOR k IN 1 .. n LOOP
        size := sizes[k]::bigint;
        j := NULL;
        IF per_client > 0 AND clients[k] <> '\x'::bytea THEN
            j := array_position(known_clients, clients[k]);
            IF pending[j] >= per_client THEN
                verdicts[k] := 'client';
                CONTINUE;
            END IF;
        END IF;
        IF budget > 0 AND held + size > budget THEN
            -- The shortest run of oldest finished records old enough that covers what is over.
            LOOP
                WITH f AS (SELECT s.seq, s.bytes,
                                  sum(s.bytes) OVER (ORDER BY s.finished_seq) AS upto
                           FROM (SELECT x.seq, x.bytes, x.finished_seq FROM tavrel_submissions x
                                 WHERE x.finished_seq IS NOT NULL
                                 AND split_part(x.completed_at, ' ', 1)::bigint < since
                                 ORDER BY x.finished_seq LIMIT 256) s),
                gone AS (DELETE FROM tavrel_submissions WHERE seq IN
                         (SELECT f.seq FROM f WHERE f.upto - f.bytes < held + size - budget)
                         RETURNING bytes)
                SELECT coalesce(sum(gone.bytes), 0), count(*) INTO forgot, forgot_rows FROM gone;
                held := held - forgot;
                EXIT WHEN held + size <= budget OR forgot_rows < 256;
            END LOOP;
            IF held + size > budget THEN
                verdicts[k] := 'busy';
                CONTINUE;
            END IF;
        END IF;
        held := held + size;
        IF j IS NOT NULL THEN
            pending[j] := pending[j] + 1;
        END IF;
    END LOOP;
    -- A finished record under a stored one's id goes; a queued or running one stays, unseen,
    -- until its run ends (it still counts against its client meanwhile). Within the batch, an
    -- earlier one under a later one's id is stored already replaced.
    stored_ids := array(SELECT u.id FROM unnest(ids, verdicts) u(id, v) WHERE u.v = 'stored');
    digests := array(SELECT sha256(i) FROM unnest(stored_ids) i);
    EXECUTE 'SELECT EXISTS (SELECT 1 FROM tavrel_submissions s WHERE sha256(s.id) = ANY ($1)
                            AND s.id = ANY ($2) AND NOT s.replaced)'
    INTO taken USING digests, stored_ids;
    IF taken THEN
        EXECUTE 'WITH gone AS (DELETE FROM tavrel_submissions s
                               WHERE sha256(s.id) = ANY ($1) AND s.id = ANY ($2)
                               AND NOT s.replaced AND s.finished_seq IS NOT NULL)
                 UPDATE tavrel_submissions s SET replaced = true
                 WHERE sha256(s.id) = ANY ($1) AND s.id = ANY ($2)
                 AND NOT s.replaced AND s.finished_seq IS NULL' USING digests, stored_ids;
    END IF;
    -- With nobody older waiting, the first ones that fit are stored admitted; otherwise the
    -- waiters are admitted oldest first once these are stored.
    SELECT greatest(0, capacity - coalesce(sum(queued), 0)) INTO room FROM tavrel_totals;
    older_waiting := EXISTS (SELECT 1 FROM tavrel_submissions s
                             WHERE s.status = 'queued' AND NOT s.admitted);
    IF older_waiting THEN
        room := 0;
    END IF;
    -- In arrival order, so that the seqs (and the admission order) follow it.
    WITH added AS (
        INSERT INTO tavrel_submissions (id, code, language, input, status, queued_at,
            started_at, completed_at, output, memory, cpu, execution_time, close_input, bytes,
            client, replaced, admitted)
        SELECT u.id, u.code, u.language, u.input, u.status, u.queued_at, u.started_at,
               u.completed_at, u.output, u.memory, u.cpu, u.execution_time::float8,
               u.close_input::boolean, u.bytes::bigint, u.client, u.later > 0, u.rank <= room
        FROM (SELECT x.*, count(*) OVER (PARTITION BY x.id ORDER BY x.n
                                         ROWS BETWEEN 1 FOLLOWING AND UNBOUNDED FOLLOWING)
                          AS later,
                     row_number() OVER (ORDER BY x.n) AS rank
              FROM unnest(ids, codes, languages, inputs, statuses, queued_ats, started, completed,
                          outputs, memories, cpus, times, closes, sizes, clients, verdicts)
                   WITH ORDINALITY AS x(id, code, language, input, status, queued_at,
                        started_at, completed_at, output, memory, cpu, execution_time,
                        close_input, bytes, client, v, n)
              WHERE x.v = 'stored') u
        ORDER BY u.n
        RETURNING seq)
    SELECT coalesce(array_agg(added.seq ORDER BY added.seq), '{}') INTO new_seqs FROM added;
    IF older_waiting THEN
        SELECT coalesce(array_agg(a), '{}') INTO admitted_seqs FROM tavrel_admit(capacity) a;
    ELSE
        -- Their submitters are told by this answer: no notification is needed for them.
        admitted_seqs := new_seqs[1:room];
        IF cardinality(admitted_seqs) > 0 THEN
            PERFORM pg_notify('tavrel_work', '');
        END IF;
    END IF;
    RETURN QUERY
    SELECT w.s, CASE WHEN w.v <> 'stored' THEN w.v
                     WHEN w.s = ANY (admitted_seqs) THEN 'admitted' ELSE 'waiting' END
    FROM (SELECT u.n, u.v,
                 CASE WHEN u.v = 'stored' THEN new_seqs[(count(*) FILTER (WHERE u.v = 'stored')
                                                         OVER (ORDER BY u.n))::integer] END AS s
          FROM unnest(verdicts) WITH ORDINALITY AS u(v, n)) w
    ORDER BY w.n;
END
$submit$;
)sql";

// Version 6: a run on a pseudo-terminal and its window (the submit's tty, ttyCols and ttyRows),
// so that whichever instance runs the record runs it so.
constexpr const char* kVersion6 = R"sql(
ALTER TABLE tavrel_submissions ADD COLUMN tty boolean NOT NULL DEFAULT false;
ALTER TABLE tavrel_submissions ADD COLUMN tty_cols bigint NOT NULL DEFAULT 80;
ALTER TABLE tavrel_submissions ADD COLUMN tty_rows bigint NOT NULL DEFAULT 24;
)sql";

// Version 7: a request's own limits (the submit's "limits", as JSON text; NULL: none).
constexpr const char* kVersion7 = R"sql(
ALTER TABLE tavrel_submissions ADD COLUMN limits text;
)sql";

// Version 8: a run's command-line arguments (the submit's args; NULL when it had none), each
// followed by a NUL byte.
constexpr const char* kVersion8 = R"sql(
ALTER TABLE tavrel_submissions ADD COLUMN args bytea;
)sql";

// Version 9: the files written beside a run's source (the submit's files; NULL when it had
// none), as FilesBytes writes them.
constexpr const char* kVersion9 = R"sql(
ALTER TABLE tavrel_submissions ADD COLUMN files bytea;
)sql";

// Version 10: result callbacks. The submit's callbackUrl (NULL when it had none), and the
// deliveries still to make: a row per finished record with a callback, written by a trigger in
// the transaction that ends the record, whichever path ends it (its worker's last write, a
// lapsed instance's end, a record no worker could take), so that no end goes without its row.
// An instance claims a due row until `claimed_until` while it makes an attempt; a claim that
// lapses (its instance died) leaves the row to any other. The result bytes are read when the
// delivery is made. The submit forgets no finished record whose delivery is still to make:
// tavrel_submit as in version 5, its two forgetting deletes sparing those.
constexpr const char* kVersion10 = R"sql(
ALTER TABLE tavrel_submissions ADD COLUMN callback_url bytea;
CREATE TABLE tavrel_callbacks (
    submission    bigint PRIMARY KEY,
    id            bytea NOT NULL,
    url           bytea NOT NULL,
    attempts      integer NOT NULL DEFAULT 0,
    next_at       timestamptz NOT NULL DEFAULT now(),
    claimed_by    text,
    claimed_until timestamptz
);
CREATE INDEX tavrel_callbacks_due ON tavrel_callbacks (next_at);
CREATE OR REPLACE FUNCTION tavrel_callback_due() RETURNS trigger LANGUAGE plpgsql AS $due$
BEGIN
    INSERT INTO tavrel_callbacks (submission, id, url) VALUES (NEW.seq, NEW.id, NEW.callback_url)
    ON CONFLICT (submission) DO NOTHING;
    RETURN NULL;
END
$due$;
CREATE TRIGGER tavrel_callback_due AFTER UPDATE OF finished_seq ON tavrel_submissions
    FOR EACH ROW WHEN (OLD.finished_seq IS NULL AND NEW.finished_seq IS NOT NULL
                       AND NEW.callback_url IS NOT NULL AND NOT NEW.replaced)
    EXECUTE FUNCTION tavrel_callback_due();
-- As in version 5, sparing the finished records whose callback is still to be delivered.
CREATE OR REPLACE FUNCTION tavrel_submit(
    ids bytea[], codes bytea[], languages bytea[], inputs bytea[], outputs bytea[],
    memories bytea[], cpus bytea[], clients bytea[], statuses text[], queued_ats text[],
    started text[], completed text[], times text[], closes text[], sizes text[],
    capacity bigint, per_client bigint, budget bigint, max_finished bigint, since bigint,
    queue_lock bigint)
RETURNS TABLE (stored_seq bigint, verdict text) LANGUAGE plpgsql AS $submit$
DECLARE
    n integer := cardinality(ids);
    k integer;
    j integer;
    held bigint;
    size bigint;
    forgot bigint;
    forgot_rows bigint;
    finished_now bigint;
    total_rows bigint;
    known_clients bytea[] := '{}';
    pending bigint[] := '{}';
    verdicts text[] := array_fill('stored'::text, ARRAY[n]);
    new_seqs bigint[];
    admitted_seqs bigint[];
    stored_ids bytea[];
    digests bytea[];
    room bigint;
    older_waiting boolean;
    taken boolean;
BEGIN
    PERFORM pg_advisory_xact_lock(queue_lock);
    SELECT coalesce(sum(finished), 0), count(*) INTO finished_now, total_rows FROM tavrel_totals;
    IF total_rows > 64 THEN
        -- Folded by the holder of the queue lock only; rows of open transactions stay.
        WITH gone AS (DELETE FROM tavrel_totals RETURNING *)
        INSERT INTO tavrel_totals SELECT coalesce(sum(g.queued), 0), coalesce(sum(g.live_bytes), 0),
            coalesce(sum(g.finished_bytes), 0), coalesce(sum(g.finished), 0) FROM gone g;
    END IF;
    IF max_finished > 0 AND finished_now > max_finished THEN
        DELETE FROM tavrel_submissions WHERE seq IN (
            SELECT s.seq FROM tavrel_submissions s WHERE s.finished_seq IS NOT NULL
            ORDER BY s.finished_seq LIMIT finished_now - max_finished)
        AND split_part(completed_at, ' ', 1)::bigint < since
        AND NOT EXISTS (SELECT 1 FROM tavrel_callbacks c
                        WHERE c.submission = tavrel_submissions.seq);
    END IF;
    SELECT coalesce(sum(live_bytes), 0) + coalesce(sum(finished_bytes), 0) INTO held
    FROM tavrel_totals;
    IF per_client > 0 THEN
        -- Each client's queued and running ones (through the partial index; the count stops
        -- mattering at the bound).
        EXECUTE 'SELECT coalesce(array_agg(d.c), ''{}''), coalesce(array_agg(
                     (SELECT count(*) FROM tavrel_submissions t
                      WHERE t.client = d.c AND t.status IN (''queued'', ''running''))), ''{}'')
                 FROM (SELECT DISTINCT c FROM unnest($1) c WHERE c <> ''\x''::bytea) d'
        INTO known_clients, pending USING clients;
    END IF;
    FOR k IN 1 .. n LOOP
        size := sizes[k]::bigint;
        j := NULL;
        IF per_client > 0 AND clients[k] <> '\x'::bytea THEN
            j := array_position(known_clients, clients[k]);
            IF pending[j] >= per_client THEN
                verdicts[k] := 'client';
                CONTINUE;
            END IF;
        END IF;
        IF budget > 0 AND held + size > budget THEN
            -- The shortest run of oldest finished records old enough that covers what is over.
            LOOP
                WITH f AS (SELECT s.seq, s.bytes,
                                  sum(s.bytes) OVER (ORDER BY s.finished_seq) AS upto
                           FROM (SELECT x.seq, x.bytes, x.finished_seq FROM tavrel_submissions x
                                 WHERE x.finished_seq IS NOT NULL
                                 AND split_part(x.completed_at, ' ', 1)::bigint < since
                                 AND NOT EXISTS (SELECT 1 FROM tavrel_callbacks c
                                                 WHERE c.submission = x.seq)
                                 ORDER BY x.finished_seq LIMIT 256) s),
                gone AS (DELETE FROM tavrel_submissions WHERE seq IN
                         (SELECT f.seq FROM f WHERE f.upto - f.bytes < held + size - budget)
                         RETURNING bytes)
                SELECT coalesce(sum(gone.bytes), 0), count(*) INTO forgot, forgot_rows FROM gone;
                held := held - forgot;
                EXIT WHEN held + size <= budget OR forgot_rows < 256;
            END LOOP;
            IF held + size > budget THEN
                verdicts[k] := 'busy';
                CONTINUE;
            END IF;
        END IF;
        held := held + size;
        IF j IS NOT NULL THEN
            pending[j] := pending[j] + 1;
        END IF;
    END LOOP;
    -- A finished record under a stored one's id goes; a queued or running one stays, unseen,
    -- until its run ends (it still counts against its client meanwhile). Within the batch, an
    -- earlier one under a later one's id is stored already replaced.
    stored_ids := array(SELECT u.id FROM unnest(ids, verdicts) u(id, v) WHERE u.v = 'stored');
    digests := array(SELECT sha256(i) FROM unnest(stored_ids) i);
    EXECUTE 'SELECT EXISTS (SELECT 1 FROM tavrel_submissions s WHERE sha256(s.id) = ANY ($1)
                            AND s.id = ANY ($2) AND NOT s.replaced)'
    INTO taken USING digests, stored_ids;
    IF taken THEN
        EXECUTE 'WITH gone AS (DELETE FROM tavrel_submissions s
                               WHERE sha256(s.id) = ANY ($1) AND s.id = ANY ($2)
                               AND NOT s.replaced AND s.finished_seq IS NOT NULL)
                 UPDATE tavrel_submissions s SET replaced = true
                 WHERE sha256(s.id) = ANY ($1) AND s.id = ANY ($2)
                 AND NOT s.replaced AND s.finished_seq IS NULL' USING digests, stored_ids;
    END IF;
    -- With nobody older waiting, the first ones that fit are stored admitted; otherwise the
    -- waiters are admitted oldest first once these are stored.
    SELECT greatest(0, capacity - coalesce(sum(queued), 0)) INTO room FROM tavrel_totals;
    older_waiting := EXISTS (SELECT 1 FROM tavrel_submissions s
                             WHERE s.status = 'queued' AND NOT s.admitted);
    IF older_waiting THEN
        room := 0;
    END IF;
    -- In arrival order, so that the seqs (and the admission order) follow it.
    WITH added AS (
        INSERT INTO tavrel_submissions (id, code, language, input, status, queued_at,
            started_at, completed_at, output, memory, cpu, execution_time, close_input, bytes,
            client, replaced, admitted)
        SELECT u.id, u.code, u.language, u.input, u.status, u.queued_at, u.started_at,
               u.completed_at, u.output, u.memory, u.cpu, u.execution_time::float8,
               u.close_input::boolean, u.bytes::bigint, u.client, u.later > 0, u.rank <= room
        FROM (SELECT x.*, count(*) OVER (PARTITION BY x.id ORDER BY x.n
                                         ROWS BETWEEN 1 FOLLOWING AND UNBOUNDED FOLLOWING)
                          AS later,
                     row_number() OVER (ORDER BY x.n) AS rank
              FROM unnest(ids, codes, languages, inputs, statuses, queued_ats, started, completed,
                          outputs, memories, cpus, times, closes, sizes, clients, verdicts)
                   WITH ORDINALITY AS x(id, code, language, input, status, queued_at,
                        started_at, completed_at, output, memory, cpu, execution_time,
                        close_input, bytes, client, v, n)
              WHERE x.v = 'stored') u
        ORDER BY u.n
        RETURNING seq)
    SELECT coalesce(array_agg(added.seq ORDER BY added.seq), '{}') INTO new_seqs FROM added;
    IF older_waiting THEN
        SELECT coalesce(array_agg(a), '{}') INTO admitted_seqs FROM tavrel_admit(capacity) a;
    ELSE
        -- Their submitters are told by this answer: no notification is needed for them.
        admitted_seqs := new_seqs[1:room];
        IF cardinality(admitted_seqs) > 0 THEN
            PERFORM pg_notify('tavrel_work', '');
        END IF;
    END IF;
    RETURN QUERY
    SELECT w.s, CASE WHEN w.v <> 'stored' THEN w.v
                     WHEN w.s = ANY (admitted_seqs) THEN 'admitted' ELSE 'waiting' END
    FROM (SELECT u.n, u.v,
                 CASE WHEN u.v = 'stored' THEN new_seqs[(count(*) FILTER (WHERE u.v = 'stored')
                                                         OVER (ORDER BY u.n))::integer] END AS s
          FROM unnest(verdicts) WITH ORDINALITY AS u(v, n)) w
    ORDER BY w.n;
END
$submit$;
)sql";

// Version 11: a submission's test cases and their results (JSON text, each result's output in
// base64 of its bytes; NULL when it had none, and until they have run).
constexpr const char* kVersion11 = R"sql(
ALTER TABLE tavrel_submissions ADD COLUMN test_cases text;
ALTER TABLE tavrel_submissions ADD COLUMN test_results text;
)sql";

// The advisory lock under which one instance at a time creates or upgrades the schema.
constexpr std::int64_t kSchemaLock = 7461767265736368;

Result<void> upgrade(Connection& connection) {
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
    if (version < 5) {
        if (auto replaced = connection.Exec(kVersion5); !replaced) {
            return replaced.error();
        }
        if (auto noted = connection.Exec("INSERT INTO tavrel_schema VALUES (5)"); !noted) {
            return noted.error();
        }
    }
    if (version < 6) {
        if (auto altered = connection.Exec(kVersion6); !altered) {
            return altered.error();
        }
        if (auto noted = connection.Exec("INSERT INTO tavrel_schema VALUES (6)"); !noted) {
            return noted.error();
        }
    }
    if (version < 7) {
        if (auto altered = connection.Exec(kVersion7); !altered) {
            return altered.error();
        }
        if (auto noted = connection.Exec("INSERT INTO tavrel_schema VALUES (7)"); !noted) {
            return noted.error();
        }
    }
    if (version < 8) {
        if (auto altered = connection.Exec(kVersion8); !altered) {
            return altered.error();
        }
        if (auto noted = connection.Exec("INSERT INTO tavrel_schema VALUES (8)"); !noted) {
            return noted.error();
        }
    }
    if (version < 9) {
        if (auto altered = connection.Exec(kVersion9); !altered) {
            return altered.error();
        }
        if (auto noted = connection.Exec("INSERT INTO tavrel_schema VALUES (9)"); !noted) {
            return noted.error();
        }
    }
    if (version < 10) {
        if (auto altered = connection.Exec(kVersion10); !altered) {
            return altered.error();
        }
        if (auto noted = connection.Exec("INSERT INTO tavrel_schema VALUES (10)"); !noted) {
            return noted.error();
        }
    }
    if (version < 11) {
        if (auto altered = connection.Exec(kVersion11); !altered) {
            return altered.error();
        }
        if (auto noted = connection.Exec("INSERT INTO tavrel_schema VALUES (11)"); !noted) {
            return noted.error();
        }
    }
    return {};
}

}  // namespace

Result<void> EnsureSchema(Connection& connection) {
    return InTransaction(connection, kSchemaLock, [&] { return upgrade(connection); });
}

}  // namespace tavrel::db
