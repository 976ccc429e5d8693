#include "providers/proxmox/transport_ssh.h"

#include <fcntl.h>
#include <libssh2.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/text.h"
#include "platform/net/resolve.h"
#include "providers/proxmox/transport_write.h"

namespace holdrim::proxmox {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr auto kDefaultDialTimeout = std::chrono::seconds(30);
constexpr int kDefaultPort = 22;
// The receive window we grant the node and the largest packet we accept. Only standard error flows our way
// during an upload; a large window keeps a chatty remote command from ever stalling on it.
constexpr unsigned kChannelWindow = 4 * 1024 * 1024;
constexpr unsigned kChannelPacket = 32768;
// Standard error of the remote command kept for the message; the rest is dropped.
constexpr size_t kMaximumErrorOutput = 64 * 1024;

const Error ErrDialTimeout("i/o timeout");

void initializeLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

// An eventfd that becomes readable when the context ends, so a poll on the socket wakes up at once. The
// descriptor is shared with the context's callback and closed when both are done with it.
class cancelSignal {
 public:
  explicit cancelSignal(const Context& ctx) : ctx_(ctx) {
    auto fd = std::make_shared<ownedFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    fd_ = fd;
    if (fd->fd >= 0) {
      registration_ = ctx.OnDone([fd] {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd->fd, &one, sizeof one);
      });
    }
  }
  int fd() const { return fd_->fd; }
  const Context& context() const { return ctx_; }

 private:
  struct ownedFd {
    explicit ownedFd(int f) : fd(f) {}
    ~ownedFd() {
      if (fd >= 0) ::close(fd);
    }
    int fd;
  };
  Context ctx_;
  std::shared_ptr<ownedFd> fd_;
  Context::Registration registration_;
};

// Waits until the socket is ready for `events`, the context ends (its error) or the deadline passes
// (ErrDialTimeout).
Status waitSocket(int socket, short events, const cancelSignal& cancel, std::optional<SteadyTime> deadline) {
  for (;;) {
    if (auto err = cancel.context().Err()) return Fail(*err);
    int timeout = -1;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail(ErrDialTimeout);
      timeout = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
    }
    std::array<pollfd, 2> fds{pollfd{socket, events, 0}, pollfd{cancel.fd(), POLLIN, 0}};
    // Without the wake-up descriptor the context is looked at every 100 ms instead.
    if (cancel.fd() < 0) timeout = timeout < 0 ? 100 : std::min(timeout, 100);
    const int n = ::poll(fds.data(), cancel.fd() >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll", errno));
    }
    if (fds[1].revents != 0) continue;  // the context ended: reported at the top of the loop
    if (fds[0].revents != 0) return {};
  }
}

std::string addressOf(const std::string& node, int port) {
  const std::string host = node.find(':') != std::string::npos ? "[" + node + "]" : node;
  return host + ":" + std::to_string(port);
}

struct socketCloser {
  int fd = -1;
  ~socketCloser() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Opens the TCP connection to the node within the deadline, bound to the context.
Result<int> dialTCP(const std::string& node, int port, const std::string& address, const cancelSignal& cancel,
                    SteadyTime deadline) {
  // The node's name is looked up from /etc/hosts and DNS (c-ares, no NSS modules in the static program),
  // within the same deadline as the connection and bound to the same context.
  auto found = net::LookupHost(cancel.context(), node, port, deadline);
  if (!found) {
    if (auto err = cancel.context().Err(); err && Is(found.error(), *err)) return Fail(found.error());
    return Fail(Wrap(found.error(), "dial tcp: %w"));
  }
  std::optional<Error> last;
  for (const net::Address& ai : *found) {
    socketCloser sock{::socket(ai.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP)};
    if (sock.fd < 0) {
      last = ErrnoError("dial tcp " + address + ": socket", errno);
      continue;
    }
    if (::connect(sock.fd, ai.Sockaddr(), ai.Length) != 0) {
      if (errno != EINPROGRESS) {
        last = ErrnoError("dial tcp " + address + ": connect", errno);
        continue;
      }
      if (auto ready = waitSocket(sock.fd, POLLOUT, cancel, deadline); !ready) {
        if (!ready.error().SameAs(ErrDialTimeout)) return Fail(ready.error());
        return Fail(Wrap(ErrDialTimeout, "dial tcp {}: %w", address));
      }
      int soError = 0;
      socklen_t len = sizeof soError;
      ::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &soError, &len);
      if (soError != 0) {
        last = ErrnoError("dial tcp " + address + ": connect", soError);
        continue;
      }
    }
    const int one = 1;
    ::setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return sock.release();
  }
  return Fail(last.value_or(Error("dial tcp " + address + ": no address")));
}

