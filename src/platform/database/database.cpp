// The libpq pool. libpq has no pool of its own and its blocking calls cannot be interrupted, so every
// connection is driven through libpq's non-blocking interface: the socket is polled in short slices, and
// between them the caller's context is asked whether the call should end. The cancel request, which this
// libpq offers only as a blocking call, runs on a helper thread that the caller waits for a bounded time.
#include "platform/database/database.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <map>
#include <system_error>
#include <thread>

#include "platform/net/resolve.h"

namespace holdrim::database {

const Error ErrNoRows("no rows in result set");
const Error ErrPoolClosed("der verbindungspool ist geschlossen");

namespace {

using Clock = std::chrono::steady_clock;

// How long one poll may sleep before the context is asked again.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

// libpq's messages end with a line feed and continue on indented lines; one line reads better inside ours.
std::string oneLine(const char* message) {
  std::string out;
  bool space = false;
  for (const char* p = message ? message : ""; *p; ++p) {
    if (*p == '\n' || *p == '\t' || *p == '\r') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += *p;
  }
  return out.empty() ? std::string("unbekannter fehler des datenbankclients") : out;
}

// Waits until the socket is ready for reading or writing, the deadline passes or the context ends.
Status waitSocket(const Context& ctx, int fd, bool forWrite, std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kPollSlice);
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return Fail(ErrDeadlineExceeded);
      slice = std::min(slice, left + std::chrono::milliseconds(1));
    }
    pollfd pfd{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int n = ::poll(&pfd, 1, static_cast<int>(slice.count()));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return Fail(ErrnoError("poll", errno));
  }
}

// The connect time limit that the connection string names in "connect_timeout" (whole seconds; libpq's
// non-blocking connect does not apply it by itself).
std::optional<std::chrono::seconds> connectTimeoutOf(const std::string& conninfo) {
  char* errmsg = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &errmsg);
  if (errmsg) PQfreemem(errmsg);
  if (!options) return std::nullopt;
  std::optional<std::chrono::seconds> out;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (std::string_view(o->keyword) == "connect_timeout" && o->val && *o->val) {
      int64_t secs = 0;
      std::string_view v(o->val);
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
      if (ec == std::errc() && p == v.data() + v.size() && secs > 0) {
        // libpq treats values below 2 seconds as 2.
        out = std::chrono::seconds(std::max<int64_t>(secs, 2));
      }
    }
  }
  PQconninfoFree(options);
  return out;
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    out.emplace_back(
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

std::string joinList(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

// The parameters handed to libpq for one connection, as keyword/value pairs.
struct connectParameters {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  bool expandDatabaseName = false;
};

// Parses the connection string and resolves its host names here, so that libpq gets each address as
// "hostaddr" beside its name in "host": the static program has no NSS modules for libpq's own lookup.
// "host" stays, so that TLS checks the certificate against the name and the password file matches it.
// A name with several addresses becomes one host entry per address, tried in order like libpq does;
// socket directories and given "hostaddr" values are passed through untouched. A connection string that
// does not parse is handed to libpq as it is, which reports the fault itself.
Result<connectParameters> resolveParameters(const Context& ctx, const std::string& conninfo,
                                            std::optional<Clock::time_point> deadline) {
  connectParameters out;
  char* errmsg = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &errmsg);
  if (errmsg) PQfreemem(errmsg);
  if (!options) {
    out.keys = {"dbname"};
    out.values = {conninfo};
    out.expandDatabaseName = true;
    return out;
  }
  std::map<std::string, std::string> given;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (o->val) given[o->keyword] = o->val;
  }
  PQconninfoFree(options);
  // Unset values fall back to libpq's environment variables, so they are read here the same way.
  auto valueOf = [&](const char* key, const char* environment) -> std::string {
    if (auto it = given.find(key); it != given.end()) return it->second;
    const char* v = std::getenv(environment);
    return v ? v : "";
  };
  const std::string hostText = valueOf("host", "PGHOST");
  const std::string hostaddrText = valueOf("hostaddr", "PGHOSTADDR");
  const std::string portText = valueOf("port", "PGPORT");

  std::vector<std::string> hosts, hostaddrs, ports;
  bool anyAddress = false;
  const auto names = splitList(hostText);
  const auto givenPorts = splitList(portText);
  // A port list that fits no host list is left for libpq to report.
  if (!hostText.empty() && hostaddrText.empty() &&
      (givenPorts.size() == 1 || givenPorts.size() == names.size())) {
    std::optional<Error> firstFailure;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      const std::string port = givenPorts.size() == names.size() ? givenPorts[i] : givenPorts.front();
      if (name.empty() || name.front() == '/' || name.front() == '@') {  // default or a socket directory
        hosts.push_back(name);
        hostaddrs.emplace_back();
        ports.push_back(port);
        continue;
      }
      auto found = net::LookupHost(ctx, name, 0, deadline);
      if (!found) {
        if (auto err = ctx.Err()) return Fail(*err);
        if (Is(found.error(), net::ErrLookupTimeout)) return Fail(found.error());
        if (!firstFailure) firstFailure = found.error();
        continue;  // the other hosts of the list may still answer
      }
      for (const auto& address : *found) {
        hosts.push_back(name);
        hostaddrs.push_back(address.Text());
        ports.push_back(port);
        anyAddress = true;
      }
    }
    if (hosts.empty() && firstFailure) return Fail(*firstFailure);
  }
  for (const auto& [key, value] : given) {
    if (anyAddress && (key == "host" || key == "hostaddr" || key == "port")) continue;
    out.keys.push_back(key);
    out.values.push_back(value);
  }
  if (anyAddress) {
    out.keys.insert(out.keys.end(), {"host", "hostaddr"});
    out.values.insert(out.values.end(), {joinList(hosts), joinList(hostaddrs)});
    if (!portText.empty()) {
      out.keys.push_back("port");
      out.values.push_back(joinList(ports));
    }
  }
  return out;
}

}  // namespace

