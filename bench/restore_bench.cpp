// Restoring one large object of random data from a warm page cache into a writer that discards, on the
// caller's thread: throughput and the process's peak memory while restoring, which must not grow with
// the object's size (one chunk at a time).
//
// The backup that is restored is written by a child process, so that nothing the backup pipeline
// allocated counts towards this process's peak; the peak is reset (clear_refs) before the restores.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "backupengine/engine.h"

namespace {

using namespace holdrim;
using namespace holdrim::backupengine;
namespace fs = std::filesystem;

// Random bytes produced as they are read, so the source never sits in memory.
class RandomReader final : public Reader {
 public:
  RandomReader(uint64_t size, uint64_t seed) : left_(size), rng_(seed) {}
  Result<size_t> Read(std::span<std::byte> buf) override {
    if (left_ == 0) return Fail(ErrEOF);
    size_t n = std::min<uint64_t>(buf.size(), left_) & ~size_t{7};
    if (n == 0) n = std::min<uint64_t>(buf.size(), left_);
    for (size_t i = 0; i < n; i += 8) {
      const uint64_t v = rng_();
      std::memcpy(buf.data() + i, &v, std::min<size_t>(8, n - i));
    }
    left_ -= n;
    return n;
  }

 private:
  uint64_t left_;
  std::mt19937_64 rng_;
};

// A figure of /proc/self/status in KiB ("VmHWM", "VmRSS").
double StatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
  }
  return -1;
}

// Starts the peak resident set anew from the current one.
void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Writes the repository with one backup "bench" of one object "objekt.bin" in a child process.
bool PrepareRepository(const fs::path& repoPath, uint64_t size) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    auto repo = repository::Create(Context::Background(), repoPath.string(), nullptr, {});
    if (!repo) ::_exit(1);
    BackupSource source;
    source.Path = "objekt.bin";
    source.EntryType = "file";
    source.SizeBytes = static_cast<int64_t>(size);
    source.Reader = std::make_shared<RandomReader>(size, 42);
    BackupOptions options;
    options.BackupID = "bench";
    options.CompressionLevel = "balanced";
    auto result = NewEngine(*repo, nullptr, nullptr).Backup(Context::Background(), {source}, options);
    (void)(*repo)->Close();
    ::_exit(result ? 0 : 2);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_RestoreLargeRandomObject(benchmark::State& state) {
  const uint64_t size = static_cast<uint64_t>(state.range(0)) << 20;
  const char* base = std::getenv("HOLDRIM_BENCH_DIR");
  const fs::path dir =
      fs::path(base ? base : fs::temp_directory_path().string()) /
      ("holdrim-restore-bench-" + std::to_string(getpid()) + "-" + std::to_string(state.range(0)));
  fs::create_directories(dir);
  if (!PrepareRepository(dir / "repo", size)) {
    state.SkipWithError("das repository konnte nicht vorbereitet werden");
    fs::remove_all(dir);
    return;
  }
  auto repo = repository::Open(Context::Background(), (dir / "repo").string(), true, nullptr);
  if (!repo) {
    state.SkipWithError(repo.error().what());
    fs::remove_all(dir);
    return;
  }
  Engine engine = NewEngine(*repo, nullptr, nullptr);
  DiscardWriter target;
  {
    // One restore that is not measured fills the page cache with every chunk file.
    auto warm = engine.Restore(Context::Background(), "bench", "objekt.bin", nullptr, target);
    if (!warm) {
      state.SkipWithError(warm.error().what());
      fs::remove_all(dir);
      return;
    }
  }
  const double rssBefore = StatusKiB("VmRSS");
  ResetPeak();
  for (auto _ : state) {
    auto result = engine.Restore(Context::Background(), "bench", "objekt.bin", nullptr, target);
    if (!result || !result->ContentVerified || result->BytesWritten != static_cast<int64_t>(size)) {
      state.SkipWithError(result ? "unvollständig wiederhergestellt" : result.error().what());
      break;
    }
  }
  const double peak = StatusKiB("VmHWM");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
  state.counters["MB_per_s"] = benchmark::Counter(
      static_cast<double>(size) * static_cast<double>(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
  // Peak resident memory of the whole process while restoring, and the resident memory before the first
  // measured restore: their difference is what the restore itself needed at most.
  state.counters["peak_rss_MiB"] = peak / 1024;
  state.counters["rss_before_MiB"] = rssBefore / 1024;
  (void)(*repo)->Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_RestoreLargeRandomObject)
    ->Arg(64)
    ->Arg(512)
    ->ArgName("MiB")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