// Checks a PEM key before any connection is made: it must decode, with the passphrase when one is given.
// Keys in OpenSSH's own container are left to the SSH library, which reads them at login.
Status buildSigner(const std::string& pem, const std::string& passphrase) {
  if (pem.find("-----BEGIN OPENSSH PRIVATE KEY-----") != std::string::npos) return {};
  std::unique_ptr<BIO, decltype(&::BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &::BIO_free);
  if (!bio) return Fail("der schluessel liess sich nicht in den speicher laden");
  // The callback never prompts: without a passphrase an encrypted key simply fails to decode.
  auto callback = [](char* buf, int size, int, void* user) -> int {
    const auto* secret = static_cast<const std::string*>(user);
    if (secret->empty() || static_cast<int>(secret->size()) > size) return 0;
    std::memcpy(buf, secret->data(), secret->size());
    return static_cast<int>(secret->size());
  };
  EVP_PKEY* key =
      PEM_read_bio_PrivateKey(bio.get(), nullptr, callback, const_cast<std::string*>(&passphrase));
  if (key == nullptr) {
    return Fail(passphrase.empty() && pem.find("ENCRYPTED") != std::string::npos
                    ? "der schluessel ist verschluesselt, es wurde aber keine passphrase angegeben"
                    : "kein lesbarer privater schluessel im pem-format oder falsche passphrase");
  }
  EVP_PKEY_free(key);
  return {};
}

// One SSH connection: the socket, the libssh2 session (non-blocking; every wait goes through poll so that
// the context can end it) and the context's wake-up signal.
class SSHConnection {
 public:
  SSHConnection(const Context& ctx, std::string node) : cancel_(ctx), node_(std::move(node)) {}
  ~SSHConnection() { close(); }
  SSHConnection(const SSHConnection&) = delete;
  SSHConnection& operator=(const SSHConnection&) = delete;

  LIBSSH2_SESSION* session() const { return session_; }
  const std::string& node() const { return node_; }

  // The library's last error as an error value ("ssh: <text>"), or the context's error when it has ended.
  Error lastError(int rc) const {
    if (auto err = cancel_.context().Err()) return *err;
    char* message = nullptr;
    int length = 0;
    if (session_ != nullptr) libssh2_session_last_error(session_, &message, &length, 0);
    std::string text = message != nullptr && length > 0 ? std::string(message, static_cast<size_t>(length))
                       : rc == LIBSSH2_ERROR_KEYFILE_AUTH_FAILED ? "wrong passphrase or unreadable key"
                                                                 : "libssh2 error " + std::to_string(rc);
    return Error("ssh: " + ToLowerASCII(text.substr(0, 1)) + text.substr(1));
  }

