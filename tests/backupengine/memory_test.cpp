// Allocation failures during a backup run: they must end the run like any other failure (an error value,
// the session aborted, the lock given back by Close), never the process.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>

#include "backupengine/engine.h"
#include "backupengine/random_bytes.h"

// This test program's allocator: while a limit is set, every allocation of at least that many bytes fails
// as it does when the process runs out of its memory limit. Small allocations still succeed, so the failure
// lands where the large buffers of a run are made.
namespace {
std::atomic<size_t> g_failAllocationsFrom{0};  // 0: no limit

void* allocate(std::size_t size) {
  const size_t limit = g_failAllocationsFrom.load(std::memory_order_relaxed);
  if (limit != 0 && size >= limit) throw std::bad_alloc();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace holdrim::backupengine {
namespace {

namespace fs = std::filesystem;

// Deterministic bytes of any length without holding them in memory.
class GeneratedReader final : public Reader {
 public:
  explicit GeneratedReader(int64_t length) : left_(length) {}
  Result<size_t> Read(std::span<std::byte> buf) override {
    if (left_ == 0) return Fail(ErrEOF);
    const size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    for (size_t i = 0; i < n; ++i) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      buf[i] = static_cast<std::byte>(state_);
    }
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t left_;
  uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

BackupOptions Options(const std::string& id, ChunkerOptions chunking) {
  BackupOptions o;
  o.BackupID = id;
  o.CompressionLevel = "fast";
  o.WorkerCount = 2;
  o.Chunking = chunking;
  o.CreatedByVersion = "test";
  return o;
}

BackupSource FileSource(const std::string& path, int64_t length) {
  BackupSource s;
  s.Path = path;
  s.EntryType = "file";
  s.SizeBytes = length;
  s.Mode = "0644";
  s.Reader = std::make_shared<GeneratedReader>(length);
  return s;
}

// Nothing of the session is left, and Close gives the lock back.
::testing::AssertionResult EndedCleanly(const repository::LocalRepositoryPtr& repo, const std::string& id) {
  const fs::path root = repo->RootPath();
  if (fs::exists(root / "journals" / (id + ".journal.json")))
    return ::testing::AssertionFailure() << "journal left";
  if (fs::exists(root / "staging" / id)) return ::testing::AssertionFailure() << "staging directory left";
  if (fs::exists(root / "manifests" / (id + ".manifest.json")))
    return ::testing::AssertionFailure() << "manifest";
  if (auto st = repo->Close(); !st) return ::testing::AssertionFailure() << st.error().Text();
  if (fs::exists(root / "repository.lock")) return ::testing::AssertionFailure() << "lock left";
  return ::testing::AssertionSuccess();
}

class MemoryTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/engine-memory-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  repository::LocalRepositoryPtr CreateRepository() {
    auto repo = repository::Create(Context::Background(), dir_ + "/repo", nullptr, {});
    EXPECT_TRUE(repo) << repo.error().Text();
    return repo ? *repo : nullptr;
  }
  std::string dir_;
};

// An allocation that fails in the reader task of the pipeline, or on the engine's own thread after the
// session began, ends the run with ErrOutOfMemory and an aborted session.
TEST_F(MemoryTest, FailedAllocationEndsTheRunWithAnError) {
  const ChunkerOptions chunks{.MinimumSize = 16 * 1024, .MaximumSize = 64 * 1024, .BoundaryMask = 0x3FFF};
  BackupSource longName;
  longName.Path = std::string(20000, 'v');  // copying it into the manifest entry needs a large block
  longName.EntryType = "directory";
  struct Case {
    const char* name;
    BackupSource source;
    std::string text;
  } cases[] = {
      {"reader task", FileSource("gross", 1 << 20),
       "die quelle \"gross\" konnte nicht gesichert werden: nicht genug arbeitsspeicher"},
      {"engine thread", longName, "nicht genug arbeitsspeicher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto repo = CreateRepository();
    ASSERT_TRUE(repo);
    const Engine engine = NewEngine(repo, nullptr, nullptr);
    const std::vector<BackupSource> sources{c.source};
    const BackupOptions options = Options("knapp", chunks);
    g_failAllocationsFrom = 16 * 1024;
    auto result = engine.Backup(Context::Background(), sources, options);
    g_failAllocationsFrom = 0;
    ASSERT_FALSE(result);
    EXPECT_TRUE(Is(result.error(), ErrOutOfMemory));
    EXPECT_EQ(result.error().Text(), c.text);
    EXPECT_TRUE(EndedCleanly(repo, "knapp"));
    fs::remove_all(dir_ + "/repo");
  }
}

// The same under a real limit of the process's address space, in a child process so that the limit stays
// there. Sanitizers reserve terabytes of address space for their own bookkeeping, so no limit can be set
// under them; the release build runs this test.
void BackUpUnderAddressSpaceLimit(const std::string& root) {
  auto repo = repository::Open(Context::Background(), root, false, nullptr);
  if (!repo) {
    std::fprintf(stderr, "open: %s\n", repo.error().what());
    std::_Exit(2);
  }
  mallopt(M_ARENA_MAX, 1);  // no extra allocator arenas reserving address space per thread
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  statm >> pages;
  const rlim_t inUse = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  // Room for the run's threads and small buffers, not for chunks of up to 128 MiB.
  struct rlimit limit {
    inUse + (96u << 20), RLIM_INFINITY
  };
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
  const ChunkerOptions chunks{.MinimumSize = 64 << 20, .MaximumSize = 128 << 20, .BoundaryMask = 0xFFFFF};
  const Engine engine = NewEngine(*repo, nullptr, nullptr);
  auto result = engine.Backup(Context::Background(), {FileSource("gross", int64_t{256} << 20)},
                              Options("begrenzt", chunks));
  if (result) std::_Exit(4);
  if (!Is(result.error(), ErrOutOfMemory)) {
    std::fprintf(stderr, "error: %s\n", result.error().what());
    std::_Exit(5);
  }
  if (!(*repo)->Close()) std::_Exit(6);
  std::_Exit(0);
}

TEST_F(MemoryTest, BackupUnderAddressSpaceLimitFailsCleanly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address space limit cannot be set under a sanitizer";
#else
  auto repo = CreateRepository();
  ASSERT_TRUE(repo);
  ASSERT_TRUE(repo->Close());
  const std::string root = repo->RootPath();
  EXPECT_EXIT(BackUpUnderAddressSpaceLimit(root), testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(fs::path(root) / "repository.lock"));
  EXPECT_TRUE(fs::is_empty(fs::path(root) / "journals"));
  EXPECT_TRUE(fs::is_empty(fs::path(root) / "staging"));
#endif
}

}  // namespace
}  // namespace holdrim::backupengine
