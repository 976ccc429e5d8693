// Records of a fixed size sorted in bounded memory. The records are gathered in memory up to a bound and
// sorted there; once the bound is reached they go out as a sorted run to a temporary file, and reading
// merges the runs. The file is removed as soon as it is open, so nothing is left of it however the program
// ends. Prune keeps the chunks the backups refer to this way, and the new index it writes; verify the
// chunks it checks. Internal to the package.
//
// Records compare by their first K bytes (memcmp): a record whose order is not its leading bytes is laid out
// with its sort key in front (big-endian numbers sort as their bytes do).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/filesystem.h"

namespace holdrim::repository::internal {

// Where and how much.
struct sortOptions {
  // Bytes of records held in memory before a run goes to the temporary file.
  size_t memoryBytes = size_t{64} << 20;
  // The directory of the temporary file; empty: TMPDIR, else /tmp.
  std::string directory;
  FileSystemPtr fileSystem;  // null: the real one

  // The same with a part of the memory, for sorters that live side by side.
  sortOptions part(size_t numerator, size_t denominator) const {
    sortOptions out = *this;
    out.memoryBytes = memoryBytes / denominator * numerator;
    return out;
  }
};

// A file that exists only while it is open: created in the directory, its name removed at once. Written at
// its end, read at any position.
class runFile {
 public:
  static Result<std::unique_ptr<runFile>> Create(const sortOptions& options);
  Status Append(std::span<const std::byte> bytes);
  Result<size_t> ReadAt(std::span<std::byte> into, uint64_t offset);
  uint64_t Size() const { return size_; }

 private:
  explicit runFile(UniqueFd file) : file_(std::move(file)) {}
  UniqueFd file_;
  uint64_t size_ = 0;
};

template <size_t N, size_t K = N>
class recordSorter {
  static_assert(K > 0 && K <= N);

 public:
  using record = std::array<unsigned char, N>;
  // Makes one record of two with the same key: the first one stays, `combine` may add the other to it.
  using combiner = std::function<void(record& kept, const record& other)>;

  // With `unique`, records with the same key become one (through `combine` when given); otherwise every
  // record stays, those with the same key in no particular order.
  explicit recordSorter(sortOptions options, bool unique = false, combiner combine = {})
      : options_(std::move(options)), unique_(unique), combine_(std::move(combine)) {
    capacity_ = std::max<size_t>(options_.memoryBytes / N, 16);
  }

  Status Add(const record& r) {
    if (finished_) return Fail("interner fehler: ein sortierter lauf nimmt nach seinem abschluss nichts an");
    if (buffer_.size() >= capacity_) {
      // Records with one key become one first; a run goes out only when that leaves the buffer more than
      // half full, so that a set that fits in memory is never written out however often its records repeat
      // (every backup refers to the chunks of the one before).
      if (unique_) sortBuffer();
      if (!unique_ || buffer_.size() > capacity_ / 2) {
        if (auto st = spill(); !st) return st;
      }
    }
    if (buffer_.capacity() == 0) buffer_.reserve(std::min<size_t>(capacity_, 4096));
    buffer_.push_back(r);
    ++added_;
    return {};
  }

  // No more records; the reading begins (Rewind starts it again).
  Status Finish() {
    if (!finished_) {
      sortBuffer();
      finished_ = true;
    }
    return Rewind();
  }

  Status Rewind() {
    cursors_.clear();
    heap_.clear();
    pending_.reset();
    memoryNext_ = 0;
    for (size_t i = 0; i < runs_.size(); ++i) {
      cursors_.push_back(cursor{runs_[i].offset, runs_[i].count, {}, 0, 0});
      if (auto st = fill(cursors_.back()); !st) return st;
    }
    for (size_t i = 0; i < cursors_.size(); ++i) {
      if (cursors_[i].available > 0) heap_.push_back(i);
    }
    std::make_heap(heap_.begin(), heap_.end(), heapOrder());
    return {};
  }

  // The next record in order, or null at the end. Valid until the next call.
  Result<const record*> Next() {
    if (!unique_) return take();
    if (!pending_) {
      auto first = take();
      if (!first) return first;
      if (*first == nullptr) return first;
      pending_ = **first;
    }
    out_ = *pending_;
    pending_.reset();
    for (;;) {
      auto more = take();
      if (!more) return Fail(more.error());
      if (*more == nullptr) break;
      if (std::memcmp((*more)->data(), out_.data(), K) != 0) {
        pending_ = **more;
        break;
      }
      if (combine_) combine_(out_, **more);
    }
    return &out_;
  }