  // Waits until the session can make progress in the direction it is blocked on.
  Status wait() const {
    const int directions = libssh2_session_block_directions(session_);
    short events = 0;
    if (directions & LIBSSH2_SESSION_BLOCK_INBOUND) events |= POLLIN;
    if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) events |= POLLOUT;
    if (events == 0) events = POLLIN;
    return waitSocket(socket_, events, cancel_, std::nullopt);
  }

  // Runs a libssh2 call until it stops asking to be called again; returns its final code.
  template <class F>
  Result<int> retry(F call) const {
    for (;;) {
      const int rc = call();
      if (rc != LIBSSH2_ERROR_EAGAIN) return rc;
      if (auto ready = wait(); !ready) return Fail(ready.error());
    }
  }

  // TCP connection, handshake, host key check and login.
  Status open(const SSHTransportOptions& options, const std::string& expectedFingerprint) {
    const int port = options.Port > 0 ? options.Port : kDefaultPort;
    const std::string address = addressOf(node_, port);
    const Duration dialTimeout =
        options.DialTimeout > Duration::zero() ? options.DialTimeout : kDefaultDialTimeout;
    auto sock = dialTCP(node_, port, address, cancel_, std::chrono::steady_clock::now() + dialTimeout);
    if (!sock)
      return Fail(Wrap(sock.error(), "{}%w{}",
                       "der knoten " + Quote(node_) + " ist ueber ssh nicht erreichbar: ", ""));
    socket_ = *sock;

    const auto loginFailed = [&](const Error& cause) {
      close();
      return Fail(Wrap(cause, "{}%w{}", "die ssh-anmeldung an " + Quote(node_) + " schlug fehl: ", ""));
    };
    session_ = libssh2_session_init();
    if (session_ == nullptr) return loginFailed(Error("ssh: die sitzung liess sich nicht anlegen"));
    libssh2_session_set_blocking(session_, 0);
    if (auto rc = retry([&] { return libssh2_session_handshake(session_, socket_); }); !rc || *rc != 0) {
      return loginFailed(rc ? lastError(*rc) : rc.error());
    }
    // The host key is judged before the login, so nothing secret reaches a node that is not the one on file.
    const char* hash = libssh2_hostkey_hash(session_, LIBSSH2_HOSTKEY_HASH_SHA256);
    if (hash == nullptr) return loginFailed(Error("ssh: der wirtsschluessel liess sich nicht bestimmen"));
    const auto check = buildFingerprintCallback(expectedFingerprint);
    if (auto accepted = check(address, {reinterpret_cast<const unsigned char*>(hash), 32}); !accepted) {
      return loginFailed(accepted.error());
    }
    const char* passphrase =
        options.PrivateKeyPassphrase.empty() ? nullptr : options.PrivateKeyPassphrase.c_str();
    auto rc = retry([&] {
      return libssh2_userauth_publickey_frommemory(session_, options.Username.data(), options.Username.size(),
                                                   nullptr, 0, options.PrivateKeyPEM.data(),
                                                   options.PrivateKeyPEM.size(), passphrase);
    });
    if (!rc) return loginFailed(rc.error());
    // Keys in OpenSSH's own container are only read here; one that does not decode is a key problem.
    if (*rc == LIBSSH2_ERROR_FILE || *rc == LIBSSH2_ERROR_KEYFILE_AUTH_FAILED) {
      const Error cause = lastError(*rc);
      close();
      return Fail(Wrap(cause, "der private schluessel liess sich nicht lesen: %w"));
    }
    if (*rc != 0) return loginFailed(lastError(*rc));
    return {};
  }

  // Ends the connection: a polite goodbye when the socket still takes it, then everything freed. The
  // socket is shut down first so that no library call below can wait for a node that stopped reading.
  void close() {
    if (session_ != nullptr) {
      libssh2_session_disconnect(session_, "bye");
      if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
      libssh2_session_free(session_);
      session_ = nullptr;
    }
    if (socket_ >= 0) {
      ::close(socket_);
      socket_ = -1;
    }
  }

  // Frees a channel without waiting for the node: one that is not closed yet would need an exchange, so
  // the socket is shut down first and the library gives up on it at once.
  void freeChannel(LIBSSH2_CHANNEL* channel, bool closed) {
    if (channel == nullptr) return;
    if (!closed && socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    libssh2_channel_free(channel);
  }

 private:
  cancelSignal cancel_;
  std::string node_;
  int socket_ = -1;
  LIBSSH2_SESSION* session_ = nullptr;
};

