#include "backupengine/chunker.h"

#include <algorithm>
#include <cstring>

#include "backupengine/internal/chunker.h"

namespace holdrim::backupengine {

namespace {

constexpr std::array<uint64_t, 256> buildGearTable() {
  std::array<uint64_t, 256> table{};
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (auto& entry : table) {
    state += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    entry = z ^ (z >> 31);
  }
  return table;
}

// Computed by the compiler, read-only for every chunker.
constexpr std::array<uint64_t, 256> kGearTable = buildGearTable();

// A reader that keeps returning nothing without an error or the end would otherwise stall the chunker.
constexpr int kMaximumEmptyReads = 100;

struct Effective {
  int64_t minimum;
  int64_t maximum;
  uint64_t mask;
};

Effective effectiveOptions(const ChunkerOptions& o) {
  Effective e{o.MinimumSize, o.MaximumSize, o.BoundaryMask};
  if (e.minimum <= 0) e.minimum = kDefaultMinimumChunkSize;
  if (e.maximum <= 0) e.maximum = kDefaultMaximumChunkSize;
  if (e.maximum < e.minimum) e.maximum = e.minimum;
  if (e.mask == 0) e.mask = kDefaultBoundaryMask;
  return e;
}

// Room for the window of a stream that is longer than one buffer: half as much again, so the rest of the
// window is moved to the front about once per half a buffer's worth of chunks instead of after every chunk.
// A buffer sized for a short stream needs none: such a stream is cut once or twice.
size_t capacityFor(size_t bufferSize, int64_t maximumSize) {
  return bufferSize >= static_cast<size_t>(maximumSize) ? bufferSize + bufferSize / 2 : bufferSize;
}

}  // namespace

const std::array<uint64_t, 256>& GearTable() {
  return kGearTable;
}

size_t resolveBufferSize(const ChunkerOptions& options) {
  const Effective e = effectiveOptions(options);
  if (options.ExpectedSize > 0 && options.ExpectedSize < e.maximum)
    return static_cast<size_t>(options.ExpectedSize);
  return static_cast<size_t>(e.maximum);
}

Chunker::Chunker(Reader& source, const ChunkerOptions& options) : source_(source) {
  const Effective e = effectiveOptions(options);
  minimumSize_ = e.minimum;
  maximumSize_ = e.maximum;
  mask_ = e.mask;
  bufferSize_ = resolveBufferSize(options);
  capacity_ = capacityFor(bufferSize_, maximumSize_);
  buffer_ = std::make_unique_for_overwrite<std::byte[]>(capacity_);
}

std::unique_ptr<Chunker> NewChunker(Reader& source, const ChunkerOptions& options) {
  return std::make_unique<Chunker>(source, options);
}

void Chunker::consumePendingChunk() {
  if (pending_ == 0) return;
  start_ += pending_;
  pending_ = 0;
  if (start_ + bufferSize_ <= capacity_) return;
  std::memmove(buffer_.get(), buffer_.get() + start_, filled_ - start_);
  filled_ -= start_;
  start_ = 0;
}

Status Chunker::fillBuffer() {
  int emptyReads = 0;
  auto readInto = [&](std::span<std::byte> free) -> Result<size_t> {
    auto got = source_.Read(free);
    if (!got) {
      if (Is(got.error(), ErrEOF)) {
        atEnd_ = true;
        return size_t{0};
      }
      return Fail(Wrap(got.error(), "die quelle konnte nicht gelesen werden: %w"));
    }
    if (*got == 0 && ++emptyReads >= kMaximumEmptyReads) {
      return Fail(Wrap(Error("multiple Read calls return no data or error"),
                       "die quelle konnte nicht gelesen werden: %w"));
    }
    if (*got > 0) emptyReads = 0;
    return std::min(*got, free.size());
  };
  while (true) {
    while (!atEnd_ && filled_ - start_ < bufferSize_) {
      auto got = readInto(std::span<std::byte>(buffer_.get() + filled_, start_ + bufferSize_ - filled_));
      if (!got) return Fail(got.error());
      filled_ += *got;
    }
    if (atEnd_ || bufferSize_ >= static_cast<size_t>(maximumSize_)) return {};
    // The buffer was sized by the expected length and is full. Find out whether the stream goes on; if it
    // does (it grew since it was measured), widen the buffer to the maximum chunk size, so that its chunks
    // are cut as any long stream's and do not shrink to the size that was expected.
    std::byte probe[1];
    Result<size_t> got = size_t{0};
    while (!atEnd_ && *got == 0) {
      got = readInto(probe);
      if (!got) return Fail(got.error());
    }
    if (atEnd_) return {};
    const size_t widened = static_cast<size_t>(maximumSize_);
    const size_t capacity = capacityFor(widened, maximumSize_);
    auto buffer = std::make_unique_for_overwrite<std::byte[]>(capacity);
    std::memcpy(buffer.get(), buffer_.get() + start_, filled_ - start_);
    filled_ -= start_;
    start_ = 0;
    buffer[filled_] = probe[0];
    filled_ += 1;
    buffer_ = std::move(buffer);
    bufferSize_ = widened;
    capacity_ = capacity;
  }
}

size_t Chunker::findBoundary() const {
  const size_t minimum = static_cast<size_t>(minimumSize_);
  const size_t filled = filled_ - start_;
  if (minimum >= filled) return filled;
  const size_t end = std::min(static_cast<size_t>(maximumSize_), filled);
  const auto* data = reinterpret_cast<const uint8_t*>(buffer_.get() + start_);
  const uint64_t mask = mask_;
  uint64_t h = 0;
  for (size_t i = minimum; i < end; ++i) {
    h = (h << 1) + kGearTable[data[i]];
    if ((h & mask) == 0) return i + 1;
  }
  return end;
}

Result<Chunk> Chunker::Next() {
  consumePendingChunk();
  if (auto st = fillBuffer(); !st) return Fail(st.error());
  if (filled_ == start_) return Fail(ErrEOF);
  const size_t cut = findBoundary();
  Chunk chunk{sequence_, offset_, std::span<const std::byte>(buffer_.get() + start_, cut)};
  pending_ = cut;
  offset_ += static_cast<int64_t>(cut);
  sequence_ += 1;
  return chunk;
}

}  // namespace holdrim::backupengine