struct ConnectionPool::Conn {
  PGconn* pg = nullptr;
  Clock::time_point idleSince{};
  ~Conn() {
    if (pg) PQfinish(pg);
  }
};

// A connection borrowed from the pool; it goes back when the lease ends, or is closed when the exchange
// left it in an unknown state.
class ConnectionPool::Lease {
 public:
  Lease(ConnectionPool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&& other) noexcept
      : pool_(other.pool_), conn_(std::move(other.conn_)), reusable_(other.reusable_) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (conn_) pool_->release(std::move(conn_), reusable_);
  }
  Conn& conn() { return *conn_; }
  void discard() { reusable_ = false; }

 private:
  ConnectionPool* pool_;
  std::unique_ptr<Conn> conn_;
  bool reusable_ = true;
};

ConnectionPool::ConnectionPool(PoolSettings settings) : settings_(std::move(settings)) {
  if (settings_.MaxConnections < 1) settings_.MaxConnections = 1;
}

ConnectionPool::~ConnectionPool() {
  Close();
}

void ConnectionPool::closeExpiredLocked(std::vector<std::unique_ptr<Conn>>& out) {
  if (settings_.MaxIdleTime.count() <= 0) return;
  auto now = Clock::now();
  auto expired = std::stable_partition(idle_.begin(), idle_.end(), [&](const std::unique_ptr<Conn>& c) {
    return now - c->idleSince < settings_.MaxIdleTime;
  });
  for (auto it = expired; it != idle_.end(); ++it) out.push_back(std::move(*it));
  open_ -= static_cast<int64_t>(idle_.end() - expired);
  idle_.erase(expired, idle_.end());
}

void ConnectionPool::release(std::unique_ptr<Conn> conn, bool reusable) {
  std::vector<std::unique_ptr<Conn>> toClose;
  {
    std::lock_guard lock(mu_);
    reusable = reusable && !closed_ && PQstatus(conn->pg) == CONNECTION_OK &&
               PQtransactionStatus(conn->pg) == PQTRANS_IDLE;
    if (reusable) {
      conn->idleSince = Clock::now();
      idle_.push_back(std::move(conn));
    } else {
      toClose.push_back(std::move(conn));
      --open_;
    }
    closeExpiredLocked(toClose);
  }
  returned_.notify_all();
  // toClose ends here, outside the lock: PQfinish may wait on the network.
}

