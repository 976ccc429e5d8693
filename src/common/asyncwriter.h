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

#include "common/byte_buffer.h"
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
  // write of the target failed (the bytes of that write and of later ones are not written). The copy goes
  // into a buffer the target has already written when one is large enough, so a long stream reuses the
  // same memory instead of asking for fresh pages with every write.
  Status Write(std::span<const std::byte> data) override;

  // Waits until every queued byte was written (or a write failed) and ends the thread. Returns the first
  // error of the target, or nothing. Later writes fail.
  Status Finish();

 private:
  void run();
  // Moves a spare buffer into `buffer` (the mutex held); leaves it alone when there is none.
  void takeSpare(size_t size, ByteBuffer& buffer);

  Writer& target_;
  const size_t maxQueuedBytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ByteBuffer> queue_;
  // Written buffers kept for reuse, together no larger than the queue's bound, so memory stays where a
  // full queue already takes it.
  std::vector<ByteBuffer> spare_;
  size_t spareCapacity_ = 0;
  size_t queuedBytes_ = 0;
  bool busy_ = false;  // the thread is writing a buffer taken off the queue
  bool finishing_ = false;
  std::optional<Error> failure_;
  std::thread thread_;
};

}  // namespace holdrim
