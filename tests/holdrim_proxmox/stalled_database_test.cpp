// `clusters` as the real program against a database server that hangs (the real PostgreSQL stopped with
// SIGSTOP): the command must end on its own at the connect timeout, and Ctrl-C must end it while a
// statement is waiting for an answer that never comes.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "common/spawn.h"
#include "database/postgres_server.h"
#include "holdrim_proxmox/program_path.h"
#include "hypervisor/guest_fixture.h"
#include "providers/sshd_fixture.h"

namespace holdrim::proxmoxcli {
namespace {

using namespace std::chrono_literals;
using holdrim::testing::SharedPostgresServer;
using holdrim::testing::StalledPostgresServer;
using holdrim::testing::TemporaryDirectory;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = 2s;

std::map<std::string, std::string> databaseEnv() {
  const auto& pg = SharedPostgresServer();
  return {{"HOLDRIM_DB_HOST", pg.Host},
          {"HOLDRIM_DB_PORT", std::to_string(pg.Port)},
          {"HOLDRIM_DB_NAME", pg.Database},
          {"HOLDRIM_DB_USER", pg.User},
          {"HOLDRIM_DB_PASSWORD", pg.Password},
          {"HOLDRIM_DB_SSLMODE", "disable"},
          {"HOLDRIM_DB_CONNECT_TIMEOUT", "2s"},
          {"HOLDRIM_ENCRYPTION_KEYS", holdrim::testing::TestEncryptionKeysVariable()},
          {"HOLDRIM_LOG_LEVEL", "info"}};
}

// The real program, started with only the database environment; its standard error is captured.
class Program {
 public:
  explicit Program(const std::vector<std::string>& args)
      : process_(testing::ProxmoxProgram(), args, options()) {
    EXPECT_TRUE(process_.started());
  }

  void signal(int number) const { process_.Signal(number); }

  // The exit status once the program has ended, or nullopt when it is still running after `limit` (it is
  // then killed, so that a hanging program fails the test instead of holding it).
  std::optional<int> wait(Clock::duration limit) {
    if (auto ended = process_.WaitFor(limit, 20ms)) return ended->code();
    (void)process_.Kill();
    return std::nullopt;
  }

  std::string err() const { return process_.Err(); }

 private:
  static holdrim::testing::SpawnOptions options() {
    holdrim::testing::SpawnOptions o;
    o.environment = databaseEnv();
    o.environment["ASAN_OPTIONS"] = "detect_leaks=0";
    o.captureOutput = false;
    return o;
  }

  holdrim::testing::Process process_;
};

// A session that holds the registry table locked, so that reading it waits inside the server.
class TableLock {
 public:
  TableLock() {
    const auto& s = SharedPostgresServer();
    const std::string port = std::to_string(s.Port);
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* values[] = {s.Host.c_str(),     port.c_str(),       s.User.c_str(),
                            s.Password.c_str(), s.Database.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 0);
    EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
    EXPECT_EQ(exec("BEGIN; LOCK TABLE proxmox_clusters IN ACCESS EXCLUSIVE MODE"), "");
  }
  ~TableLock() {
    exec("ROLLBACK");
    PQfinish(conn_);
  }

  // Waits until another session waits for the lock.
  bool awaitWaiter(Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (exec("SELECT 1 FROM pg_locks WHERE relation = 'proxmox_clusters'::regclass AND NOT granted") ==
          "1") {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  // The first value of the result, or the error message.
  std::string exec(const char* sql) {
    PGresult* res = PQexec(conn_, sql);
    std::string out;
    if (PQresultStatus(res) == PGRES_TUPLES_OK) {
      out = PQntuples(res) > 0 ? PQgetvalue(res, 0, 0) : "";
    } else if (PQresultStatus(res) != PGRES_COMMAND_OK) {
      out = PQresultErrorMessage(res);
    }
    PQclear(res);
    return out;
  }
  PGconn* conn_ = nullptr;
};

class StalledDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { holdrim::testing::CreateClusterTable(); }
  TemporaryDirectory dir_{"holdrim-stalled-db"};
};

TEST_F(StalledDatabaseTest, ClustersEndsAtTheConnectTimeoutWhenTheServerHangs) {
  std::optional<int> code;
  Clock::duration took{};
  std::string err;
  {
    StalledPostgresServer stalled;
    const auto started = Clock::now();
    Program program({"clusters"});
    code = program.wait(2min);
    took = Clock::now() - started;
    err = program.err();
  }
  ASSERT_TRUE(code) << "clusters did not end against a server that hangs";
  EXPECT_EQ(*code, 1);
  EXPECT_THAT(err, HasSubstr("holdrim-proxmox: die Datenbank ist nicht erreichbar (Ziel: postgres://"));
  EXPECT_LT(took, kConnectTimeout + 5s);
}

// The start-up check has answered and the list is being read when the server stops answering; the first
// SIGINT must end the command, although the server never takes the cancel request.
TEST_F(StalledDatabaseTest, InterruptEndsClustersWhileTheServerHangsMidStatement) {
  TableLock lock;
  Program program({"clusters"});
  ASSERT_TRUE(lock.awaitWaiter(30s)) << program.err();
  std::optional<int> code;
  Clock::duration took{};
  {
    StalledPostgresServer stalled;
    const auto interrupted = Clock::now();
    program.signal(SIGINT);
    code = program.wait(1min);
    took = Clock::now() - interrupted;
  }
  ASSERT_TRUE(code) << "clusters did not end after SIGINT";
  EXPECT_EQ(*code, 1);
  EXPECT_THAT(program.err(),
              HasSubstr("holdrim-proxmox: die verbuende liessen sich nicht lesen: context canceled"));
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace holdrim::proxmoxcli
