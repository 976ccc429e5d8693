/*
 * Resolves a host to socket addresses through a c-ares channel that lives for a single lookup.
 * LookupHost answers numeric hosts directly; for names it starts the query and repeats
 * waitAndProcess until onLookup marks the lookupState on its stack as done. The channel is driven
 * from the calling thread alone, so that state needs no lock. The end of the context reaches the
 * loop through the eventfd of wakeOnDone, which interrupts the poll.
 */
#include "platform/net/resolve.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/retry.h"

namespace holdrim::net {

const Error ErrLookupTimeout("i/o timeout");

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Initialises c-ares once per process, also when several threads start their first lookup
// together. The status is kept, so a failed start is reported by every later call and not tried
// again.
Status initializeLibrary() {
  static std::once_flag once;
  static int status = ARES_SUCCESS;
  std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (status != ARES_SUCCESS) return Fail(std::string("c-ares: ") + ares_strerror(status));
  return {};
}

std::optional<Address> numericAddress(std::string_view host, int port) {
  const std::string text(host);
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.Storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    // Socket addresses hold the port in network byte order. The cast keeps the low 16 bits, so
    // port must lie within 0 to 65535.
    v4->sin_port = htons(static_cast<uint16_t>(port));
    a.Length = sizeof(sockaddr_in);
    return a;
  }
  // The IPv6 attempt starts from zeroed storage, which leaves flow information and scope id at 0.
  a = Address{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.Storage);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    a.Length = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

// An eventfd that becomes readable when the context ends, so that the poll below wakes at once. The
// descriptor is shared with the context's callback and closed when both are done with it.
class wakeOnDone {
 public:
  explicit wakeOnDone(const Context& ctx) {
    auto fd = std::shared_ptr<int>(new int(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), [](int* p) {
      if (*p >= 0) ::close(*p);
      delete p;
    });
    fd_ = fd;
    // Without a descriptor nothing is registered; fd() then returns a negative number and
    // waitAndProcess falls back to short waits.
    if (*fd >= 0) {
      // The callback holds its own reference, so it can never write to a descriptor number that
      // was closed and reused in the meantime.
      registration_ = ctx.OnDone([fd] {
        const uint64_t one = 1;
        // The result may be ignored: a non-blocking eventfd refuses the write only when its
        // counter is full, and then it is readable already.
        [[maybe_unused]] const ssize_t n = ::write(*fd, &one, sizeof one);
      });
    }
  }
  int fd() const { return *fd_; }

 private:
  std::shared_ptr<int> fd_;
  Context::Registration registration_;
};

struct lookupState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<Address> addresses;
};

// Called by c-ares with the outcome, possibly from inside ares_getaddrinfo itself, or with an
// error status when the channel is destroyed while the query is pending.
void onLookup(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* state = static_cast<lookupState*>(arg);
  state->done = true;
  state->status = status;
  if (status == ARES_SUCCESS && result != nullptr) {
    for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
      // Skips entries that would not fit the fixed storage below. A successful lookup can
      // therefore still end with an empty list, which LookupHost reports as an error.
      if (n->ai_addr == nullptr || n->ai_addrlen <= 0 ||
          static_cast<size_t>(n->ai_addrlen) > sizeof(sockaddr_storage)) {
        continue;
      }
      Address a;
      // Copied because the node list is freed at the end of this callback.
      std::memcpy(&a.Storage, n->ai_addr, static_cast<size_t>(n->ai_addrlen));
      a.Length = static_cast<socklen_t>(n->ai_addrlen);
      state->addresses.push_back(a);
    }
  }
  if (result != nullptr) ares_freeaddrinfo(result);
}

// The channel is destroyed before the lookup state it reports into (declared after it).
struct channelCloser {
  ares_channel channel = nullptr;
  // Destroying a channel with a pending query calls onLookup once more, which is why the state
  // must still exist at that point.
  ~channelCloser() {
    if (channel != nullptr) ares_destroy(channel);
  }
};

// A channel with c-ares' defaults, or with the given name servers. The error is c-ares' own text.
Status openChannel(channelCloser& channel, const LookupOptions& options) {
  // The option mask passed with it is 0, so none of these fields is used. On the error returns
  // below, channelCloser releases what was opened.
  ares_options none{};
  if (const int rc = ares_init_options(&channel.channel, &none, 0); rc != ARES_SUCCESS) {
    return Fail(ares_strerror(rc));
  }
  if (!options.Servers.empty()) {
    if (const int rc = ares_set_servers_ports_csv(channel.channel, options.Servers.c_str());
        rc != ARES_SUCCESS) {
      return Fail(ares_strerror(rc));
    }
  }
  return {};
}

