// The platform's PostgreSQL database as a small pool of libpq connections. `Connect` proves that the
// database answers before anything else runs; every message names the target only in its redacted form,
// so the password never reaches a text or a log line. Queries always send their values as positional
// parameters ($1, $2, ...), never pasted into the SQL text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/config/config.h"
#include "platform/logging/logging.h"

namespace holdrim::database {

// The distinct condition of a single-row query that found no row.
extern const Error ErrNoRows;  // "no rows in result set"
// A query on a pool that was closed.
extern const Error ErrPoolClosed;  // "der verbindungspool ist geschlossen"

// One query parameter: a text value (or SQL NULL), sent as text unless `binary` is set (bytea values).
struct Param {
  std::optional<std::string> value;
  bool binary = false;
};
inline Param Text(std::string v) {
  return Param{std::move(v), false};
}
inline Param Bytes(std::string v) {
  return Param{std::move(v), true};
}
inline Param Null() {
  return Param{std::nullopt, false};
}

// One result row; every column in PostgreSQL's text form, NULL as nullopt.
struct Row {
  std::vector<std::optional<std::string>> Columns;
};

// Decodes a bytea column in PostgreSQL's hex text form ("\x0a1b...").
Result<std::string> DecodeBytea(std::string_view text);

// How the pool is set up: the libpq connection string, the most connections open at once and the time after
// which an idle connection is closed.
struct PoolSettings {
  std::string ConnectionString;
  int64_t MaxConnections = 4;
  std::chrono::nanoseconds MaxIdleTime = std::chrono::minutes(30);
};

// A pool of libpq connections, safe for concurrent use. Connections are opened on demand up to the maximum;
// a caller beyond it waits for one to come back (or for its context to end). A new connection tries the
// hosts of the connection string in order, and each address of a host name in turn, giving every address
// the full "connect_timeout". Idle connections older than the idle time are closed when the pool is next
// used. Every call can be cancelled through its context: the server is then asked to cancel the statement
// (waiting about a second at most for a server that does not answer) and the connection is dropped.
class ConnectionPool {
 public:
  explicit ConnectionPool(PoolSettings settings);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // All rows of a statement.
  Result<std::vector<Row>> Query(const Context& ctx, std::string_view sql,
                                 const std::vector<Param>& params = {});
  // The first row of a statement; ErrNoRows when there is none.
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, const std::vector<Param>& params = {});
  // A statement without rows; returns the number of rows it changed.
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const std::vector<Param>& params = {});
  // One round trip on a connection (opening one if none is idle).
  Status Ping(const Context& ctx);

  // Closes every idle connection and waits until the connections in use have come back, closing those too.
  // Later calls fail with ErrPoolClosed.
  void Close();

  // Figures for tests and logs: connections open (idle and in use) and idle.
  int64_t OpenConnections() const;
  int64_t IdleConnections() const;

 private:
  struct Conn;
  class Lease;
  Result<Lease> acquire(const Context& ctx);
  void release(std::unique_ptr<Conn> conn, bool reusable);
  void closeExpiredLocked(std::vector<std::unique_ptr<Conn>>& out);
  template <class F>
  auto withConnection(const Context& ctx, F&& f) -> decltype(f(std::declval<Conn&>()));

  PoolSettings settings_;
  mutable std::mutex mu_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int64_t open_ = 0;
  bool closed_ = false;
};

// The open database of one command.
struct Pool {
  std::shared_ptr<ConnectionPool> connectionPool;
  logging::LoggerPtr logger;
  std::string redactedConnectionString;

  // Closes the connection pool (waiting for connections in use) and logs "datenbankverbindung geschlossen".
  void Close();
  // The pool on which the registry runs its queries.
  ConnectionPool& Connections() const { return *connectionPool; }
};

// Opens the pool and checks the database with one round trip under a deadline of ConnectTimeout. The
// context bounds only the creation and that first check. Errors:
//   "die Datenbankkonfiguration ist ungültig (Ziel: %s)"                        (no cause: it could quote the
//   password) "der Verbindungspool zur Datenbank konnte nicht erstellt werden (Ziel: %s): %w" "die Datenbank
//   ist nicht erreichbar (Ziel: %s): %w"                           (no connection stays open)
Result<Pool> Connect(const Context& ctx, const logging::LoggerPtr& logger,
                     const config::DatabaseConfig& settings);

}  // namespace holdrim::database