Result<ConnectionPool::Lease> ConnectionPool::acquire(const Context& ctx) {
  std::vector<std::unique_ptr<Conn>> toClose;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return Fail(ErrPoolClosed);
      if (auto err = ctx.Err()) return Fail(*err);
      closeExpiredLocked(toClose);
      if (!idle_.empty()) {
        // The most recently used connection first, so that the others can age out.
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(conn));
      }
      if (open_ < settings_.MaxConnections) {
        ++open_;
        break;
      }
      returned_.wait_for(lock, kPollSlice);
    }
  }
  toClose.clear();

  // A new connection, opened outside the lock. Its slot is already counted; a failure gives it back.
  auto conn = std::make_unique<Conn>();
  auto giveBack = [&] {
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    returned_.notify_all();
  };
  std::optional<Clock::time_point> deadline;
  if (auto t = connectTimeoutOf(settings_.ConnectionString)) deadline = Clock::now() + *t;
  if (auto d = ctx.Deadline(); d && (!deadline || *d < *deadline)) deadline = d;

  auto parameters = resolveParameters(ctx, settings_.ConnectionString, deadline);
  if (!parameters) {
    giveBack();
    if (Is(parameters.error(), net::ErrLookupTimeout) && !ctx.Err()) {
      return Fail("die verbindung zur datenbank kam nicht rechtzeitig zustande");
    }
    return Fail(parameters.error());
  }
  std::vector<const char*> keys, values;
  for (size_t i = 0; i < parameters->keys.size(); ++i) {
    keys.push_back(parameters->keys[i].c_str());
    values.push_back(parameters->values[i].c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  conn->pg = PQconnectStartParams(keys.data(), values.data(), parameters->expandDatabaseName ? 1 : 0);
  if (!conn->pg) {
    giveBack();
    return Fail("der datenbankclient konnte keine verbindung anlegen");
  }

  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (PQstatus(conn->pg) != CONNECTION_BAD && state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
    int fd = PQsocket(conn->pg);
    if (fd >= 0) {
      if (auto st = waitSocket(ctx, fd, state == PGRES_POLLING_WRITING, deadline); !st) {
        giveBack();
        if (Is(st.error(), ErrDeadlineExceeded) && !ctx.Err()) {
          return Fail("die verbindung zur datenbank kam nicht rechtzeitig zustande");
        }
        return Fail(st.error());
      }
    }
    state = PQconnectPoll(conn->pg);
  }
  if (PQstatus(conn->pg) != CONNECTION_OK) {
    std::string text = oneLine(PQerrorMessage(conn->pg));
    giveBack();
    return Fail(std::move(text));
  }
  if (PQsetnonblocking(conn->pg, 1) != 0) {
    std::string text = oneLine(PQerrorMessage(conn->pg));
    giveBack();
    return Fail(std::move(text));
  }
  return Lease(this, std::move(conn));
}

namespace {

// How long a caller waits for the server to take a cancel request.
constexpr auto kCancelTimeLimit = std::chrono::seconds(1);
// At most this many cancel requests may hang on unresponsive servers at once; beyond that a statement is
// given up without one.
constexpr int kMaxPendingCancels = 4;
std::atomic<int> pendingCancels{0};

// Asks the server to cancel the statement running on `pg`. libpq's PQcancel opens a connection of its own
// and then waits, with blocking calls and no time limit, until the server has taken the request; a server
// that has stopped answering would hold the caller there for good, and with it the command that Ctrl-C
// should end. So the request runs on a helper thread that the caller waits for at most kCancelTimeLimit; a
// request still hanging then is left to finish on its own. The caller drops the connection in any case, so
// a late cancel can never hit a later statement.
void cancelStatement(PGconn* pg) {
  struct request {
    explicit request(PGcancel* c) : cancel(c) {}
    ~request() { PQfreeCancel(cancel); }
    PGcancel* cancel;
    std::mutex mu;
    std::condition_variable finished;
    bool done = false;
  };
  if (pendingCancels.fetch_add(1) >= kMaxPendingCancels) {
    pendingCancels.fetch_sub(1);
    return;
  }
  PGcancel* cancel = PQgetCancel(pg);
  if (!cancel) {
    pendingCancels.fetch_sub(1);
    return;
  }
  auto shared = std::make_shared<request>(cancel);
  std::thread helper;
  try {
    helper = std::thread([shared] {
      char message[256];
      PQcancel(shared->cancel, message, sizeof message);
      pendingCancels.fetch_sub(1);
      {
        std::lock_guard lock(shared->mu);
        shared->done = true;
      }
      shared->finished.notify_all();
    });
  } catch (const std::system_error&) {
    pendingCancels.fetch_sub(1);  // no thread to spare: the connection is dropped without a cancel
    return;
  }
  bool done = false;
  {
    std::unique_lock lock(shared->mu);
    done = shared->finished.wait_for(lock, kCancelTimeLimit, [&] { return shared->done; });
  }
  if (done) {
    helper.join();
  } else {
    helper.detach();
  }
}

// Sends the statement and collects its result on a non-blocking connection. When the context ends the
// server is asked to cancel (for at most kCancelTimeLimit) and the caller drops the connection.
Result<PGresult*> runStatement(const Context& ctx, PGconn* pg, std::string_view sql,
                               const std::vector<Param>& params) {
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const auto& p : params) {
    values.push_back(p.value ? p.value->data() : nullptr);
    lengths.push_back(p.value ? static_cast<int>(p.value->size()) : 0);
    formats.push_back(p.binary ? 1 : 0);
  }
  std::string text(sql);
  if (!PQsendQueryParams(pg, text.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                         lengths.data(), formats.data(), 0)) {
    return Fail(oneLine(PQerrorMessage(pg)));
  }
  auto deadline = ctx.Deadline();
  // Flush the statement out.
  for (;;) {
    int r = PQflush(pg);
    if (r == 0) break;
    if (r < 0) return Fail(oneLine(PQerrorMessage(pg)));
    if (auto st = waitSocket(ctx, PQsocket(pg), true, deadline); !st) {
      cancelStatement(pg);
      return Fail(st.error());
    }
    if (!PQconsumeInput(pg)) return Fail(oneLine(PQerrorMessage(pg)));
  }
  PGresult* first = nullptr;
  for (;;) {
    while (PQisBusy(pg)) {
      if (auto st = waitSocket(ctx, PQsocket(pg), false, deadline); !st) {
        if (first) PQclear(first);
        cancelStatement(pg);
        return Fail(st.error());
      }
      if (!PQconsumeInput(pg)) {
        if (first) PQclear(first);
        return Fail(oneLine(PQerrorMessage(pg)));
      }
    }
    PGresult* r = PQgetResult(pg);
    if (!r) break;
    if (!first) {
      first = r;
    } else {
      PQclear(r);
    }
  }
  if (!first) return Fail(oneLine(PQerrorMessage(pg)));
  auto status = PQresultStatus(first);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY) {
    std::string message;
    const char* primary = PQresultErrorField(first, PG_DIAG_MESSAGE_PRIMARY);
    const char* severity = PQresultErrorField(first, PG_DIAG_SEVERITY);
    const char* code = PQresultErrorField(first, PG_DIAG_SQLSTATE);
    if (primary) {
      message = fmt::format("{}: {}", severity ? severity : "ERROR", primary);
      if (code) message += fmt::format(" (SQLSTATE {})", code);
    } else {
      message = oneLine(PQresultErrorMessage(first));
    }
    PQclear(first);
    return Fail(std::move(message));
  }
  return first;
}

