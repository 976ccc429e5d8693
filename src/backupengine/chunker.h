// The content-defined chunker: cuts one byte stream into chunks whose boundaries depend on the content
// (a gear rolling hash over a fixed table), so that an insertion early in a stream moves only nearby
// boundaries and later chunks still deduplicate. Cut positions depend only on the content and the options,
// never on how the reader splits its reads: the buffer is always filled completely (or to the end of the
// stream) before a boundary is searched.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"
#include "common/io.h"

namespace holdrim::backupengine {

inline constexpr int64_t kDefaultMinimumChunkSize = 256 * 1024;
inline constexpr int64_t kDefaultMaximumChunkSize = 4 * 1024 * 1024;
inline constexpr uint64_t kDefaultBoundaryMask = 0xFFFFF;

// All fields may be zero, which selects the default.
struct ChunkerOptions {
  int64_t MinimumSize = 0;  // no boundary before this many bytes (<= 0: 256 KiB); these bytes are not hashed
  int64_t MaximumSize = 0;  // cut here at the latest (<= 0: 4 MiB); raised to MinimumSize when smaller
  uint64_t BoundaryMask = 0;  // a boundary follows a byte where hash & mask == 0 (0: 0xFFFFF)
  int64_t ExpectedSize = 0;   // the stream's expected length; only sizes the (initial) buffer
};

// The 256 gear values: output numbers 1 to 256 of SplitMix64 started from 0x9E3779B97F4A7C15.
const std::array<uint64_t, 256>& GearTable();

struct Chunk {
  int64_t Sequence = 0;             // 0 for the first chunk of the stream, then consecutive
  int64_t Offset = 0;               // stream position of the first byte
  std::span<const std::byte> Data;  // valid until the next call of Next
};

class Chunker {
 public:
  Chunker(Reader& source, const ChunkerOptions& options);
  Chunker(const Chunker&) = delete;
  Chunker& operator=(const Chunker&) = delete;

  // The next chunk; ErrEOF once the stream is exhausted (and on every later call); a read error as
  // "die quelle konnte nicht gelesen werden: %w", after which the chunker must not be used.
  Result<Chunk> Next();

  // True once the chunk returned last ends the stream (nothing more is buffered and the source is at its
  // end), so a stream whose first chunk is exhausted consists of that one chunk.
  bool Exhausted() const { return atEnd_ && start_ + pending_ == filled_; }

  // The effective settings and the buffer's size.
  int64_t MinimumSize() const { return minimumSize_; }
  int64_t MaximumSize() const { return maximumSize_; }
  uint64_t BoundaryMask() const { return mask_; }
  size_t BufferSize() const { return bufferSize_; }

 private:
  void consumePendingChunk();
  Status fillBuffer();
  size_t findBoundary() const;

  Reader& source_;
  // The window of the stream being cut is [start_, filled_) of buffer_; it never holds more than
  // bufferSize_ bytes. The buffer has room beyond the window (capacity_), so a cut chunk is dropped by
  // moving start_, and the rest of the window is moved to the front only when the room runs out.
  std::unique_ptr<std::byte[]> buffer_;
  size_t bufferSize_ = 0;
  size_t capacity_ = 0;
  size_t start_ = 0;
  size_t filled_ = 0;
  int64_t offset_ = 0;
  int64_t sequence_ = 0;
  bool atEnd_ = false;
  size_t pending_ = 0;
  int64_t minimumSize_ = 0;
  int64_t maximumSize_ = 0;
  uint64_t mask_ = 0;
};

std::unique_ptr<Chunker> NewChunker(Reader& source, const ChunkerOptions& options);

}  // namespace holdrim::backupengine