// An exec channel on a connection with the command's standard error collected.
class RemoteCommand {
 public:
  explicit RemoteCommand(std::unique_ptr<SSHConnection> connection) : connection_(std::move(connection)) {}
  ~RemoteCommand() { release(); }

  SSHConnection& connection() { return *connection_; }

  Status openChannel() {
    for (;;) {
      channel_ = libssh2_channel_open_ex(connection_->session(), "session", sizeof "session" - 1,
                                         kChannelWindow, kChannelPacket, nullptr, 0);
      if (channel_ != nullptr) return {};
      const int rc = libssh2_session_last_errno(connection_->session());
      if (rc != LIBSSH2_ERROR_EAGAIN) return Fail(connection_->lastError(rc));
      if (auto ready = connection_->wait(); !ready) return Fail(ready.error());
    }
  }

  Status start(const std::string& command) {
    auto rc = connection_->retry([&] {
      return libssh2_channel_process_startup(channel_, "exec", 4, command.data(),
                                             static_cast<unsigned>(command.size()));
    });
    if (!rc) return Fail(rc.error());
    if (*rc != 0) return Fail(connection_->lastError(*rc));
    return {};
  }

  // Reads what the command has sent so far without waiting: standard error into the buffer, standard
  // output into `out` (or dropped). Returns the count of standard-output bytes.
  Result<size_t> drain(std::span<std::byte> out) {
    std::array<char, 16384> buffer;
    for (;;) {
      const ssize_t n = libssh2_channel_read_stderr(channel_, buffer.data(), buffer.size());
      if (n == LIBSSH2_ERROR_EAGAIN || n == 0) break;
      if (n < 0) return Fail(connection_->lastError(static_cast<int>(n)));
      const size_t keep = std::min(static_cast<size_t>(n),
                                   kMaximumErrorOutput - std::min(kMaximumErrorOutput, errorOutput_.size()));
      errorOutput_.append(buffer.data(), keep);
    }
    size_t total = 0;
    for (;;) {
      const std::span<std::byte> into =
          out.empty() ? std::as_writable_bytes(std::span(buffer)) : out.subspan(total);
      if (into.empty()) break;
      const ssize_t n = libssh2_channel_read(channel_, reinterpret_cast<char*>(into.data()), into.size());
      if (n == LIBSSH2_ERROR_EAGAIN || n == 0) break;
      if (n < 0) return Fail(connection_->lastError(static_cast<int>(n)));
      if (!out.empty()) total += static_cast<size_t>(n);
    }
    return total;
  }

  Status write(std::span<const std::byte> data) {
    while (!data.empty()) {
      const ssize_t n =
          libssh2_channel_write(channel_, reinterpret_cast<const char*>(data.data()), data.size());
      if (n >= 0) {
        data = data.subspan(static_cast<size_t>(n));
        continue;
      }
      if (n != LIBSSH2_ERROR_EAGAIN) return Fail(connection_->lastError(static_cast<int>(n)));
      // Blocked on the node's window: keep standard error flowing so the command never stalls on it.
      if (auto drained = drain({}); !drained) return Fail(drained.error());
      if (auto ready = connection_->wait(); !ready) return Fail(ready.error());
    }
    return {};
  }

  Status sendEOF() {
    auto rc = connection_->retry([&] { return libssh2_channel_send_eof(channel_); });
    if (!rc) return Fail(rc.error());
    if (*rc != 0) return Fail(connection_->lastError(*rc));
    return {};
  }