std::vector<Row> rowsOf(PGresult* res) {
  std::vector<Row> rows;
  int n = PQntuples(res);
  int m = PQnfields(res);
  rows.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Row row;
    row.Columns.reserve(static_cast<size_t>(m));
    for (int j = 0; j < m; ++j) {
      if (PQgetisnull(res, i, j)) {
        row.Columns.emplace_back(std::nullopt);
      } else {
        row.Columns.emplace_back(
            std::string(PQgetvalue(res, i, j), static_cast<size_t>(PQgetlength(res, i, j))));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

template <class F>
auto ConnectionPool::withConnection(const Context& ctx, F&& f) -> decltype(f(std::declval<Conn&>())) {
  auto lease = acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto result = f(lease->conn());
  if (!result) lease->discard();
  return result;
}

Result<std::vector<Row>> ConnectionPool::Query(const Context& ctx, std::string_view sql,
                                               const std::vector<Param>& params) {
  return withConnection(ctx, [&](Conn& c) -> Result<std::vector<Row>> {
    auto res = runStatement(ctx, c.pg, sql, params);
    if (!res) return Fail(res.error());
    auto rows = rowsOf(*res);
    PQclear(*res);
    return rows;
  });
}

Result<Row> ConnectionPool::QueryRow(const Context& ctx, std::string_view sql,
                                     const std::vector<Param>& params) {
  auto rows = Query(ctx, sql, params);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(ErrNoRows);
  return std::move(rows->front());
}

Result<int64_t> ConnectionPool::Exec(const Context& ctx, std::string_view sql,
                                     const std::vector<Param>& params) {
  return withConnection(ctx, [&](Conn& c) -> Result<int64_t> {
    auto res = runStatement(ctx, c.pg, sql, params);
    if (!res) return Fail(res.error());
    int64_t changed = 0;
    std::string_view tuples(PQcmdTuples(*res));
    std::from_chars(tuples.data(), tuples.data() + tuples.size(), changed);
    PQclear(*res);
    return changed;
  });
}

Status ConnectionPool::Ping(const Context& ctx) {
  return withConnection(ctx, [&](Conn& c) -> Status {
    auto res = runStatement(ctx, c.pg, ";", {});
    if (!res) return Fail(res.error());
    PQclear(*res);
    return {};
  });
}

void ConnectionPool::Close() {
  std::vector<std::unique_ptr<Conn>> toClose;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    for (;;) {
      for (auto& c : idle_) toClose.push_back(std::move(c));
      open_ -= static_cast<int64_t>(idle_.size());
      idle_.clear();
      if (open_ <= 0) break;
      returned_.wait(lock);
    }
  }
}

int64_t ConnectionPool::OpenConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

int64_t ConnectionPool::IdleConnections() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(idle_.size());
}

Result<std::string> DecodeBytea(std::string_view text) {
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) {
    return Fail("der binärwert der datenbank hat keine gültige hexadezimale form");
  }
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve((text.size() - 2) / 2);
  for (size_t i = 2; i < text.size(); i += 2) {
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return Fail("der binärwert der datenbank hat keine gültige hexadezimale form");
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

void Pool::Close() {
  if (connectionPool) connectionPool->Close();
  if (logger) logger->Info("datenbankverbindung geschlossen");
}

Result<Pool> Connect(const Context& ctx, const logging::LoggerPtr& logger,
                     const config::DatabaseConfig& settings) {
  auto log = logging::WithComponent(logger ? logger : logging::Discard(), "database");
  const std::string target = settings.RedactedConnectionString();
  const std::string conninfo = settings.ConnectionString();

  // The parser's own message is not attached: it may quote the connection string, password included.
  char* errmsg = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &errmsg);
  if (errmsg) PQfreemem(errmsg);
  if (!parsed) return Fail(fmt::format("die Datenbankkonfiguration ist ungültig (Ziel: {})", target));
  PQconninfoFree(parsed);

  PoolSettings poolSettings{
      conninfo, settings.MaxOpenConnections,
      std::chrono::duration_cast<std::chrono::nanoseconds>(settings.MaxConnectionIdleTime)};
  if (auto err = ctx.Err()) {
    return Fail(
        Wrap(*err, "der Verbindungspool zur Datenbank konnte nicht erstellt werden (Ziel: {}): %w", target));
  }
  auto pool = std::make_shared<ConnectionPool>(std::move(poolSettings));

  Context check = ctx;
  auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(settings.ConnectTimeout);
  if (timeout.count() > 0) check = ctx.WithTimeout(timeout);
  if (auto st = pool->Ping(check); !st) {
    pool->Close();
    return Fail(Wrap(st.error(), "die Datenbank ist nicht erreichbar (Ziel: {}): %w", target));
  }
  log->Info("datenbankverbindung hergestellt",
            {logging::A("target", target), logging::A("max_connections", settings.MaxOpenConnections)});
  return Pool{std::move(pool), log, target};
}

}  // namespace holdrim::database
