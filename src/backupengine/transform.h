// The chunk transformer: turns a plain chunk into the stored block that the chunk store keeps, and back.
// This unit is the one home of the stored-block format.
//
// Framed form: one marker byte, then the payload. Marker 0: the payload is the plain chunk as it is;
// marker 1: the payload is one complete Zstandard frame whose decompression is the plain chunk. The
// compressed form is kept only when the frame is strictly shorter than the plain chunk.
// Without encryption the stored block is the framed form. With encryption it is
//   nonce (12 bytes) | framed form sealed with AES-256-GCM, no additional data | GCM tag (16 bytes)
// where the nonce is the first 12 bytes of HMAC-SHA-256 over the plain chunk, keyed with the nonce key
// (HMAC-SHA-256 under the data key over kNonceDerivationLabel). Identical plain chunks under the same level
// and data key therefore give identical stored blocks.
//
// One transformer serves all workers of a run at once. Each concurrent compression gets its own Zstandard
// context from a small pool, so compressing proceeds in parallel; the output bytes are the same as with a
// single encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/crypto/hash.h"
#include "repository/datakey.h"

namespace holdrim::backupengine {

// "der datenschlüssel hat nicht die erforderliche länge"
extern const Error ErrInvalidDataKeyLength;
// "der block ist beschädigt oder wurde verändert"
extern const Error ErrBlockCorrupted;

// Part of the on-disk format: every program that writes or reads the same repositories must use exactly
// these 33 bytes. Never change them.
inline constexpr std::string_view kNonceDerivationLabel = "holdrim chunk nonce derivation v1";
static_assert(kNonceDerivationLabel.size() == 33);

inline constexpr size_t kDataKeyLength = repository::DataKeyLength;
inline constexpr size_t kNonceSize = crypto::kGcmNonceLength;
inline constexpr size_t kTagSize = crypto::kGcmTagLength;
// A sealed block is this much longer than the chunk it carries uncompressed (nonce, marker byte, tag).
inline constexpr size_t kSealedBlockOverhead = kNonceSize + 1 + kTagSize;

// How strongly new chunks are compressed. "off" and "" compress nothing; "fast", "balanced" and "maximum"
// select Zstandard levels 1, 3 and 11; every other text (also "Fast": comparisons are exact) gives the
// default level 3. The fourth step (level 7, "better") is never selected by a level text.
class CompressionLevel {
 public:
  CompressionLevel() = default;
  CompressionLevel(std::string text) : text_(std::move(text)) {}  // NOLINT
  CompressionLevel(std::string_view text) : text_(text) {}        // NOLINT
  CompressionLevel(const char* text) : text_(text) {}             // NOLINT
  const std::string& Text() const { return text_; }
  // False for "off" and the empty text, true for everything else including unknown words.
  bool IsEnabled() const;
  // The Zstandard level for this text (0 when not enabled).
  int zstdLevel() const;
  bool operator==(const CompressionLevel&) const = default;

 private:
  std::string text_;
};

inline const CompressionLevel CompressionOff{"off"};
inline const CompressionLevel CompressionFast{"fast"};
inline const CompressionLevel CompressionBalanced{"balanced"};
inline const CompressionLevel CompressionMaximum{"maximum"};

// The Zstandard levels standing for the four encoder steps: 1 fastest, 2 default, 3 better, 4 best.
inline constexpr int kZstdStepLevels[4] = {1, 3, 7, 11};

// A plain chunk in a buffer with room in front and behind, so that the framed and the sealed form can be
// built around the chunk's bytes without copying them. The pipeline copies each chunk once into one.
class ChunkBuffer {
 public:
  static constexpr size_t kHeadroom = kNonceSize + 1;
  static constexpr size_t kTailroom = kTagSize;

  ChunkBuffer() = default;
  // Uninitialised room for `size` plain bytes.
  explicit ChunkBuffer(size_t size);
  // A copy of the bytes.
  static ChunkBuffer CopyOf(std::span<const std::byte> plain);

