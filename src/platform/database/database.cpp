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

#include "common/retry.h"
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
    const int n = RetryOnInterrupt([&] { return ::poll(&pfd, 1, static_cast<int>(slice.count())); });
    if (n > 0) return {};
    if (n < 0) return Fail(ErrnoError("poll", errno));
  }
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

// One entry of the connection string's host list, with its port.
struct hostEntry {
  std::string host;
  std::string hostaddr;
  std::string port;
};

// The connection string taken apart for connecting to one host entry at a time: libpq's non-blocking
// connect applies no "connect_timeout" by itself, and when it works through a host list it cannot be told
// to give up on one address and go on with the next. So the pool does that itself: every address gets its
// own attempt with the full time limit, as libpq's blocking connect would give it.
struct connectPlan {
  // Every parameter except host, hostaddr and port.
  std::vector<std::pair<std::string, std::string>> common;
  // The host entries in the order to try them. Empty: libpq gets `common` as it stands (no host given, or
  // lists that do not fit together, which libpq then reports itself).
  std::vector<hostEntry> entries;
  bool expandDatabaseName = false;
  // "connect_timeout", per address.
  std::optional<std::chrono::seconds> timeout;
};

// A connection string that does not parse is handed to libpq as it is, which reports the fault itself.
connectPlan planConnection(const std::string& conninfo) {
  connectPlan plan;
  char* errmsg = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &errmsg);
  if (errmsg) PQfreemem(errmsg);
  if (!options) {
    plan.common = {{"dbname", conninfo}};
    plan.expandDatabaseName = true;
    return plan;
  }
  std::map<std::string, std::string> given;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (o->val) given[o->keyword] = o->val;
  }
  PQconninfoFree(options);

  if (auto it = given.find("connect_timeout"); it != given.end()) {
    int64_t secs = 0;
    const std::string_view v(it->second);
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
    // libpq's own rule: zero or less waits without limit, and less than 2 seconds counts as 2.
    if (ec == std::errc() && p == v.data() + v.size() && secs > 0) {
      plan.timeout = std::chrono::seconds(std::max<int64_t>(secs, 2));
    }
  }
  // Unset values fall back to libpq's environment variables, so they are read here the same way.
  auto valueOf = [&](const char* key, const char* environment) -> std::string {
    if (auto it = given.find(key); it != given.end()) return it->second;
    const char* v = std::getenv(environment);
    return v ? v : "";
  };
  const std::string hostText = valueOf("host", "PGHOST");
  const std::string hostaddrText = valueOf("hostaddr", "PGHOSTADDR");
  const std::string portText = valueOf("port", "PGPORT");

  for (auto& [key, value] : given) {
    if (key != "host" && key != "hostaddr" && key != "port") plan.common.emplace_back(key, value);
  }
  const std::vector<std::string> names = hostText.empty() ? std::vector<std::string>{} : splitList(hostText);
  const std::vector<std::string> addresses =
      hostaddrText.empty() ? std::vector<std::string>{} : splitList(hostaddrText);
  const std::vector<std::string> ports = splitList(portText);
  const size_t count = addresses.empty() ? names.size() : addresses.size();
  const bool fits = count > 0 && (names.empty() || addresses.empty() || names.size() == addresses.size()) &&
                    (ports.size() == 1 || ports.size() == count);
  if (!fits) {
    // libpq reads its environment itself here; only what the string gave goes along.
    for (const char* key : {"host", "hostaddr", "port"}) {
      if (auto it = given.find(key); it != given.end()) plan.common.emplace_back(key, it->second);
    }
    return plan;
  }
  for (size_t i = 0; i < count; ++i) {
    plan.entries.push_back(hostEntry{names.empty() ? "" : names[i], addresses.empty() ? "" : addresses[i],
                                     ports.size() == 1 ? ports.front() : ports[i]});
  }
  return plan;
}

// The name is looked up here when the entry gives no address and is not a socket directory: the static
// program has no NSS modules for libpq's own lookup. The name stays in "host" beside the address, so that
// TLS checks the certificate against it and the password file matches it.
bool needsLookup(const hostEntry& entry) {
  return entry.hostaddr.empty() && !entry.host.empty() && entry.host.front() != '/' &&
         entry.host.front() != '@';
}

// Where an attempt went, for messages: the name and, when it differs, the address.
std::string describe(const hostEntry& entry) {
  std::string out = entry.host.empty() ? entry.hostaddr : entry.host;
  if (!entry.host.empty() && !entry.hostaddr.empty() && entry.hostaddr != entry.host) {
    out += " (" + entry.hostaddr + ")";
  }
  if (!entry.port.empty()) out += ", port " + entry.port;
  return out;
}

