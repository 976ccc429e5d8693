// The pool against a real PostgreSQL server on loopback.
#include "platform/database/database.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "database/postgres_server.h"

namespace holdrim::database {
namespace {

using namespace std::chrono_literals;
using testing::SharedPostgresServer;

class MemoryWriter : public Writer {
 public:
  Status Write(std::span<const std::byte> data) override {
    std::lock_guard lock(mu_);
    text_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A listening socket that accepts connections into its backlog and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

int closedPort() {
  SilentServer s;
  return s.port();  // closed again when s ends
}

TEST(DatabaseConnect, ConnectsWithAnEscapedPasswordAndLogsOnlyTheRedactedTarget) {
  const auto& server = SharedPostgresServer();
  ASSERT_NE(server.Password.find('@'), std::string::npos);
  MemoryWriter out;
  auto logger = logging::New(out, "test", "info", "json");
  auto pool = Connect(Context::Background(), logger, server.Config());
  ASSERT_TRUE(pool) << pool.error().Text();
  EXPECT_EQ(pool->redactedConnectionString, "postgres://holdrim_test:***@127.0.0.1:" +
                                                std::to_string(server.Port) + "/postgres?sslmode=disable");
  auto row = pool->Connections().QueryRow(Context::Background(), "SELECT current_user");
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->Columns.at(0), "holdrim_test");
  std::string beforeClose = out.text();
  pool->Close();
  std::string closing = out.text().substr(beforeClose.size());

  EXPECT_NE(beforeClose.find("\"msg\":\"datenbankverbindung hergestellt\""), std::string::npos)
      << beforeClose;
  EXPECT_NE(beforeClose.find("\"target\":\"" + pool->redactedConnectionString + "\""), std::string::npos);
  EXPECT_NE(beforeClose.find("\"max_connections\":4"), std::string::npos);
  EXPECT_NE(beforeClose.find("\"component\":\"database\""), std::string::npos);
  EXPECT_EQ(std::count(closing.begin(), closing.end(), '\n'), 1) << closing;
  EXPECT_NE(closing.find("\"msg\":\"datenbankverbindung geschlossen\""), std::string::npos);
  EXPECT_EQ(out.text().find(server.Password), std::string::npos);
  EXPECT_EQ(pool->Connections().OpenConnections(), 0);
}

TEST(DatabaseConnect, UnreachableDatabaseIsReportedWithTheRedactedTargetWithinTheTimeout) {
  const auto& server = SharedPostgresServer();
  SilentServer silent;
  struct Case {
    const char* name;
    int port;
    bool stalled;
  } cases[] = {{"refused", closedPort(), false},
               {"silent", silent.port(), false},
               {"real server that hangs", server.Port, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = server.Config();
    settings.Port = c.port;
    settings.ConnectTimeout = 1s;
    MemoryWriter out;
    std::optional<testing::StalledPostgresServer> stalled;
    if (c.stalled) stalled.emplace();
    auto started = std::chrono::steady_clock::now();
    auto pool = Connect(Context::Background(), logging::New(out, "test", "debug", "json"), settings);
    auto took = std::chrono::steady_clock::now() - started;
    stalled.reset();
    ASSERT_FALSE(pool);
    const std::string prefix =
        "die Datenbank ist nicht erreichbar (Ziel: postgres://holdrim_test:***@127.0.0.1:" +
        std::to_string(c.port) + "/postgres?sslmode=disable): ";
    EXPECT_EQ(pool.error().Text().substr(0, prefix.size()), prefix) << pool.error().Text();
    EXPECT_EQ(pool.error().Text().find(server.Password), std::string::npos);
    EXPECT_EQ(out.text().find(server.Password), std::string::npos);
    EXPECT_LT(took, settings.ConnectTimeout + 5s);
  }
}

TEST(DatabaseConnect, CancelledContextFailsBeforeAnyConnection) {
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto pool = Connect(ctx, nullptr, SharedPostgresServer().Config());
  ASSERT_FALSE(pool);
  EXPECT_TRUE(Is(pool.error(), ErrCanceled));
  EXPECT_EQ(
      pool.error().Text().rfind("der Verbindungspool zur Datenbank konnte nicht erstellt werden (Ziel: ", 0),
      0u)
      << pool.error().Text();
}

// Host names are looked up by the pool itself (from /etc/hosts or DNS) and handed to libpq as addresses
// beside the names; a numeric host needs no lookup. In a list every host keeps its own port, also when its
// name stands for several addresses: here "localhost" (127.0.0.1 and often ::1) points at a closed port,
// so only the second entry can answer.
TEST(DatabaseConnect, HostByNameByAddressAndInAListWithItsOwnPorts) {
  const auto& server = SharedPostgresServer();
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto settings = server.Config();
    settings.Host = host;
    auto pool = Connect(Context::Background(), nullptr, settings);
    ASSERT_TRUE(pool) << pool.error().Text();
    auto row = pool->Connections().QueryRow(Context::Background(), "SELECT host(inet_server_addr())");
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->Columns.at(0), "127.0.0.1");
    pool->Close();
  }