// One wait for the resolver's sockets (or the context's wake-up) and the processing of what arrived. The
// wait ends at c-ares' own retry timer, cut short by `until`; without the wake-up descriptor the context is
// looked at every 100 ms. An interrupted wait is simply over; the caller looks again.
Status waitAndProcess(ares_channel channel, const wakeOnDone& wake, std::optional<SteadyTime> until) {
  std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets{};
  const int bits = ares_getsock(channel, sockets.data(), ARES_GETSOCK_MAXNUM);
  std::vector<pollfd> fds;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    short events = 0;
    if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
    if (events != 0) fds.push_back(pollfd{sockets[i], events, 0});
  }
  // The wake-up descriptor goes in behind this count, so it is polled but never handed to c-ares.
  const size_t resolverFds = fds.size();
  if (wake.fd() >= 0) fds.push_back(pollfd{wake.fd(), POLLIN, 0});

  timeval limit{};
  timeval* next = ares_timeout(channel, nullptr, &limit);
  // The added millisecond makes up for the cut fraction: 2500 µs gives 3 ms, not 2. Otherwise poll
  // could return just before the timer is due and spin. Without a timer, -1 means no limit.
  int64_t timeoutMs = next != nullptr ? int64_t{next->tv_sec} * 1000 + next->tv_usec / 1000 + 1 : -1;
  if (until) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now())
            .count() +
        1;
    timeoutMs = timeoutMs < 0 ? left : std::min<int64_t>(timeoutMs, left);
  }
  if (wake.fd() < 0) timeoutMs = timeoutMs < 0 ? 100 : std::min<int64_t>(timeoutMs, 100);
  const int pollTimeout = static_cast<int>(std::clamp<int64_t>(timeoutMs, -1, int64_t{1} << 30));
  const int n = RetryOnInterrupt([&] { return ::poll(fds.data(), fds.size(), pollTimeout); });
  if (n < 0) return Fail(std::strerror(errno));
  // Stays false when only the wake-up fired. Its counter is not read back, since LookupHost checks
  // the context next and leaves.
  bool any = false;
  for (size_t i = 0; i < resolverFds; ++i) {
    const pollfd& p = fds[i];
    if (p.revents == 0) continue;
    any = true;
    // Errors and hang-ups count as readable, so that c-ares touches the socket and notices the
    // failure; left alone, poll would report it again at once.
    const bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    const bool writable = (p.revents & (POLLOUT | POLLERR)) != 0;
    ares_process_fd(channel, readable ? p.fd : ARES_SOCKET_BAD, writable ? p.fd : ARES_SOCKET_BAD);
  }
  // Nothing to read or write: let c-ares handle its timeouts (retries, the next server).
  if (!any) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  return {};
}

// The port goes into every address found (c-ares refuses the service "0", so the lookup asks for none).
void setPort(std::vector<Address>& addresses, int port) {
  for (auto& a : addresses) {
    if (a.Family() == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&a.Storage)->sin_port = htons(static_cast<uint16_t>(port));
    } else if (a.Family() == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&a.Storage)->sin6_port = htons(static_cast<uint16_t>(port));
    }
  }
}

}  // namespace

// The buffer starts zeroed, so an address of another family gives an empty text.
std::string Address::Text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (Family() == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&Storage)->sin_addr, buf, sizeof buf);
  } else if (Family() == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&Storage)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

bool IsNumericAddress(std::string_view host) {
  return numericAddress(host, 0).has_value();
}

Result<std::vector<Address>> LookupHost(const Context& ctx, std::string_view host, int port,
                                        std::optional<SteadyTime> deadline, const LookupOptions& options) {
  // Checked first, so an ended context fails even for a numeric host that needs no waiting.
  if (auto err = ctx.Err()) return Fail(*err);
  if (auto numeric = numericAddress(host, port)) return std::vector<Address>{*numeric};
  const std::string name(host);
  auto fail = [&](const char* reason) { return Fail("lookup " + name + ": " + reason); };
  // c-ares takes a C string: a name with an embedded NUL would be cut there and a different host
  // looked up.
  if (name.empty() || name.find('\0') != std::string::npos) return fail("ungueltiger name");
  if (auto ready = initializeLibrary(); !ready) return Fail(ready.error());

  lookupState state;
  channelCloser channel;
  if (auto opened = openChannel(channel, options); !opened) return fail(opened.error().Text().c_str());
  const wakeOnDone wake(ctx);

  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // A name found in the hosts file can complete within this call; the loop below is then skipped.
  ares_getaddrinfo(channel.channel, name.c_str(), nullptr, &hints, onLookup, &state);

  // The earlier of the two limits only shortens the wait. With a deadline in 5 s and a context
  // ending in 2 s, the poll ends after about 2 s and the context's own error is returned, not
  // ErrLookupTimeout.
  std::optional<SteadyTime> until = deadline;
  if (auto d = ctx.Deadline(); d && (!until || *d < *until)) until = d;
  while (!state.done) {
    // Tested before the deadline, so the context's error wins when both have passed.
    if (auto err = ctx.Err()) return Fail(*err);
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      return Fail(Wrap(ErrLookupTimeout, "lookup {}: %w", name));
    }
    if (auto waited = waitAndProcess(channel.channel, wake, until); !waited) {
      return fail(waited.error().Text().c_str());
    }
  }
  if (state.status != ARES_SUCCESS) return fail(ares_strerror(state.status));
  if (state.addresses.empty()) return fail("keine adresse gefunden");
  setPort(state.addresses, port);
  // A member of a local is not moved implicitly; without std::move the vector would be copied.
  return std::move(state.addresses);
}

}  // namespace holdrim::net
