/*
 * Counts the chunks and bytes of a run in atomic counters that worker threads raise side by side,
 * and turns them into progress reports. Each record call that reports ends in maybeReport, which
 * hands a fresh Snapshot to the callback at most once per interval. ReportFinal skips that limit,
 * so the last counts reach the callback however recent the previous report was.
 */
#include "backupengine/progress.h"

namespace holdrim::backupengine {

namespace {
constexpr std::chrono::nanoseconds kDefaultCallbackInterval = std::chrono::milliseconds(500);
}

// An interval below 1 ns, so zero or negative, becomes 500 ms. The last callback time starts at
// construction, so the first report comes no earlier than one interval later.
ProgressReporter::ProgressReporter(ProgressCallback callback, std::chrono::nanoseconds interval)
    : startTime_(std::chrono::steady_clock::now()),
      callback_(std::move(callback)),
      callbackInterval_(interval < std::chrono::nanoseconds(1) ? kDefaultCallbackInterval : interval),
      lastCallbackTime_(std::chrono::steady_clock::now()) {}

std::unique_ptr<ProgressReporter> NewProgressReporter(ProgressCallback callback,
                                                      std::chrono::nanoseconds interval) {
  return std::make_unique<ProgressReporter>(std::move(callback), interval);
}

void ProgressReporter::recordWrittenChunk(int64_t plainLength, int64_t storedLength) {
  bytesProcessed_.fetch_add(plainLength, std::memory_order_relaxed);
  bytesWritten_.fetch_add(storedLength, std::memory_order_relaxed);
  chunksWritten_.fetch_add(1, std::memory_order_relaxed);
  maybeReport();
}

void ProgressReporter::recordDeduplicatedChunk(int64_t plainLength) {
  bytesProcessed_.fetch_add(plainLength, std::memory_order_relaxed);
  bytesDeduplicated_.fetch_add(plainLength, std::memory_order_relaxed);
  chunksDeduplicated_.fetch_add(1, std::memory_order_relaxed);
  maybeReport();
}

// Reused bytes stay out of bytesProcessed_ and so do not raise the throughput.
void ProgressReporter::recordReusedChunk(int64_t plainLength) {
  bytesReused_.fetch_add(plainLength, std::memory_order_relaxed);
  chunksReused_.fetch_add(1, std::memory_order_relaxed);
  maybeReport();
}

// Makes no report itself: the pipeline calls it after recordWrittenChunk for the same chunk, so a
// report made there can still lack this count.
void ProgressReporter::recordIncompressibleChunk() {
  chunksIncompressible_.fetch_add(1, std::memory_order_relaxed);
}

void ProgressReporter::maybeReport() {
  if (!callback_) return;
  {
    std::lock_guard lock(callbackMutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now - lastCallbackTime_ < callbackInterval_) return;
    // Set before unlocking, so threads arriving within the interval return above. A callback
    // slower than the interval can overlap with the next one.
    lastCallbackTime_ = now;
  }
  // Outside the lock: a slow callback does not hold up the other workers' counting.
  callback_(Snapshot());
}

Progress ProgressReporter::Snapshot() const {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - startTime_);
  Progress p;
  p.ElapsedSeconds = static_cast<double>(elapsed.count() / 1'000'000'000) +
                     static_cast<double>(elapsed.count() % 1'000'000'000) / 1e9;
  // The counters are read one by one while workers may add, so a snapshot can mix moments.
  p.BytesProcessed = bytesProcessed_.load(std::memory_order_relaxed);
  p.BytesWritten = bytesWritten_.load(std::memory_order_relaxed);
  p.BytesDeduplicated = bytesDeduplicated_.load(std::memory_order_relaxed);
  p.ChunksWritten = chunksWritten_.load(std::memory_order_relaxed);
  p.ChunksDeduplicated = chunksDeduplicated_.load(std::memory_order_relaxed);
  p.BytesReused = bytesReused_.load(std::memory_order_relaxed);
  p.ChunksReused = chunksReused_.load(std::memory_order_relaxed);
  p.ChunksIncompressible = chunksIncompressible_.load(std::memory_order_relaxed);
  p.ThroughputBytesPerSecond =
      p.ElapsedSeconds > 0 ? static_cast<double>(p.BytesProcessed) / p.ElapsedSeconds : 0.0;
  return p;
}

Progress ProgressReporter::ReportFinal() {
  Progress p = Snapshot();
  if (callback_) callback_(p);
  return p;
}

}  // namespace holdrim::backupengine
