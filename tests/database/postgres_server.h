// A real PostgreSQL server for tests: a private cluster in a temporary directory, listening on 127.0.0.1
// and a free port, with password (SCRAM) authentication. initdb refuses to run as root, so under root the
// server's programs run as the system user "postgres". One server serves the whole test process; it is
// started on first use and stopped when the process ends.
#pragma once

#include <string>
#include <vector>

#include "platform/config/config.h"

namespace holdrim::testing {

struct PostgresServer {
  std::string Host = "127.0.0.1";
  int Port = 0;
  std::string User;
  std::string Password;  // contains characters that need escaping in a URL ("@", "/", ":")
  std::string Database = "postgres";
  std::string LogFile;  // the server's own log, shown when a test needs it

  // A database configuration for this server (pool of 4, idle 1 minute, connect timeout 5 s, sslmode
  // disable).
  config::DatabaseConfig Config() const;
};

// The process-wide server; a failure to start it aborts the test with the reason.
const PostgresServer& SharedPostgresServer();

// Runs SQL through psql-free means: opens a direct connection as the superuser and executes the statements
// (for test set-up only: creating tables and rows). Returns an empty text on success, else libpq's error.
std::string ExecuteAsSuperuser(const std::string& sql);

// Stops every process of the shared server with SIGSTOP while it lives: open connections stay open and the
// kernel still takes new ones into the listening socket's backlog, but nothing is ever answered, as with a
// database host that hangs. The server goes on when the guard ends.
class StalledPostgresServer {
 public:
  StalledPostgresServer();
  ~StalledPostgresServer();
  StalledPostgresServer(const StalledPostgresServer&) = delete;
  StalledPostgresServer& operator=(const StalledPostgresServer&) = delete;

 private:
  std::vector<int> stopped_;  // the postmaster first, then its children
};

}  // namespace holdrim::testing
