#include "common/asyncwriter.h"

#include <cstring>
#include <iterator>

namespace holdrim {

AsyncWriter::AsyncWriter(Writer& target, size_t maxQueuedBytes)
    : target_(target), maxQueuedBytes_(maxQueuedBytes) {
  thread_ = std::thread([this] { run(); });
}

AsyncWriter::~AsyncWriter() {
  (void)Finish();
}

Status AsyncWriter::Write(std::span<const std::byte> data) {
  if (data.empty()) return {};
  ByteBuffer buffer;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return failure_ || finishing_ || queuedBytes_ + data.size() <= maxQueuedBytes_ ||
             (queue_.empty() && !busy_);
    });
    if (failure_) return Fail(*failure_);
    if (finishing_) return Fail("the writer was already finished");
    takeSpare(data.size(), buffer);
  }
  // The copy happens outside the lock, so the writer thread is never held up by it. The buffer is emptied
  // first: a buffer that must grow then has nothing to carry over, and the new bytes are not cleared.
  buffer.clear();
  buffer.resize(data.size());
  std::memcpy(buffer.data(), data.data(), data.size());
  {
    std::lock_guard lock(mutex_);
    queuedBytes_ += buffer.size();
    queue_.push_back(std::move(buffer));
  }
  changed_.notify_all();
  return {};
}

Status AsyncWriter::Finish() {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  if (failure_) return Fail(*failure_);
  return {};
}

void AsyncWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !queue_.empty() || finishing_; });
    if (queue_.empty()) return;  // finishing, and nothing left
    ByteBuffer buffer = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    Status written = failure_ ? Status{} : target_.Write(buffer);
    lock.lock();
    busy_ = false;
    queuedBytes_ -= buffer.size();
    if (!written && !failure_) failure_ = written.error();
    const bool kept = spareCapacity_ + buffer.capacity() <= maxQueuedBytes_;
    if (kept) {
      spareCapacity_ += buffer.capacity();
      spare_.push_back(std::move(buffer));
    }
    changed_.notify_all();
    if (!kept) {
      // Given back outside the lock, where it holds up nobody.
      lock.unlock();
      buffer = ByteBuffer();
      lock.lock();
    }
  }
}

void AsyncWriter::takeSpare(size_t size, ByteBuffer& buffer) {
  if (spare_.empty()) return;
  // A buffer that holds the bytes without growing if there is one, otherwise the largest, which grows least.
  auto chosen = spare_.begin();
  for (auto it = spare_.begin(); it != spare_.end(); ++it) {
    if (it->capacity() >= size) {
      chosen = it;
      break;
    }
    if (it->capacity() > chosen->capacity()) chosen = it;
  }
  spareCapacity_ -= chosen->capacity();
  buffer = std::move(*chosen);
  if (chosen != std::prev(spare_.end())) *chosen = std::move(spare_.back());
  spare_.pop_back();
}

}  // namespace holdrim
