// Throughput of the backup data path: the chunker over random data, the transformer on incompressible
// chunks, and a whole backup of one large random file into a fresh repository on local disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "backupengine/chunker.h"
#include "backupengine/engine.h"
#include "backupengine/transform.h"

namespace {

using namespace holdrim;
using namespace holdrim::backupengine;
namespace fs = std::filesystem;

std::vector<std::byte> RandomBytes(size_t n, uint64_t seed) {
  std::vector<std::byte> out(n);
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

void BM_ChunkerRandom(benchmark::State& state) {
  const auto data = RandomBytes(256 << 20, 1);
  int64_t chunks = 0;
  for (auto _ : state) {
    MemoryReader r(data);
    Chunker c(r, {});
    while (auto chunk = c.Next()) {
      benchmark::DoNotOptimize(chunk->Data.data());
      ++chunks;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
  state.counters["mean_chunk_MiB"] =
      static_cast<double>(state.iterations()) * data.size() / chunks / (1 << 20);
}
BENCHMARK(BM_ChunkerRandom)->Unit(benchmark::kMillisecond)->MinTime(2);

// The pipeline's path: the job's own buffer framed (and sealed) in place.
void BM_TransformBufferIncompressible(benchmark::State& state) {
  const auto chunk = RandomBytes(1 << 20, 2);
  std::vector<std::byte> key(32, std::byte{5});
  auto t = *NewChunkTransformer(
      "balanced", state.range(0) ? std::span<const std::byte>(key) : std::span<const std::byte>());
  for (auto _ : state) {
    state.PauseTiming();
    ChunkBuffer job = ChunkBuffer::CopyOf(chunk);  // the reader's copy, not part of transforming
    state.ResumeTiming();
    bool compressed = false;
    StoredBlock block = t->TransformBuffer(std::move(job), compressed);
    benchmark::DoNotOptimize(block.Bytes().data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk.size()));
}
BENCHMARK(BM_TransformBufferIncompressible)->Arg(0)->Arg(1)->ArgName("key")->MinTime(2);

// The general entry point that returns a fresh vector.
void BM_TransformIncompressible(benchmark::State& state) {
  const auto chunk = RandomBytes(1 << 20, 2);
  auto t = *NewChunkTransformer("balanced", {});
  for (auto _ : state) {
    auto r = t->Transform(chunk);
    benchmark::DoNotOptimize(r.Block.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk.size()));
}
BENCHMARK(BM_TransformIncompressible)->MinTime(2);

void BM_BackupLargeRandomFile(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  const char* base = std::getenv("HOLDRIM_BENCH_DIR");
  const fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) /
                       ("holdrim-engine-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "quelle.bin";
  {
    // Written in pieces, so that the source never sits in this process's memory.
    int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    for (size_t piece = 0; piece < size >> 22; ++piece) {
      const auto data = RandomBytes(size_t{1} << 22, 3 + piece);
      size_t done = 0;
      while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    }
    ::fsync(fd);
    ::close(fd);
  }
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path repoPath = dir / ("repo-" + std::to_string(run++));
    auto repo = repository::Create(Context::Background(), repoPath.string(), nullptr, {});
    if (!repo) {
      state.SkipWithError(repo.error().what());
      break;
    }
    Engine engine = NewEngine(*repo, nullptr, nullptr);
    BackupSource source;
    source.Path = "quelle.bin";
    source.EntryType = "file";
    source.SizeBytes = static_cast<int64_t>(size);
    source.Reader = std::make_shared<FdReader>(::open(file.c_str(), O_RDONLY), true);
    BackupOptions options;
    options.BackupID = "bench";
    options.CompressionLevel = "balanced";
    options.WorkerCount = static_cast<int>(state.range(1));
    state.ResumeTiming();
    auto result = engine.Backup(Context::Background(), {source}, options);
    state.PauseTiming();
    if (!result) {
      state.SkipWithError(result.error().what());
      break;
    }
    (void)(*repo)->Close();
    fs::remove_all(repoPath);
    state.ResumeTiming();
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
  // Processor time of all threads per run (user and system), so that the cost can be judged on a machine
  // shared with other work, where the wall-clock rate mostly measures the competition.
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  const double cpu =
      seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
  state.counters["cpu_s_per_run"] = cpu / static_cast<double>(state.iterations());
  // ru_maxrss is the process's peak in KiB (this benchmark should run alone, as its own process, for the
  // figure to belong to the backup).
  state.counters["peak_rss_MiB"] = static_cast<double>(after.ru_maxrss) / 1024;
  fs::remove_all(dir);
}
// Workers 0 is the default (one per logical processor, at most 8).
BENCHMARK(BM_BackupLargeRandomFile)
    ->Args({512, 0})
    ->Args({512, 4})
    ->ArgNames({"MiB", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
