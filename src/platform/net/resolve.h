// Host name resolution for the connections the programs open themselves (SSH to a node, PostgreSQL). The
// programs are static executables, so glibc's resolver, which loads shared NSS modules at run time, is not
// used: names are looked up with c-ares, which reads /etc/hosts, /etc/resolv.conf and the "hosts" order of
// /etc/nsswitch.conf itself (files first, then DNS, when that file is missing). Numeric IPv4 and IPv6
// addresses are taken as they are, without any lookup.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace holdrim::net {

// Returned (wrapped, "lookup HOST: i/o timeout") when the deadline passes before the lookup ends.
extern const Error ErrLookupTimeout;  // "i/o timeout"

// One address of a host, with the port filled in.
struct Address {
  sockaddr_storage Storage{};
  socklen_t Length = 0;

  int Family() const { return Storage.ss_family; }
  const sockaddr* Sockaddr() const { return reinterpret_cast<const sockaddr*>(&Storage); }
  // The address in numeric form without the port ("127.0.0.1", "::1").
  std::string Text() const;
};

struct LookupOptions {
  // Name servers to ask instead of those of /etc/resolv.conf, as "ADDRESS:PORT" items separated by
  // commas (IPv6 addresses in brackets). Empty: /etc/resolv.conf decides.
  std::string Servers;
};

// The addresses of `host` for a TCP connection to `port`, in the order to try them (RFC 6724 order for
// names with several addresses). The lookup ends early with the context's error when the context ends (also
// at the context's own deadline), and with ErrLookupTimeout when `deadline` (steady clock) passes first. A
// name that does not resolve fails with "lookup HOST: " and the resolver's reason.
Result<std::vector<Address>> LookupHost(const Context& ctx, std::string_view host, int port,
                                        std::optional<std::chrono::steady_clock::time_point> deadline = {},
                                        const LookupOptions& options = {});

// True when `host` is a numeric IPv4 or IPv6 address (no lookup needed).
bool IsNumericAddress(std::string_view host);

}  // namespace holdrim::net