  std::string password;
  for (char c : server.Password)
    password += (c == '\'' || c == '\\') ? std::string("\\") + c : std::string(1, c);
  const std::string conninfo = "host=localhost,127.0.0.1 port=" + std::to_string(closedPort()) + "," +
                               std::to_string(server.Port) + " dbname=postgres user=" + server.User +
                               " password='" + password + "' sslmode=disable connect_timeout=5";
  ConnectionPool pool(PoolSettings{conninfo, 1, std::chrono::minutes(1)});
  auto row = pool.QueryRow(Context::Background(), "SELECT inet_server_port()::text");
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->Columns.at(0), std::to_string(server.Port));
}

// libpq's own "connect_timeout" holds for each address; an address that takes the connection and never
// answers must not use up the time of the ones after it. When all of them fail, each is named.
TEST(DatabaseConnect, EveryAddressOfAHostListGetsTheWholeConnectTimeout) {
  const auto& server = SharedPostgresServer();
  SilentServer first, second;
  std::string password;
  for (char c : server.Password)
    password += (c == '\'' || c == '\\') ? std::string("\\") + c : std::string(1, c);
  auto conninfo = [&](int port1, int port2) {
    return "host=127.0.0.1,127.0.0.1 port=" + std::to_string(port1) + "," + std::to_string(port2) +
           " dbname=postgres user=" + server.User + " password='" + password +
           "' sslmode=disable connect_timeout=2";
  };

  ConnectionPool reachable(PoolSettings{conninfo(first.port(), server.Port), 1, 1min});
  auto row = reachable.QueryRow(Context::Background(), "SELECT inet_server_port()::text");
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->Columns.at(0), std::to_string(server.Port));

  ConnectionPool silentOnly(PoolSettings{conninfo(first.port(), second.port()), 1, 1min});
  auto failed = silentOnly.Ping(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "die verbindung zur datenbank (127.0.0.1, port " +
                                       std::to_string(first.port()) +
                                       ") kam nicht rechtzeitig zustande; die verbindung zur datenbank "
                                       "(127.0.0.1, port " +
                                       std::to_string(second.port()) + ") kam nicht rechtzeitig zustande");
}

class PoolTest : public ::testing::Test {
 protected:
  PoolSettings settings(int64_t maxConnections, std::chrono::nanoseconds idle) {
    return PoolSettings{SharedPostgresServer().Config().ConnectionString() + "&application_name=pooltest",
                        maxConnections, idle};
  }
  Context bg = Context::Background();
};

TEST_F(PoolTest, ParametersAreSentApartFromTheStatement) {
  ConnectionPool pool(settings(2, 1min));
  const std::string hostile = "x'); DROP TABLE pg_class; --";
  const std::string binary("\x00\x01\xff'\\", 5);
  auto row = pool.QueryRow(bg, "SELECT $1::text, $2::bytea, $3::text, $4::int + 1",
                           {Text(hostile), Bytes(binary), Null(), Text("41")});
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->Columns[0], hostile);
  ASSERT_TRUE(row->Columns[1]);
  EXPECT_EQ(DecodeBytea(*row->Columns[1]).value(), binary);
  EXPECT_EQ(row->Columns[2], std::nullopt);
  EXPECT_EQ(row->Columns[3], "42");

  auto none = pool.QueryRow(bg, "SELECT 1 WHERE false");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoRows));

  auto bad = pool.Query(bg, "SELECT * FROM no_such_table");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("no_such_table"), std::string::npos) << bad.error().Text();
  EXPECT_NE(bad.error().Text().find("SQLSTATE 42P01"), std::string::npos) << bad.error().Text();

  ASSERT_EQ(testing::ExecuteAsSuperuser("CREATE TABLE IF NOT EXISTS pool_exec (v int)"), "");
  auto changed = pool.Exec(bg, "INSERT INTO pool_exec SELECT generate_series(1, $1::int)", {Text("3")});
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_EQ(*changed, 3);
  // The failed statements did not cost the pool its connections.
  EXPECT_LE(pool.OpenConnections(), 2);
}

