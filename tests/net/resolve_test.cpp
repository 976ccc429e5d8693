// Host name resolution through c-ares: names from /etc/hosts, numeric addresses, and a name server that
// never answers (a silent UDP socket on loopback) for the time limit and cancellation.
#include "platform/net/resolve.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace holdrim::net {
namespace {

using ::testing::Contains;

std::vector<std::string> texts(const std::vector<Address>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.Text());
  return out;
}

int portOf(const Address& a) {
  return a.Family() == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(&a.Storage)->sin_port)
                               : ntohs(reinterpret_cast<const sockaddr_in6*>(&a.Storage)->sin6_port);
}

// A UDP socket on 127.0.0.1 that takes queries and never answers.
class SilentNameServer {
 public:
  SilentNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~SilentNameServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  LookupOptions options() const { return LookupOptions{"127.0.0.1:" + std::to_string(port_)}; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

bool hostsFileNames(const std::string& name) {
  std::ifstream in("/etc/hosts");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string word;
    words >> word;  // the address
    while (words >> word) {
      if (word == name) return true;
    }
  }
  return false;
}

TEST(LookupHost, NumericAddressesAndHostsFileNames) {
  struct Case {
    std::string host;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"192.0.2.7", "192.0.2.7"}, {"localhost", "127.0.0.1"}};
  // Even with a name server that never answers: none of these may need one.
  SilentNameServer silent;
  ASSERT_NE(silent.port(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    if (c.host == "localhost" && !hostsFileNames("localhost"))
      GTEST_SKIP() << "/etc/hosts nennt localhost nicht";
    auto found = LookupHost(Context::Background(), c.host, 8006,
                            std::chrono::steady_clock::now() + std::chrono::seconds(5), silent.options());
    ASSERT_TRUE(found.has_value()) << found.error().Text();
    EXPECT_THAT(texts(*found), Contains(c.expected));
    for (const auto& a : *found) EXPECT_EQ(portOf(a), 8006);
  }
  EXPECT_TRUE(IsNumericAddress("10.1.2.3"));
  EXPECT_TRUE(IsNumericAddress("fe80::1"));
  EXPECT_FALSE(IsNumericAddress("pve1"));
  EXPECT_FALSE(IsNumericAddress("10.1.2"));
}

TEST(LookupHost, DeadlineAndCancellationEndAnUnansweredLookup) {
  SilentNameServer silent;
  ASSERT_NE(silent.port(), 0);
  const auto started = std::chrono::steady_clock::now();
  auto timedOut = LookupHost(Context::Background(), "knoten-ohne-antwort.invalid", 22,
                             started + std::chrono::milliseconds(300), silent.options());
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_TRUE(Is(timedOut.error(), ErrLookupTimeout)) << timedOut.error().Text();
  EXPECT_EQ(timedOut.error().Text(), "lookup knoten-ohne-antwort.invalid: i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

  const Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  auto cancelled = LookupHost(ctx, "knoten-ohne-antwort.invalid", 22, std::nullopt, silent.options());
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled)) << cancelled.error().Text();

  // A context that has already ended starts no lookup at all, not even of a numeric address.
  auto ended = LookupHost(ctx, "127.0.0.1", 22);
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(Is(ended.error(), ErrCanceled));
}

}  // namespace
}  // namespace holdrim::net
