#include "benchmark/recorder.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#define HOLDRIM_SANITIZER_ALLOCATOR 1
#endif

namespace holdrim::benchmark {

namespace {

constexpr auto kSamplingPeriod = std::chrono::milliseconds(50);

// User and system processor time of the whole process, all threads included.
struct rusage processUsage() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage;
}

// (end seconds - start seconds) + (end microseconds - start microseconds) / 10^6, kept as two whole parts
// so that no precision is lost before the subtraction.
double timevalDifference(const timeval& end, const timeval& start) {
  return static_cast<double>(end.tv_sec - start.tv_sec) +
         static_cast<double>(end.tv_usec - start.tv_usec) / 1e6;
}

}  // namespace

std::atomic<int64_t>& AllocatedBytesCounter() {
  static std::atomic<int64_t> counter{0};
  return counter;
}

MemoryStats ReadMemoryStats() {
  MemoryStats stats;
#if defined(HOLDRIM_SANITIZER_ALLOCATOR)
  // Under a sanitizer its allocator serves every request and the C library's figures stay empty.
  stats.HeapInUseBytes = static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  // Bytes in use in the arenas plus the large blocks served by their own mappings.
  const struct mallinfo2 info = mallinfo2();
  stats.HeapInUseBytes = static_cast<int64_t>(info.uordblks + info.hblkhd);
#endif
  stats.AllocatedBytes = AllocatedBytesCounter().load(std::memory_order_relaxed);
  stats.ReclamationCycles = 0;
  return stats;
}

std::unique_ptr<Recorder> StartRecording() {
  std::unique_ptr<Recorder> r(new Recorder());
  r->startTime_ = std::chrono::steady_clock::now();
  const struct rusage start = processUsage();
  r->startUser_ = start.ru_utime;
  r->startSystem_ = start.ru_stime;
  r->startMemoryStats_ = ReadMemoryStats();
  r->sampler_ = std::thread([rec = r.get()] { rec->sampleMemory(); });
  return r;
}

void Recorder::sampleMemory() {
  std::unique_lock lock(mutex_);
  auto next = std::chrono::steady_clock::now() + kSamplingPeriod;
  while (!stopRequested_) {
    if (stopSampling_.wait_until(lock, next, [this] { return stopRequested_; })) break;
    next += kSamplingPeriod;
    lock.unlock();
    const int64_t heap = ReadMemoryStats().HeapInUseBytes;
    peakHeapBytes_ = std::max(peakHeapBytes_, heap);
    lock.lock();
  }
}

ResourceUsage Recorder::Stop() {
  ResourceUsage usage;
  const auto elapsed = std::chrono::steady_clock::now() - startTime_;
  usage.WallClockSeconds = std::chrono::duration<double>(elapsed).count();
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
  }
  stopSampling_.notify_all();
  if (sampler_.joinable()) sampler_.join();
  stopped_ = true;

  const struct rusage endUsage = processUsage();
  const MemoryStats end = ReadMemoryStats();
  usage.UserCPUSeconds = timevalDifference(endUsage.ru_utime, startUser_);
  usage.SystemCPUSeconds = timevalDifference(endUsage.ru_stime, startSystem_);
  usage.PeakMemoryBytes = std::max(peakHeapBytes_, end.HeapInUseBytes);
  usage.AllocatedBytes = end.AllocatedBytes - startMemoryStats_.AllocatedBytes;
  usage.GarbageCollections = end.ReclamationCycles - startMemoryStats_.ReclamationCycles;
  return usage;
}

Recorder::~Recorder() {
  if (!stopped_) {
    {
      std::lock_guard lock(mutex_);
      stopRequested_ = true;
    }
    stopSampling_.notify_all();
    if (sampler_.joinable()) sampler_.join();
  }
}

}  // namespace holdrim::benchmark
