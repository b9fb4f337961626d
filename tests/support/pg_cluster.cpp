/*
 * Drives a private PostgreSQL server through shell commands. The constructor makes a directory,
 * hands it to the postgres user, runs initdb in it and starts the server; Url and Sql then reach
 * the server through the socket in that directory. Commands go through run, which turns a non-zero
 * exit into an exception.
 */
#include "pg_cluster.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace tavrel::testing {
namespace {

std::string findBinaries() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        const auto bin = entry.path() / "bin";
        if (std::filesystem::exists(bin / "initdb")) {
            return bin.string();
        }
    }
    throw std::runtime_error("no PostgreSQL server under /usr/lib/postgresql (scripts/setup.sh)");
}

}  // namespace

PgCluster::PgCluster() : bin_(findBinaries()) {
    std::string pattern = "/tmp/tavrel-pg-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    root_ = pattern;
    run("chown postgres: " + root_);
    run("runuser -u postgres -- " + bin_ + "/initdb -D " + root_ +
        "/data -A trust -U tavrel --no-sync -E UTF8 --locale=C.UTF-8 >/dev/null");
    Start();
}

PgCluster::~PgCluster() {
    try {
        // Immediate mode skips the shutdown checkpoint, as the data is deleted next; `|| true`
        // covers a server already stopped.
        run("runuser -u postgres -- " + bin_ + "/pg_ctl -D " + root_ +
            "/data -m immediate -w stop >/dev/null 2>&1 || true");
    } catch (...) {
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::string PgCluster::Url(const std::string& database) const {
    // libpq takes a host that starts with a slash as a socket directory. The port only names the
    // socket file there, so clusters side by side can all use 5432.
    return "host=" + root_ + " port=5432 user=tavrel dbname=" + database;
}

void PgCluster::Start() {
    // With -l the server writes to the log instead of holding run's pipe open, which would keep
    // its read loop waiting.
    run("runuser -u postgres -- " + bin_ + "/pg_ctl -D " + root_ + "/data -l " + root_ +
        "/log -w -t 60 -o \"-p 5432 -k " + root_ +
        " -c listen_addresses='' -c fsync=off -c max_connections=300\" start >/dev/null");
}

void PgCluster::Stop() {
    run("runuser -u postgres -- " + bin_ + "/pg_ctl -D " + root_ +
        "/data -m fast -w -t 60 stop >/dev/null");
}

void PgCluster::DropServiceSchema() const {
    Sql("DROP TABLE IF EXISTS tavrel_submissions, tavrel_instances, tavrel_messages, "
        "tavrel_output, tavrel_totals, tavrel_schema, tavrel_callbacks; "
        "DROP SEQUENCE IF EXISTS tavrel_finished_seq; "
        "DROP FUNCTION IF EXISTS tavrel_count, tavrel_admit, tavrel_submit, tavrel_callback_due;");
}

std::string PgCluster::Sql(const std::string& sql) const {
    // A file spares the SQL any shell quoting. Each call overwrites it, so calls on one cluster
    // must not overlap.
    const std::string file = root_ + "/query.sql";
    {
        std::unique_ptr<FILE, decltype(&fclose)> out(fopen(file.c_str(), "w"), &fclose);
        if (!out) {
            throw std::runtime_error("cannot write " + file);
        }
        fputs(sql.c_str(), out.get());
    }
    // ON_ERROR_STOP turns a failed statement into a non-zero exit, so run throws. -A and -t leave
    // bare values: SELECT 1 gives "1" and a newline.
    return run(bin_ + "/psql -X -q -A -t -v ON_ERROR_STOP=1 -h " + root_ +
               " -p 5432 -U tavrel postgres -f " + file);
}

std::string PgCluster::run(const std::string& command) const {
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen((command + " 2>&1").c_str(), "r"), &pclose);
    if (!pipe) {
        throw std::runtime_error("cannot run: " + command);
    }
    std::string output;
    std::array<char, 4096> buffer;
    while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe.get())) {
        output.append(buffer.data(), n);
    }
    // release() keeps the deleter from closing the pipe a second time. The status is in wait form,
    // so exit code 1 shows as 256.
    const int status = pclose(pipe.release());
    if (status != 0) {
        throw std::runtime_error("failed (" + std::to_string(status) + "): " + command + "\n" +
                                 output);
    }
    return output;
}

}  // namespace tavrel::testing
