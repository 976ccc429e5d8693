// A writer that hands its bytes to another thread, so that producing the bytes (reading, opening and
// checking chunks) and taking them (a slow network stream) overlap instead of taking turns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/io.h"

namespace holdrim {

class AsyncWriter final : public Writer {
 public:
  // Bytes handed over but not yet taken by the target stay below `maxQueuedBytes`, except that a single
  // write larger than that is still taken (alone) when nothing else waits. The target is used only by the
  // writer's own thread until Finish returns.
  AsyncWriter(Writer& target, size_t maxQueuedBytes);
  // Finishes (see Finish) when that was not done yet; bytes still queued are written first.
  ~AsyncWriter() override;
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  // Copies the bytes into the queue, waiting while the queue is full. Fails with the target's error once a
  // write of the target failed (the bytes of that write and of later ones are not written).
  Status Write(std::span<const std::byte> data) override;

  // Waits until every queued byte was written (or a write failed) and ends the thread. Returns the first
  // error of the target, or nothing. Later writes fail.
  Status Finish();

 private:
  void run();

  Writer& target_;
  const size_t maxQueuedBytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<std::byte>> queue_;
  std::vector<std::vector<std::byte>> spare_;  // written buffers kept for reuse
  size_t queuedBytes_ = 0;
  bool busy_ = false;  // the thread is writing a buffer taken off the queue
  bool finishing_ = false;
  std::optional<Error> failure_;
  std::thread thread_;
};

}  // namespace holdrim
