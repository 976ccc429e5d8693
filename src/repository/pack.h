// Pack files: many stored blocks one after the other, then a table of what they are, then a fixed tail.
//
//   pack     := block_1 || … || block_n || table || tail
//   table    := n × (lookup key (32) || location (16))        in the order of the blocks
//   location := offset u32 || stored length u32 || plain length u32 || kind u8 || 0 u8 || 0 u16
//   tail     := iv (16) || n u32 || flags u8 || version u8 (1) || 0 u16 || "HRPK"           (28 bytes)
//
// Integers are little-endian. Blocks start at 0 and follow without gaps up to the table. With flags bit 0
// the lookup keys are keyed and the locations masked (chunk_keys.h) with the pack's random iv; without it
// the iv is zero. A pack is named "packs/<hh>/<pack id>" by the SHA-256 of all its bytes and never holds
// more than 2^32 − 1 bytes. The builder writes a pack in one pass as its blocks come; a reader takes the
// table from the pack's last bytes and a block by its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/byte_buffer.h"
#include "common/context.h"
#include "common/error.h"
#include "platform/crypto/hash.h"
#include "repository/chunk_keys.h"
#include "repository/chunk_kind.h"
#include "repository/storage.h"

namespace holdrim::repository {

// "die pack-datei ist beschädigt"
extern const Error ErrPackCorrupted;

inline constexpr uint64_t kMaxPackSize = 0xFFFF'FFFFu;
inline constexpr size_t kPackRecordLength = kLookupKeyLength + kLocationLength;  // 48
inline constexpr size_t kPackTailLength = 28;
inline constexpr uint8_t kPackVersion = 1;
// Bit 0 of the flags of packs and index files: keyed lookup keys, masked locations.
inline constexpr uint8_t kFlagKeyed = 0x01;

// The SHA-256 of all bytes of a pack, its name.
using PackID = crypto::Digest;

// "packs/<hh>/<hex of the id>".
std::string PackKey(const PackID& id);

// One block of a pack as the table describes it (the location unmasked).
struct PackEntry {
  LookupKey Key{};
  uint32_t Offset = 0;
  uint32_t StoredLength = 0;
  uint32_t PlainLength = 0;
  ChunkKind Kind = ChunkKind::Data;
};

// A pack that is durable under its name.
struct FinishedPack {
  PackID ID{};
  int64_t Size = 0;
  bool Keyed = false;              // its keys are keyed (flags bit 0)
  std::vector<PackEntry> Entries;  // in the order of the blocks
};

// Writes one pack through an ObjectWriter of the storage as its blocks are added, hashing every byte on
// the way. The caller decides when a pack is full (SizeWith); the builder only refuses a block that would
// take the pack beyond kMaxPackSize. Not for several threads at once.
class PackBuilder {
 public:
  // A new pack in the storage; with keyed `keys` the pack gets a random iv and masks its table.
  static Result<std::unique_ptr<PackBuilder>> New(const Context& ctx, const StoragePtr& storage,
                                                  ChunkKeys keys, PutOptions options = {});
  ~PackBuilder();
  PackBuilder(const PackBuilder&) = delete;
  PackBuilder& operator=(const PackBuilder&) = delete;

  // Appends a stored block (the chunk's identifier, its kind and plain length, the stored bytes). A block
  // of more than 2^32 − 1 bytes, or one after which the pack with its table could no longer stay within
  // kMaxPackSize, is refused and the pack stays as it was.
  Status Add(const ChunkID& id, ChunkKind kind, uint32_t plainLength, std::span<const std::byte> stored);
  // The same for a block named by its lookup key already, in the form of this builder's keys (prune copies
  // blocks from pack to pack as they are stored).
  Status AddBlock(const LookupKey& key, ChunkKind kind, uint32_t plainLength,
                  std::span<const std::byte> stored);

  size_t Count() const { return entries_.size(); }
  // The size of the finished pack with what was added so far, and with one more block of `storedLength`.
  uint64_t Size() const;
  uint64_t SizeWith(size_t storedLength) const;

  // Writes table and tail and makes the pack durable under its name; a pack of that name that exists
  // already holds these very bytes, so it is kept and this one dropped. Afterwards the builder takes
  // nothing more.
  Result<FinishedPack> Finish(const Context& ctx);
  // Drops the pack; nothing is left behind.
  void Abort();

 private:
  PackBuilder(StoragePtr storage, ChunkKeys keys, std::unique_ptr<ObjectWriter> writer, MaskIV iv,
              PutOptions options);
  Status write(std::span<const std::byte> bytes);

  StoragePtr storage_;
  ChunkKeys keys_;
  std::unique_ptr<ObjectWriter> writer_;
  MaskIV iv_{};
  PutOptions options_;
  crypto::Sha256Stream hash_;
  std::vector<PackEntry> entries_;
  uint64_t blockBytes_ = 0;
  bool done_ = false;
};

// The tail of a pack: how many blocks, whether keyed, the iv.
struct PackTail {
  MaskIV IV{};
  uint32_t Count = 0;
  uint8_t Flags = 0;
  // Where the table begins.
  uint64_t TableOffset = 0;
};

// Checks the last kPackTailLength bytes of a pack of `packSize` bytes: the mark, version, reserved bytes,
// flags (bit 0 needs keyed `keys`, other bits are refused; without bit 0 the iv must be zero) and whether
// the table fits in front of the tail. `name` only names the pack in errors.
Result<PackTail> ParsePackTail(std::span<const std::byte> tail, uint64_t packSize, const ChunkKeys& keys,
                               std::string_view name);
// Checks and unmasks the table (the `tail.Count` × 48 bytes in front of the tail): every record's kind and
// reserved bytes, and that the blocks start at 0 and follow one another without gaps up to the table.
Result<std::vector<PackEntry>> ParsePackTable(std::span<const std::byte> table, const PackTail& tail,
                                              const ChunkKeys& keys, std::string_view name);

// The table of a stored pack from its last bytes: one ranged read for a table of up to about 1,300
// blocks, two for a larger one. Without `size` the size is asked of the storage first. A missing pack
// gives the storage's not-found error (IsNotExistError).
Result<std::vector<PackEntry>> ReadPackTable(const Context& ctx, Storage& storage, const PackID& id,
                                             std::optional<int64_t> size, const ChunkKeys& keys);

// The stored block at `offset` of `length` bytes (from an index or a table), into `out`. A pack that ends
// before the block does is corrupt; a missing one gives the storage's not-found error.
Status ReadPackBlock(const Context& ctx, Storage& storage, const PackID& id, uint32_t offset, uint32_t length,
                     ByteBuffer& out);

}  // namespace holdrim::repository
