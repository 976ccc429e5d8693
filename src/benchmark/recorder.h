// The resource recorder around one measured run: wall-clock time, user and system processor time of the
// whole process, the highest heap in use (sampled every 50 ms and once more at the end) and the bytes
// allocated meanwhile.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "benchmark/measurement.h"

namespace holdrim::benchmark {

// Memory figures of the process at one moment.
struct MemoryStats {
  int64_t HeapInUseBytes = 0;     // bytes handed out by the allocator and not yet freed
  int64_t AllocatedBytes = 0;     // cumulative bytes allocated through operator new
  int64_t ReclamationCycles = 0;  // always 0: the C++ runtime has no collector
};

MemoryStats ReadMemoryStats();

// The cumulative allocation counter. The program that wants the figure counts every operator new into
// it (see apps/holdrim-bench); elsewhere it stays 0.
std::atomic<int64_t>& AllocatedBytesCounter();

class Recorder {
 public:
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Ends the measurement; called exactly once.
  ResourceUsage Stop();

 private:
  friend std::unique_ptr<Recorder> StartRecording();
  Recorder() = default;
  void sampleMemory();

  std::chrono::steady_clock::time_point startTime_;
  timeval startUser_{};
  timeval startSystem_{};
  MemoryStats startMemoryStats_;
  int64_t peakHeapBytes_ = 0;  // written by the sampler only until it has ended

  std::mutex mutex_;
  std::condition_variable stopSampling_;
  bool stopRequested_ = false;
  std::thread sampler_;
  bool stopped_ = false;
};

// Starts a measurement and its memory sampler.
std::unique_ptr<Recorder> StartRecording();

}  // namespace holdrim::benchmark