  std::span<std::byte> Plain() { return {storage_.get() + kHeadroom, size_}; }
  std::span<const std::byte> Plain() const { return {storage_.get() + kHeadroom, size_}; }
  size_t size() const { return size_; }

 private:
  friend class ChunkTransformer;
  std::unique_ptr<std::byte[]> storage_;
  size_t size_ = 0;
};

// A stored block; Bytes() views memory the block owns.
class StoredBlock {
 public:
  std::span<const std::byte> Bytes() const { return {storage_.get() + offset_, length_}; }
  std::vector<std::byte> ToVector() const {
    auto b = Bytes();
    return {b.begin(), b.end()};
  }

 private:
  friend class ChunkTransformer;
  std::unique_ptr<std::byte[]> storage_;
  size_t offset_ = 0;
  size_t length_ = 0;
};

struct TransformResult {
  std::vector<std::byte> Block;
  bool Compressed = false;  // the framed form's marker is 1
};

class ChunkTransformer {
 public:
  ~ChunkTransformer();
  ChunkTransformer(const ChunkTransformer&) = delete;
  ChunkTransformer& operator=(const ChunkTransformer&) = delete;

  // The stored block of a plain chunk. Never fails. Safe from several threads at once.
  TransformResult Transform(std::span<const std::byte> plain) const;
  // The same bytes as Transform, built in the chunk's own buffer where possible (uncompressed chunks are
  // framed and sealed in place). The chunk's bytes are used up. `compressed` receives the marker.
  StoredBlock TransformBuffer(ChunkBuffer&& chunk, bool& compressed) const;

  // The plain chunk of a stored block. ErrBlockCorrupted for every damaged or foreign block (a failed
  // authentication carries no cause). Safe from several threads at once.
  Result<std::vector<std::byte>> Restore(std::span<const std::byte> block) const;
  // The same plain chunk as Restore, as a view: into the block itself for an unsealed block that holds the
  // chunk as it is (no copy), otherwise into `scratch`, which receives the restored bytes.
  Result<std::span<const std::byte>> RestoreView(std::span<const std::byte> block,
                                                 std::vector<std::byte>& scratch) const;

  // "zstd" or "" and "aes-256-gcm" or "".
  std::pair<std::string, std::string> AlgorithmNames() const;
  bool IsEncrypting() const;
  const CompressionLevel& Level() const { return compressionLevel_; }

  // Releases the Zstandard contexts. Must not run concurrently with other calls; the transformer must not
  // be used afterwards. Called by the destructor when not called before.
  void Close();

  struct Impl;

 private:
  friend Result<std::unique_ptr<ChunkTransformer>> NewChunkTransformer(const CompressionLevel&,
                                                                       std::span<const std::byte>);
  friend Result<std::unique_ptr<ChunkTransformer>> NewRestoreTransformer(const CompressionLevel&,
                                                                         std::span<const std::byte>);
  ChunkTransformer();
  CompressionLevel compressionLevel_;
  std::unique_ptr<Impl> impl_;
};

using ChunkTransformerPtr = std::unique_ptr<ChunkTransformer>;

// A transformer for the level and, when the key is not empty, for AES-256-GCM under that 32-byte key
// (ErrInvalidDataKeyLength otherwise). The key itself is not kept.
Result<ChunkTransformerPtr> NewChunkTransformer(const CompressionLevel& level,
                                                std::span<const std::byte> dataKey);

// A transformer for reading a backup back: like NewChunkTransformer, but Restore unpacks every compressed
// block whatever the level says. A deduplicated chunk keeps the form of the run that first stored it, so
// a backup made without compression may well refer to compressed blocks; their marker byte says so.
Result<ChunkTransformerPtr> NewRestoreTransformer(const CompressionLevel& level,
                                                  std::span<const std::byte> dataKey);

}  // namespace holdrim::backupengine