TEST_F(PoolTest, ConcurrentCallersNeverOpenMoreThanTheMaximum) {
  ConnectionPool pool(settings(2, 1min));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto rows = pool.Query(bg,
                             "SELECT pg_sleep(0.2), (SELECT count(*) FROM pg_stat_activity "
                             "WHERE application_name = 'pooltest')");
      if (!rows || rows->size() != 1 || std::stoi(*rows->front().Columns[1]) > 2) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(pool.OpenConnections(), 2);
  EXPECT_EQ(pool.IdleConnections(), 2);
}

TEST_F(PoolTest, IdleConnectionsAreClosedAfterTheIdleTime) {
  ConnectionPool pool(settings(2, 100ms));
  auto first = pool.QueryRow(bg, "SELECT pg_backend_pid()");
  ASSERT_TRUE(first);
  auto again = pool.QueryRow(bg, "SELECT pg_backend_pid()");
  ASSERT_TRUE(again);
  EXPECT_EQ(first->Columns[0], again->Columns[0]);  // reused while fresh
  std::this_thread::sleep_for(300ms);
  auto later = pool.QueryRow(bg, "SELECT pg_backend_pid()");
  ASSERT_TRUE(later);
  EXPECT_NE(first->Columns[0], later->Columns[0]);
  EXPECT_EQ(pool.OpenConnections(), 1);
}

TEST_F(PoolTest, CancellationEndsARunningStatementAndDropsItsConnection) {
  ConnectionPool pool(settings(1, 1min));
  auto ctx = bg.WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto rows = pool.Query(ctx, "SELECT pg_sleep(30)");
  canceller.join();
  ASSERT_FALSE(rows);
  EXPECT_TRUE(Is(rows.error(), ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(pool.OpenConnections(), 0);
  // The pool still serves after the cancelled call.
  EXPECT_TRUE(pool.Ping(bg));

  pool.Close();
  auto closed = pool.Ping(bg);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrPoolClosed));
}

// A server that stops answering mid-statement: asking it to cancel must not hold the caller, whether the
// call ends by cancellation or at its deadline. The connection is dropped, and the pool serves again once
// the server does.
TEST_F(PoolTest, EndingACallOnAServerThatHangsReturnsPromptly) {
  struct Case {
    const char* name;
    bool byDeadline;
    const Error* expected;
  } cases[] = {{"cancelled", false, &ErrCanceled}, {"deadline", true, &ErrDeadlineExceeded}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionPool pool(settings(1, 1min));
    ASSERT_TRUE(pool.Ping(bg));  // the connection is open before the server hangs
    Result<std::vector<Row>> rows;
    std::chrono::steady_clock::duration took{};
    {
      testing::StalledPostgresServer stalled;
      auto ctx = c.byDeadline ? bg.WithTimeout(300ms) : bg.WithCancel();
      std::thread canceller([&] {
        if (c.byDeadline) return;
        std::this_thread::sleep_for(300ms);
        ctx.Cancel();
      });
      auto started = std::chrono::steady_clock::now();
      rows = pool.Query(ctx, "SELECT 1");
      took = std::chrono::steady_clock::now() - started;
      canceller.join();
    }
    ASSERT_FALSE(rows);
    EXPECT_TRUE(Is(rows.error(), *c.expected)) << rows.error().Text();
    EXPECT_LT(took, 5s);
    EXPECT_EQ(pool.OpenConnections(), 0);
    EXPECT_TRUE(pool.Ping(bg));
  }
}

}  // namespace
}  // namespace holdrim::database