  // Waits for the command to end: its output read until the node's end of data, the channel closed, and
  // the exit status judged ("process exited with status N", "process killed by signal S").
  Status waitForExit() {
    for (;;) {
      if (auto drained = drain({}); !drained) return Fail(drained.error());
      if (libssh2_channel_eof(channel_) != 0) break;
      if (auto ready = connection_->wait(); !ready) return Fail(ready.error());
    }
    auto rc = connection_->retry([&] { return libssh2_channel_close(channel_); });
    if (rc && *rc == 0) rc = connection_->retry([&] { return libssh2_channel_wait_closed(channel_); });
    if (!rc) return Fail(rc.error());
    if (*rc != 0) return Fail(connection_->lastError(*rc));
    closed_ = true;
    char* signal = nullptr;
    size_t signalLength = 0;
    libssh2_channel_get_exit_signal(channel_, &signal, &signalLength, nullptr, nullptr, nullptr, nullptr);
    if (signal != nullptr) {
      std::string name(signal, signalLength);
      libssh2_free(connection_->session(), signal);
      return Fail("process killed by signal " + name);
    }
    const int status = libssh2_channel_get_exit_status(channel_);
    if (status != 0) return Fail("process exited with status " + std::to_string(status));
    return {};
  }

  // True once the node has sent the end of the command's output.
  bool eof() const { return libssh2_channel_eof(channel_) != 0; }

  std::string errorOutput() const { return std::string(TrimSpace(errorOutput_)); }

  // Frees the channel and ends the connection.
  void release() {
    if (channel_ != nullptr) {
      connection_->freeChannel(channel_, closed_);
      channel_ = nullptr;
    }
    if (connection_) connection_->close();
  }

 private:
  std::unique_ptr<SSHConnection> connection_;
  LIBSSH2_CHANNEL* channel_ = nullptr;
  bool closed_ = false;  // closed by both sides
  std::string errorOutput_;
};

// The upload of one archive: the remote command's standard input. Close ends the input, waits for the
// command and publishes its outcome once.
class sshArchiveUpload final : public ArchiveUpload {
 public:
  sshArchiveUpload(std::unique_ptr<RemoteCommand> command, std::string archivePath, std::string temporaryPath)
      : command_(std::move(command)),
        archivePath_(std::move(archivePath)),
        temporaryPath_(std::move(temporaryPath)) {}
  ~sshArchiveUpload() override {
    std::call_once(closeOnce_, [this] { command_->release(); });
  }

  Status Write(std::span<const std::byte> data) override {
    if (auto written = command_->write(data); !written) {
      const std::string remote = command_->errorOutput();
      if (remote.empty()) return Fail(written.error());
      return Fail(Wrap(written.error(), "{}%w{}", "", " (" + remote + ")"));
    }
    return {};
  }

  Status Close() override {
    std::call_once(closeOnce_, [this] {
      closeError_ = finish();
      command_->release();
    });
    return closeError_;
  }

  Status Abort() override {
    std::call_once(closeOnce_, [this] { command_->release(); });
    return {};
  }

 private:
  Status finish() {
    // A command that already ended (say, its directory could not be made) may refuse the end of data;
    // its exit status and standard error then say more than that refusal.
    if (auto sent = command_->sendEOF(); !sent && !command_->eof()) return sent;
    if (auto ended = command_->waitForExit(); !ended) {
      return Fail(Wrap(ended.error(), "{}%w{}",
                       "das archiv " + Quote(archivePath_) + " wurde nicht vollstaendig geschrieben: ",
                       " (" + command_->errorOutput() + ")"));
    }
    return {};
  }

  std::unique_ptr<RemoteCommand> command_;
  std::string archivePath_;
  std::string temporaryPath_;
  std::once_flag closeOnce_;
  Status closeError_;
};

// Reading a staged archive back: the standard output of "cat" on the node.
class SSHArchiveReader final : public ReadCloser {
 public:
  SSHArchiveReader(std::unique_ptr<RemoteCommand> command, std::string archivePath)
      : command_(std::move(command)), archivePath_(std::move(archivePath)) {}
  ~SSHArchiveReader() override { Close(); }

