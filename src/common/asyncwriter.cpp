#include "common/asyncwriter.h"

#include <cstring>

namespace holdrim {

namespace {
// Buffers kept for reuse: enough for the queue's turnover without holding on to memory beyond it.
constexpr size_t kSpareBuffers = 2;
}  // namespace

AsyncWriter::AsyncWriter(Writer& target, size_t maxQueuedBytes)
    : target_(target), maxQueuedBytes_(maxQueuedBytes) {
  thread_ = std::thread([this] { run(); });
}

AsyncWriter::~AsyncWriter() {
  (void)Finish();
}

Status AsyncWriter::Write(std::span<const std::byte> data) {
  if (data.empty()) return {};
  std::vector<std::byte> buffer;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return failure_ || finishing_ || queuedBytes_ + data.size() <= maxQueuedBytes_ ||
             (queue_.empty() && !busy_);
    });
    if (failure_) return Fail(*failure_);
    if (finishing_) return Fail("the writer was already finished");
    if (!spare_.empty()) {
      buffer = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  // The copy happens outside the lock, so the writer thread is never held up by it.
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
    std::vector<std::byte> buffer = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    Status written = failure_ ? Status{} : target_.Write(buffer);
    lock.lock();
    busy_ = false;
    queuedBytes_ -= buffer.size();
    if (!written && !failure_) failure_ = written.error();
    if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(buffer));
    changed_.notify_all();
  }
}

}  // namespace holdrim
