#pragma once

#include <string>

namespace tavrel::testing {

// A throw-away PostgreSQL cluster of the test's own: initdb into a temporary directory and a
// server on a Unix socket in it (no TCP), both run as the `postgres` user, since the server
// refuses root. fsync is off: nothing here must survive a power loss. Stopped and removed on
// destruction. Throws std::runtime_error when it cannot be made.
class PgCluster {
  public:
    PgCluster();
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // A libpq connection string for the cluster's database `database`.
    std::string Url(const std::string& database = "postgres") const;

    // Stops the server (clients see their connections end) and starts it again.
    void Stop();
    void Start();

    // Runs one SQL text with psql as the cluster's superuser; its output.
    std::string Sql(const std::string& sql) const;

    // Drops every table and sequence the service makes, so that the next instance or store
    // starts on an empty schema.
    void DropServiceSchema() const;

  private:
    std::string run(const std::string& command) const;

    std::string bin_;   // the server's binaries
    std::string root_;  // data/, the socket and the log
};

}  // namespace tavrel::testing