  // Records added, before records with the same key became one.
  uint64_t Added() const { return added_; }
  // Whether a run went to the temporary file.
  bool Spilled() const { return !runs_.empty(); }
  // The bytes of records this sorter holds in memory (the buffer and the read buffers of the runs).
  size_t MemoryUsage() const {
    size_t n = buffer_.capacity() * N;
    for (const auto& c : cursors_) n += c.buffer.capacity() * N;
    return n;
  }

 private:
  // Records read from a run at a time.
  static constexpr size_t kReadRecords = std::max<size_t>(1, (size_t{64} << 10) / N);

  struct run {
    uint64_t offset = 0;
    uint64_t count = 0;
  };
  struct cursor {
    uint64_t offset = 0;     // of the next record not yet read into the buffer
    uint64_t remaining = 0;  // records of the run not yet read into the buffer
    std::vector<record> buffer;
    size_t position = 0;
    size_t available = 0;
  };

  static bool less(const record& a, const record& b) { return std::memcmp(a.data(), b.data(), K) < 0; }

  // The heap of run numbers is a max-heap; the run whose next record is smallest comes first.
  auto heapOrder() const {
    return [this](size_t a, size_t b) {
      return less(cursors_[b].buffer[cursors_[b].position], cursors_[a].buffer[cursors_[a].position]);
    };
  }

  void sortBuffer() {
    std::sort(buffer_.begin(), buffer_.end(), less);
    if (!unique_) return;
    // Records with the same key become one already here, so that repeats never take room in a run.
    size_t kept = 0;
    for (size_t i = 0; i < buffer_.size(); ++i) {
      if (kept > 0 && std::memcmp(buffer_[kept - 1].data(), buffer_[i].data(), K) == 0) {
        if (combine_) combine_(buffer_[kept - 1], buffer_[i]);
        continue;
      }
      if (kept != i) buffer_[kept] = buffer_[i];
      ++kept;
    }
    buffer_.resize(kept);
  }

  Status spill() {
    sortBuffer();
    if (buffer_.empty()) return {};
    if (!file_) {
      auto file = runFile::Create(options_);
      if (!file) return Fail(file.error());
      file_ = std::move(*file);
    }
    const run r{file_->Size(), buffer_.size()};
    if (auto st = file_->Append(std::as_bytes(std::span(buffer_))); !st) return st;
    runs_.push_back(r);
    buffer_.clear();
    return {};
  }

  Status fill(cursor& c) {
    c.position = 0;
    c.available = 0;
    if (c.remaining == 0) return {};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(c.remaining, kReadRecords));
    c.buffer.resize(n);
    auto read = file_->ReadAt(std::as_writable_bytes(std::span(c.buffer)), c.offset);
    if (!read) return Fail(read.error());
    if (*read != n * N) {
      return Fail("ein sortierter lauf in der temporären datei ist kürzer als geschrieben");
    }
    c.offset += n * N;
    c.remaining -= n;
    c.available = n;
    return {};
  }

  // The next record of the merge, ignoring keys that repeat.
  Result<const record*> take() {
    if (!finished_) return Fail("interner fehler: ein sortierter lauf wird vor seinem abschluss gelesen");
    const record* fromMemory = memoryNext_ < buffer_.size() ? &buffer_[memoryNext_] : nullptr;
    if (heap_.empty()) {
      if (fromMemory == nullptr) return static_cast<const record*>(nullptr);
      ++memoryNext_;
      return fromMemory;
    }
    cursor& top = cursors_[heap_.front()];
    const record& smallest = top.buffer[top.position];
    if (fromMemory != nullptr && !less(smallest, *fromMemory)) {
      ++memoryNext_;
      return fromMemory;
    }
    taken_ = smallest;
    std::pop_heap(heap_.begin(), heap_.end(), heapOrder());
    const size_t index = heap_.back();
    heap_.pop_back();
    cursor& c = cursors_[index];
    if (++c.position == c.available) {
      if (auto st = fill(c); !st) return Fail(st.error());
    }
    if (c.available > 0) {
      heap_.push_back(index);
      std::push_heap(heap_.begin(), heap_.end(), heapOrder());
    }
    return &taken_;
  }

  sortOptions options_;
  bool unique_ = false;
  combiner combine_;
  size_t capacity_ = 0;
  std::vector<record> buffer_;  // the records not in a run; sorted once finished
  std::unique_ptr<runFile> file_;
  std::vector<run> runs_;
  uint64_t added_ = 0;
  bool finished_ = false;

  std::vector<cursor> cursors_;
  std::vector<size_t> heap_;
  size_t memoryNext_ = 0;
  std::optional<record> pending_;  // read ahead while records with one key were made one
  record taken_{};                 // the last record taken from a run, whose buffer may be refilled meanwhile
  record out_{};                   // the record Next gives
};

}  // namespace holdrim::repository::internal
