// Internal to package backupengine: what the engines that read many chunks side by side (the tree restore,
// the check) share: the number of their reading threads and a pool of chunk buffers.
#pragma once

#include <sched.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backupengine/reader.h"

namespace holdrim::backupengine {

// The number of threads that read and check chunks: the processors the process may run on (so that
// `taskset -c 0,1` gives two), at least two (reads wait on the disk), at most eight.
inline int readingThreadCount() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int n = 0;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) n = CPU_COUNT(&allowed);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 2, 8);
}

// Chunk buffers handed from reading threads to the consumer and back, so that they keep their capacity
// (a fresh buffer per chunk would fault in its pages every time).
class ChunkBufferPool {
 public:
  std::unique_ptr<ChunkBuffers> Take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return std::make_unique<ChunkBuffers>();
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Give(std::unique_ptr<ChunkBuffers> buffers) {
    if (!buffers) return;
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(buffers));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<ChunkBuffers>> free_;
};

}  // namespace holdrim::backupengine
