// Progress of a backup or restore run: counters that the worker threads raise without locking, and an
// optional callback that receives snapshots at most once per interval while the run goes on and once more
// at its end. `Progress` is also part of the results of a backup run and is serialised with fixed keys.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace holdrim::backupengine {

// One snapshot of the counters. JSON keys (every key always written): "bytes_processed", "bytes_written",
// "bytes_deduplicated", "chunks_written", "chunks_deduplicated", "bytes_reused", "chunks_reused",
// "chunks_incompressible", "elapsed_seconds", "throughput_bytes_per_second".
struct Progress {
  int64_t BytesProcessed = 0;      // plain bytes that went through the pipeline (restore: bytes written out)
  int64_t BytesWritten = 0;        // stored bytes of newly written chunks (restore: of restored chunks)
  int64_t BytesDeduplicated = 0;   // plain bytes of chunks already in the repository
  int64_t ChunksWritten = 0;       // newly written chunks (restore: restored chunks)
  int64_t ChunksDeduplicated = 0;  // chunks already in the repository
  int64_t BytesReused = 0;         // plain bytes taken over from the parent backup without reading
  int64_t ChunksReused = 0;        // chunks taken over from the parent backup
  int64_t ChunksIncompressible = 0;     // newly written chunks stored without compression
  double ElapsedSeconds = 0;            // since the reporter was made
  double ThroughputBytesPerSecond = 0;  // BytesProcessed / ElapsedSeconds, 0 when no time has passed

  bool operator==(const Progress&) const = default;
};

// Serialisation for nlohmann::json and nlohmann::ordered_json (the latter keeps the declared key order).
template <class Json>
void to_json(Json& j, const Progress& p) {
  j = Json::object();
  j["bytes_processed"] = p.BytesProcessed;
  j["bytes_written"] = p.BytesWritten;
  j["bytes_deduplicated"] = p.BytesDeduplicated;
  j["chunks_written"] = p.ChunksWritten;
  j["chunks_deduplicated"] = p.ChunksDeduplicated;
  j["bytes_reused"] = p.BytesReused;
  j["chunks_reused"] = p.ChunksReused;
  j["chunks_incompressible"] = p.ChunksIncompressible;
  j["elapsed_seconds"] = p.ElapsedSeconds;
  j["throughput_bytes_per_second"] = p.ThroughputBytesPerSecond;
}

template <class Json>
void from_json(const Json& j, Progress& p) {
  p.BytesProcessed = j.value("bytes_processed", int64_t{0});
  p.BytesWritten = j.value("bytes_written", int64_t{0});
  p.BytesDeduplicated = j.value("bytes_deduplicated", int64_t{0});
  p.ChunksWritten = j.value("chunks_written", int64_t{0});
  p.ChunksDeduplicated = j.value("chunks_deduplicated", int64_t{0});
  p.BytesReused = j.value("bytes_reused", int64_t{0});
  p.ChunksReused = j.value("chunks_reused", int64_t{0});
  p.ChunksIncompressible = j.value("chunks_incompressible", int64_t{0});
  p.ElapsedSeconds = j.value("elapsed_seconds", 0.0);
  p.ThroughputBytesPerSecond = j.value("throughput_bytes_per_second", 0.0);
}

// Receives snapshots; may be called from several worker threads, also overlapping.
using ProgressCallback = std::function<void(Progress)>;

class ProgressReporter {
 public:
  // An interval of 0 or less becomes 500 milliseconds.
  ProgressReporter(ProgressCallback callback, std::chrono::nanoseconds interval);
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  // Counting, safe from any number of threads. Each but the last may start the throttled callback.
  void recordWrittenChunk(int64_t plainLength, int64_t storedLength);
  void recordDeduplicatedChunk(int64_t plainLength);
  void recordReusedChunk(int64_t plainLength);  // does not count as processed
  void recordIncompressibleChunk();

  // Calls the callback when at least one interval passed since the last call (or since construction).
  void maybeReport();
  // The counters now (each read on its own, not as one consistent set).
  Progress Snapshot() const;
  // A snapshot handed to the callback without regard to the interval, and returned.
  Progress ReportFinal();

 private:
  std::atomic<int64_t> bytesProcessed_{0};
  std::atomic<int64_t> bytesWritten_{0};
  std::atomic<int64_t> bytesDeduplicated_{0};
  std::atomic<int64_t> chunksWritten_{0};
  std::atomic<int64_t> chunksDeduplicated_{0};
  std::atomic<int64_t> bytesReused_{0};
  std::atomic<int64_t> chunksReused_{0};
  std::atomic<int64_t> chunksIncompressible_{0};
  std::chrono::steady_clock::time_point startTime_;
  ProgressCallback callback_;
  std::chrono::nanoseconds callbackInterval_;
  std::mutex callbackMutex_;  // guards lastCallbackTime_ only
  std::chrono::steady_clock::time_point lastCallbackTime_;
};

std::unique_ptr<ProgressReporter> NewProgressReporter(ProgressCallback callback,
                                                      std::chrono::nanoseconds interval);

}  // namespace holdrim::backupengine