  Result<size_t> Read(std::span<std::byte> buf) override {
    if (buf.empty()) return size_t{0};
    if (finished_) return Fail(ErrEOF);
    for (;;) {
      auto n = command_->drain(buf);
      if (!n) return Fail(n.error());
      if (*n > 0) return *n;
      if (command_->eof()) {
        finished_ = true;
        if (auto ended = command_->waitForExit(); !ended) {
          return Fail(Wrap(ended.error(), "{}%w{}",
                           "das archiv " + Quote(archivePath_) + " liess sich nicht lesen: ",
                           " (" + command_->errorOutput() + ")"));
        }
        return Fail(ErrEOF);
      }
      if (auto ready = command_->connection().wait(); !ready) return Fail(ready.error());
    }
  }

  Status Close() override {
    std::call_once(closeOnce_, [this] { command_->release(); });
    return {};
  }

 private:
  std::unique_ptr<RemoteCommand> command_;
  std::string archivePath_;
  bool finished_ = false;
  std::once_flag closeOnce_;
};

}  // namespace

std::string sshFingerprint(std::span<const unsigned char> sha256) {
  std::string encoded(4 * ((sha256.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), sha256.data(),
                                static_cast<int>(sha256.size()));
  encoded.resize(static_cast<size_t>(n));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return "SHA256:" + encoded;
}

HostKeyCallback buildFingerprintCallback(std::string_view expectedFingerprint) {
  return [expected = normalizeSSHFingerprint(expectedFingerprint)](
             const std::string& address, std::span<const unsigned char> sha256) -> Status {
    const std::string presented = normalizeSSHFingerprint(sshFingerprint(sha256));
    if (presented == expected) return {};
    return Fail("der wirtsschluessel von " + Quote(address) +
                " stimmt nicht mit dem hinterlegten fingerabdruck ueberein (erwartet " + expected +
                ", erhalten " + presented + ")");
  };
}

SSHArchiveTransport::~SSHArchiveTransport() {
  OPENSSL_cleanse(options_.PrivateKeyPEM.data(), options_.PrivateKeyPEM.size());
  OPENSSL_cleanse(options_.PrivateKeyPassphrase.data(), options_.PrivateKeyPassphrase.size());
}

Result<std::shared_ptr<SSHArchiveTransport>> NewSSHArchiveTransport(
    std::shared_ptr<const StoragePathResolver> resolver, SSHTransportOptions options) {
  if (TrimSpace(options.Username).empty()) return Fail("fuer den ssh-zugriff fehlt das anmeldekonto");
  if (options.PrivateKeyPEM.empty()) return Fail("fuer den ssh-zugriff fehlt der private schluessel");
  if (options.HostKeyFingerprints.empty()) {
    return Fail(
        "fuer den ssh-zugriff fehlen die fingerabdruecke der wirtsschluessel. ohne sie liesse sich ein "
        "zwischenangriff nicht erkennen");
  }
  if (!resolver) return Fail("fuer den ssh-zugriff fehlt die aufloesung der speicherpfade");
  initializeLibrary();
  std::shared_ptr<SSHArchiveTransport> transport(new SSHArchiveTransport());
  transport->options_ = std::move(options);
  transport->storagePathResolver_ = std::move(resolver);
  return transport;
}

namespace {

// Looks the node's fingerprint up (before any network traffic), checks the key, and connects.
Result<std::unique_ptr<SSHConnection>> connect(const Context& ctx, const SSHTransportOptions& options,
                                               const std::string& node) {
  const auto fingerprint = options.HostKeyFingerprints.find(node);
  if (fingerprint == options.HostKeyFingerprints.end()) {
    return Fail(
        "fuer den knoten " + Quote(node) +
        " ist kein fingerabdruck des wirtsschluessels hinterlegt. ohne ihn liesse sich ein zwischenangriff "
        "nicht erkennen");
  }
  if (auto signer = buildSigner(options.PrivateKeyPEM, options.PrivateKeyPassphrase); !signer) {
    return Fail(Wrap(signer.error(), "der private schluessel liess sich nicht lesen: %w"));
  }
  auto connection = std::make_unique<SSHConnection>(ctx, node);
  if (auto opened = connection->open(options, fingerprint->second); !opened) return Fail(opened.error());
  return connection;
}

// Opens a session on a new connection and starts the command in it.
Result<std::unique_ptr<RemoteCommand>> startCommand(const Context& ctx, const SSHTransportOptions& options,
                                                    const std::string& node, const std::string& command,
                                                    const std::string& archivePath,
                                                    const char* startFailure) {
  auto connection = connect(ctx, options, node);
  if (!connection) return Fail(connection.error());
  auto remote = std::make_unique<RemoteCommand>(std::move(*connection));
  if (auto opened = remote->openChannel(); !opened) {
    remote->release();
    return Fail(Wrap(opened.error(), "{}%w{}",
                     "die ssh-sitzung zu " + Quote(node) + " liess sich nicht oeffnen: ", ""));
  }
  if (auto started = remote->start(command); !started) {
    remote->release();
    return Fail(Wrap(started.error(), "{}%w{}", "das archiv " + Quote(archivePath) + startFailure, ""));
  }
  return remote;
}

std::string storageDirectory(std::string storagePath) {
  while (!storagePath.empty() && storagePath.back() == '/') storagePath.pop_back();
  return storagePath + "/dump";
}

}  // namespace

Result<CreatedArchive> SSHArchiveTransport::CreateArchive(const Context& ctx,
                                                          const ArchiveRequest& request) const {
  const std::string& node = request.Node;
  const std::string& storage = request.Storage;
  const std::string& fileName = request.FileName;
  if (auto valid = validateArchiveFileName(fileName); !valid) return Fail(valid.error());
  auto storagePath = storagePathResolver_->StoragePath(ctx, node, storage);
  if (!storagePath) return Fail(storagePath.error());
  const std::string directory = storageDirectory(*storagePath);
  const std::string archivePath = directory + "/" + fileName;
  // A random suffix keeps two uploads of the same archive name to one node out of each other's file.
  auto suffix = temporarySuffix();
  if (!suffix) return Fail(suffix.error());
  const std::string temporaryPath = directory + "/." + fileName + ".teil-" + *suffix;
  const std::string command = "mkdir -p -- " + quoteShellArgument(directory) + " && cat > " +
                              quoteShellArgument(temporaryPath) + " && mv -- " +
                              quoteShellArgument(temporaryPath) + " " + quoteShellArgument(archivePath);
  auto remote = startCommand(ctx, options_, node, command, archivePath, " liess sich nicht anlegen: ");
  if (!remote) return Fail(remote.error());
  CreatedArchive created;
  created.Stream = std::make_unique<sshArchiveUpload>(std::move(*remote), archivePath, temporaryPath);
  created.FileName = fileName;
  created.VolumeID = archiveVolumeID(storage, fileName);
  return created;
}

Result<std::unique_ptr<ReadCloser>> SSHArchiveTransport::OpenArchive(const Context& ctx,
                                                                     const std::string& node,
                                                                     const std::string& volumeID) const {
  const size_t colon = volumeID.find(':');
  if (colon == std::string::npos || volumeID.compare(colon + 1, 7, "backup/") != 0) {
    return Fail("der datentraeger " + Quote(volumeID) +
                " ist kein sicherungsarchiv der form speicher:backup/name");
  }
  const std::string storage = volumeID.substr(0, colon);
  const std::string fileName = volumeID.substr(colon + 8);
  if (auto valid = validateArchiveFileName(fileName); !valid) return Fail(valid.error());
  auto storagePath = storagePathResolver_->StoragePath(ctx, node, storage);
  if (!storagePath) return Fail(storagePath.error());
  const std::string archivePath = storageDirectory(*storagePath) + "/" + fileName;
  auto remote = startCommand(ctx, options_, node, "cat -- " + quoteShellArgument(archivePath), archivePath,
                             " liess sich nicht lesen: ");
  if (!remote) return Fail(remote.error());
  return std::make_unique<SSHArchiveReader>(std::move(*remote), archivePath);
}

}  // namespace holdrim::proxmox
