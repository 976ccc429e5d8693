#include "database/postgres_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace holdrim::testing {
namespace {

namespace fs = std::filesystem;

struct Identity {
  uid_t uid;
  gid_t gid;
};

// The newest installed server's programs.
fs::path serverBinaries() {
  fs::path best;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    fs::path bin = entry.path() / "bin";
    if (fs::exists(bin / "initdb") &&
        (best.empty() || entry.path().filename() > best.parent_path().filename())) {
      best = bin;
    }
  }
  if (best.empty()) throw std::runtime_error("no PostgreSQL server found below /usr/lib/postgresql");
  return best;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Runs a program (no shell) as `user` (or as ourselves) and waits for it; its output is appended to `output`,
// which is opened as that user.
int run(const std::vector<std::string>& args, std::optional<Identity> user, const std::string& output) {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (user) {
      if (::setgid(user->gid) != 0 || ::setuid(user->uid) != 0) _exit(126);
    }
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

constexpr const char* kPassword = "p@ss/w:rd?#%";
constexpr const char* kUser = "holdrim_test";

// initdb takes seconds, and ctest runs every test in its own process: the cluster is initialised once into a
// template directory (under a lock, for processes started side by side) and copied for each server.
std::filesystem::path templateCluster(const std::filesystem::path& bin, std::optional<Identity> as) {
  const fs::path root = "/tmp/holdrim-pg-template-" + bin.parent_path().filename().string();
  const fs::path ready = root / "ready";
  int lock = ::open((root.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) throw std::runtime_error("cannot open the template lock");
  ::flock(lock, LOCK_EX);
  if (!fs::exists(ready)) {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directory(root);
    if (as && ::chown(root.c_str(), as->uid, as->gid) != 0) throw std::runtime_error("chown failed");
    ::chmod(root.c_str(), 0700);
    {
      std::ofstream pwfile(root / "pwfile");
      pwfile << kPassword << "\n";
    }
    if (as && ::chown((root / "pwfile").c_str(), as->uid, as->gid) != 0)
      throw std::runtime_error("chown failed");
    int rc = run({(bin / "initdb").string(), "-D", (root / "data").string(), "-U", kUser,
                  "--pwfile=" + (root / "pwfile").string(), "--auth=scram-sha-256", "-E", "UTF8",
                  "--locale=C", "--no-sync"},
                 as, (root / "initdb.log").string());
    if (rc != 0) {
      ::close(lock);
      throw std::runtime_error("initdb failed, see " + (root / "initdb.log").string());
    }
    std::ofstream(ready) << "1\n";
  }
  ::close(lock);
  return root / "data";
}

class Server {
 public:
  Server() {
    bin_ = serverBinaries();
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("postgres");
      if (!pw) throw std::runtime_error("the system user postgres is missing (package postgresql)");
      as_ = Identity{pw->pw_uid, pw->pw_gid};
    }
    const fs::path data = templateCluster(bin_, as_);
    char tmpl[] = "/tmp/holdrim-pg.XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    if (as_ && ::chown(dir_.c_str(), as_->uid, as_->gid) != 0) throw std::runtime_error("chown failed");
    ::chmod(dir_.c_str(), 0700);
    info_.User = kUser;
    info_.Password = kPassword;
    info_.LogFile = (dir_ / "server.log").string();
    int rc = run({"/bin/cp", "-a", data.string(), (dir_ / "data").string()}, as_, info_.LogFile);
    if (rc != 0) throw std::runtime_error("copying the template cluster failed, see " + info_.LogFile);
    // The free port is only free when it is picked: a test running beside this one may bind it before the
    // server does, and then the server starts on another.
    for (int attempt = 0;; ++attempt) {
      info_.Port = freePort();
      std::string options =
          "-c listen_addresses=127.0.0.1 -p " + std::to_string(info_.Port) + " -k " + dir_.string() +
          " -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=50";
      rc = run({(bin_ / "pg_ctl").string(), "start", "-w", "-t", "60", "-D", (dir_ / "data").string(), "-l",
                info_.LogFile, "-o", options},
               as_, (dir_ / "pg_ctl.log").string());
      if (rc == 0) break;
      if (attempt == 4) throw std::runtime_error("pg_ctl start failed, see " + info_.LogFile);
    }
  }

  ~Server() {
    run({(bin_ / "pg_ctl").string(), "stop", "-m", "immediate", "-w", "-D", (dir_ / "data").string()}, as_,
        "/dev/null");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const PostgresServer& info() const { return info_; }
  fs::path dataDirectory() const { return dir_ / "data"; }

 private:
  fs::path bin_;
  fs::path dir_;
  std::optional<Identity> as_;
  PostgresServer info_;
};

Server* shared = nullptr;

void stopShared() {
  delete shared;
  shared = nullptr;
}

}  // namespace

config::DatabaseConfig PostgresServer::Config() const {
  config::DatabaseConfig c;
  c.Host = Host;
  c.Port = Port;
  c.Name = Database;
  c.User = User;
  c.Password = Password;
  c.SSLMode = "disable";
  c.MaxOpenConnections = 4;
  c.MaxConnectionIdleTime = std::chrono::minutes(1);
  c.ConnectTimeout = std::chrono::seconds(5);
  return c;
}

const PostgresServer& SharedPostgresServer() {
  static std::once_flag once;
  std::call_once(once, [] {
    shared = new Server();
    std::atexit(stopShared);
  });
  return shared->info();
}

StalledPostgresServer::StalledPostgresServer() {
  SharedPostgresServer();
  std::ifstream pidFile(shared->dataDirectory() / "postmaster.pid");
  int postmaster = 0;
  if (!(pidFile >> postmaster) || postmaster <= 0) throw std::runtime_error("postmaster.pid is unreadable");
  // The postmaster first, so that it starts no new process while its children are collected.
  if (::kill(postmaster, SIGSTOP) != 0) throw std::runtime_error("cannot stop the postmaster");
  stopped_.push_back(postmaster);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream statFile(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), {});
    // "PID (COMMAND) STATE PPID ...", where the command may hold blanks and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2 || parent != postmaster)
      continue;
    const int pid = std::stoi(name);
    if (::kill(pid, SIGSTOP) == 0) stopped_.push_back(pid);
  }
}

StalledPostgresServer::~StalledPostgresServer() {
  for (auto it = stopped_.rbegin(); it != stopped_.rend(); ++it) ::kill(*it, SIGCONT);
}

std::string ExecuteAsSuperuser(const std::string& sql) {
  const auto& s = SharedPostgresServer();
  const std::string port = std::to_string(s.Port);
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {s.Host.c_str(),     port.c_str(),       s.User.c_str(),
                          s.Password.c_str(), s.Database.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  std::string error;
  if (PQstatus(conn) != CONNECTION_OK) {
    error = PQerrorMessage(conn);
  } else {
    PGresult* res = PQexec(conn, sql.c_str());
    auto st = PQresultStatus(res);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) error = PQresultErrorMessage(res);
    PQclear(res);
  }
  PQfinish(conn);
  return error;
}

}  // namespace holdrim::testing
