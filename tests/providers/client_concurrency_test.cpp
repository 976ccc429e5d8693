// One Provider shared by several threads: calls, pooled connections and disconnects running at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "providers/proxmox/provider.h"
#include "providers/proxmox_fixtures.h"

namespace holdrim::proxmox {
namespace {

TEST(ClientConcurrency, SharedProviderServesParallelCalls) {
  holdrim::testing::ProxmoxTestServer server;
  holdrim::testing::InstallClusterFixture(server);
  ProviderOptions po;
  po.ClientOptions.BaseURL = server.url();
  po.ClientOptions.APITokenID = "root@pam!par";
  po.ClientOptions.APITokenSecret = "geheim";
  po.ClientOptions.TLSFingerprintSHA256 = server.fingerprint();
  auto provider = NewProvider(logging::Discard(), po);
  ASSERT_TRUE(provider);
  const std::shared_ptr<Provider> p = *provider;
  const Context ctx = Context::Background();

  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        auto guests = p->ListVMs(ctx, "");
        if (!guests || guests->size() != 4) ++failures;
        auto disks = p->GetVMDisks(ctx, t % 2 == 0 ? "qemu/200" : "lxc/101");
        if (!disks || disks->empty()) ++failures;
      }
    });
  }
  std::thread closer([&] {
    while (!done.load()) {
      (void)p->Disconnect();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (auto& w : workers) w.join();
  done = true;
  closer.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace holdrim::proxmox