struct finishConnection {
  void operator()(PGconn* pg) const { PQfinish(pg); }
};
using ownedConnection = std::unique_ptr<PGconn, finishConnection>;

// One attempt ran out of its own time limit (not the caller's deadline).
const Error errAttemptTimedOut("die verbindung zur datenbank kam nicht rechtzeitig zustande");

// The end of one attempt: its own time limit from now, or the context's deadline when that comes first.
std::optional<Clock::time_point> attemptDeadline(const Context& ctx, const connectPlan& plan) {
  std::optional<Clock::time_point> deadline;
  if (plan.timeout) deadline = Clock::now() + *plan.timeout;
  if (auto d = ctx.Deadline(); d && (!deadline || *d < *deadline)) deadline = d;
  return deadline;
}

// One connection attempt with exactly these parameters. Ends with the context's error when the context
// ends, with errAttemptTimedOut at the deadline, else with libpq's message.
Result<ownedConnection> connectOnce(const Context& ctx,
                                    const std::vector<std::pair<std::string, std::string>>& parameters,
                                    bool expandDatabaseName, std::optional<Clock::time_point> deadline) {
  std::vector<const char*> keys, values;
  for (const auto& [key, value] : parameters) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  ownedConnection pg(PQconnectStartParams(keys.data(), values.data(), expandDatabaseName ? 1 : 0));
  if (!pg) return Fail("der datenbankclient konnte keine verbindung anlegen");

  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (PQstatus(pg.get()) != CONNECTION_BAD && state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
    if (const int fd = PQsocket(pg.get()); fd >= 0) {
      if (auto st = waitSocket(ctx, fd, state == PGRES_POLLING_WRITING, deadline); !st) {
        if (auto err = ctx.Err()) return Fail(*err);
        if (Is(st.error(), ErrDeadlineExceeded)) return Fail(errAttemptTimedOut);
        return Fail(st.error());
      }
    }
    state = PQconnectPoll(pg.get());
  }
  if (PQstatus(pg.get()) != CONNECTION_OK) return Fail(oneLine(PQerrorMessage(pg.get())));
  if (PQsetnonblocking(pg.get(), 1) != 0) return Fail(oneLine(PQerrorMessage(pg.get())));
  return pg;
}

// Opens one connection: the host entries in order, each of a name's addresses in turn, every address with
// the full "connect_timeout". When all fail, the error names each failure, in the order of the attempts.
Result<ownedConnection> openConnection(const Context& ctx, const std::string& conninfo) {
  const connectPlan plan = planConnection(conninfo);
  if (plan.entries.empty()) {
    return connectOnce(ctx, plan.common, plan.expandDatabaseName, attemptDeadline(ctx, plan));
  }
  std::vector<std::string> failures;
  for (const auto& entry : plan.entries) {
    std::vector<hostEntry> targets;
    if (needsLookup(entry)) {
      auto found = net::LookupHost(ctx, entry.host, 0, attemptDeadline(ctx, plan));
      if (!found) {
        if (auto err = ctx.Err()) return Fail(*err);
        failures.push_back(found.error().Text());
        continue;  // the other hosts of the list may still answer
      }
      for (const auto& address : *found) targets.push_back(hostEntry{entry.host, address.Text(), entry.port});
    } else {
      targets.push_back(entry);
    }
    for (const auto& target : targets) {
      auto parameters = plan.common;
      if (!target.host.empty()) parameters.emplace_back("host", target.host);
      if (!target.hostaddr.empty()) parameters.emplace_back("hostaddr", target.hostaddr);
      if (!target.port.empty()) parameters.emplace_back("port", target.port);
      auto pg = connectOnce(ctx, parameters, false, attemptDeadline(ctx, plan));
      if (pg) return pg;
      if (auto err = ctx.Err()) return Fail(*err);
      if (Is(pg.error(), errAttemptTimedOut)) {
        failures.push_back(fmt::format("die verbindung zur datenbank ({}) kam nicht rechtzeitig zustande",
                                       describe(target)));
      } else {
        failures.push_back(pg.error().Text());
      }
    }
  }
  std::string text;
  for (const auto& failure : failures) {
    if (!text.empty()) text += "; ";
    text += failure;
  }
  return Fail(std::move(text));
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
  auto pg = openConnection(ctx, settings_.ConnectionString);
  if (!pg) {
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    returned_.notify_all();
    return Fail(pg.error());
  }
  auto conn = std::make_unique<Conn>();
  conn->pg = pg->release();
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
