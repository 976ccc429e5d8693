// Index files: where each chunk lies, as a sorted table searched in place.
//
//   index      := header || supersedes || packs || records || samples || filter || footer
//   header     := "HRIX" || version u8 (1) || flags u8 || 0 u16 || iv (16)                      (24 bytes)
//   supersedes := s × index id (32)          packs := p × pack id (32)
//   records    := r × (lookup key (32) || pack number u32 || offset u32 || stored length u32
//                      || plain length u32), in ascending byte order of the keys, no key twice
//   samples    := ⌈r / k⌉ × lookup key: the keys of records 0, k, 2k, …
//   filter     := f bytes, a Bloom filter of 512-bit blocks over the keys (f a multiple of 64, 0: none)
//   footer     := s u32 || p u32 || r u64 || f u32 || k u32 || "HRIX"                         (28 bytes)
//
// With flags bit 0 the keys are keyed and the 16 bytes after the key of record i are masked with the
// file's iv (chunk_keys.h). The index id is the SHA-256 of the whole file, which lies at
// "chunkindex/<hex of the id>". Files named in the supersedes of another file are disregarded.
//
// A reader keeps in memory only the head (the ids of superseded files and of packs), the samples and the
// filter; a lookup tests the filter, finds the two samples around the key and reads the at most k records
// between them with one ranged read. Memory per indexed chunk, with the writer's k = 256 and 10 filter bits
// per record: 1.25 bytes of filter + 32/256 = 0.125 bytes of samples + 32 bytes per pack shared by the
// pack's chunks (0.125 bytes at 256 chunks per pack): about 1.5 bytes, 150 MB for 100 million chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/byte_buffer.h"
#include "common/context.h"
#include "common/error.h"
#include "repository/chunk_keys.h"
#include "repository/pack.h"
#include "repository/storage.h"

namespace holdrim::repository {

// "die indexdatei ist beschädigt"
extern const Error ErrIndexCorrupted;

inline constexpr size_t kIndexHeaderLength = 24;
inline constexpr size_t kIndexFooterLength = 28;
inline constexpr size_t kIndexRecordLength = 48;
inline constexpr uint8_t kIndexVersion = 1;
// The sample interval writers use, and the largest a reader accepts (a lookup reads at most k records).
inline constexpr uint32_t kIndexSampleInterval = 256;
inline constexpr uint32_t kIndexMaxSampleInterval = 65536;
// Bloom filter: bits per record writers size it with, probes per key, bits per block.
inline constexpr size_t kFilterBitsPerRecord = 10;
inline constexpr size_t kFilterProbes = 7;
inline constexpr size_t kFilterBlockBytes = 64;

// The SHA-256 of all bytes of an index file, its name.
using IndexID = crypto::Digest;

// "chunkindex/<hex of the id>".
std::string IndexKey(const IndexID& id);
// The id named by a key "chunkindex/<64 lower-case hex digits>"; nullopt for any other name.
std::optional<IndexID> IndexIDOfKey(std::string_view key);

// One record, its location unmasked.
struct IndexRecord {
  LookupKey Key{};
  uint32_t Pack = 0;  // into the file's packs
  uint32_t Offset = 0;
  uint32_t StoredLength = 0;
  uint32_t PlainLength = 0;
};

// Where a chunk lies.
struct ChunkLocation {
  PackID Pack{};
  uint32_t Offset = 0;
  uint32_t StoredLength = 0;
  uint32_t PlainLength = 0;
};

// An index file that is durable under its name.
struct FinishedIndex {
  IndexID ID{};
  int64_t Size = 0;
  uint64_t Records = 0;
};

// Whether a Bloom filter of these bytes may hold the key (false: it certainly does not). An empty filter
// may hold every key.
bool FilterMayContain(std::span<const std::byte> filter, const LookupKey& key);
// Sets the key's bits in the filter (a non-empty multiple of kFilterBlockBytes).
void FilterAdd(std::span<std::byte> filter, const LookupKey& key);
// The filter size writers choose for this many records: 10 bits each, rounded up to whole blocks.
size_t FilterBytesFor(uint64_t records);

// Writes an index file in one pass: records arrive in ascending key order and go out as they come, so that
// prune can merge sorted files of any size into one; only the samples and the filter stay in memory until
// the end. Not for several threads at once.
class IndexWriter {
 public:
  // `expectedRecords` sizes the filter (more records make it less selective, never wrong).
  static Result<std::unique_ptr<IndexWriter>> New(const Context& ctx, const StoragePtr& storage,
                                                  ChunkKeys keys, std::vector<IndexID> supersedes,
                                                  std::vector<PackID> packs, uint64_t expectedRecords,
                                                  PutOptions options = {});
  ~IndexWriter();
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;

  // The next record: its key must be greater than the last one's and its pack number name one of the packs.
  Status Add(const IndexRecord& record);
  // Writes samples, filter and footer and makes the file durable under its name (an existing file of that
  // name holds these very bytes and is kept).
  Result<FinishedIndex> Finish(const Context& ctx);
  void Abort();

 private:
  IndexWriter() = default;
  Status write(std::span<const std::byte> bytes);
  Status flushRecords();

  StoragePtr storage_;
  ChunkKeys keys_;
  std::unique_ptr<ObjectWriter> writer_;
  MaskIV iv_{};
  crypto::Sha256Stream hash_;
  size_t packCount_ = 0;
  uint32_t supersedeCount_ = 0;
  uint64_t records_ = 0;
  std::optional<LookupKey> last_;
  std::vector<std::byte> pending_;  // records not yet masked and written
  uint64_t pendingFirst_ = 0;
  std::vector<LookupKey> samples_;
  std::vector<std::byte> filter_;
  bool done_ = false;
};

// The index of a session's own packs: their entries sorted by key (a chunk in two packs once), written with
// IndexWriter. Packs whose keys are of the other form (keyed or not) than `keys` are refused.
Result<FinishedIndex> WriteIndex(const Context& ctx, const StoragePtr& storage, const ChunkKeys& keys,
                                 std::vector<IndexID> supersedes, const std::vector<FinishedPack>& packs,
                                 PutOptions options = {});

// One index file, read in place. Open reads the head; LoadSearch the samples and the filter, which Find
// needs. Find and ForEach may run in several threads at once.
class IndexFile {
 public:
  // Opens the file `key` of `size` bytes (asked of the storage when not given) and reads its footer, header,
  // supersedes and packs, checking that the parts add up to the size. A missing file gives the storage's
  // not-found error; a keyed file needs keyed `keys` (ErrDataKeyUnavailable).
  static Result<std::unique_ptr<IndexFile>> Open(const Context& ctx, StoragePtr storage, std::string key,
                                                 std::optional<int64_t> size, ChunkKeys keys);
  // The same for the head alone, which needs no key also in a keyed file (the ids of packs and superseded
  // files are not masked): for listing what names what. LoadSearch, Find and ForEach of a keyed file opened
  // so fail with ErrDataKeyUnavailable.
  static Result<std::unique_ptr<IndexFile>> OpenHead(const Context& ctx, StoragePtr storage, std::string key,
                                                     std::optional<int64_t> size);

  // Reads the samples and the filter.
  Status LoadSearch(const Context& ctx);

  const std::string& Key() const { return key_; }
  bool Keyed() const { return (flags_ & kFlagKeyed) != 0; }
  uint64_t RecordCount() const { return records_; }
  const std::vector<IndexID>& Supersedes() const { return supersedes_; }
  const std::vector<PackID>& Packs() const { return packs_; }
  // Whether the filter lets the key through (always true before LoadSearch).
  bool MayContain(const LookupKey& key) const { return FilterMayContain(filter_, key); }

  // The record of the key, or nullopt. Checks the records it reads against their sample and the pack number.
  Result<std::optional<IndexRecord>> Find(const Context& ctx, const LookupKey& key) const;
  // Every record in key order, read in large pieces; checks the order, the samples and the pack numbers.
  Status ForEach(const Context& ctx, const std::function<Status(const IndexRecord&)>& each) const;
  // Up to `count` records from record number `first` on, in key order, into `out` (fewer at the end of the
  // file), with the checks of ForEach within them; a caller that reads on checks the order across calls.
  Status ReadRecords(const Context& ctx, uint64_t first, uint64_t count, std::vector<IndexRecord>& out) const;

  // The bytes this reader holds (head, samples, filter).
  size_t MemoryUsage() const;

 private:
  IndexFile() = default;
  static Result<std::unique_ptr<IndexFile>> open(const Context& ctx, StoragePtr storage, std::string key,
                                                 std::optional<int64_t> size, ChunkKeys keys, bool headOnly);
  // ErrDataKeyUnavailable for a keyed file read without the key.
  Status needKeys() const;
  uint64_t recordsOffset() const;
  Result<IndexRecord> decode(const std::byte* record, uint64_t number, ByteBuffer& scratch) const;
  Error corrupt(std::string_view reason) const;

  StoragePtr storage_;
  ChunkKeys keys_;
  std::string key_;
  uint8_t flags_ = 0;
  MaskIV iv_{};
  uint64_t records_ = 0;
  uint32_t interval_ = 0;
  uint64_t filterBytes_ = 0;
  std::vector<IndexID> supersedes_;
  std::vector<PackID> packs_;
  std::vector<LookupKey> samples_;
  std::vector<std::byte> filter_;
};

// Every index file in force in a repository: those under "chunkindex/" that no other one supersedes.
class IndexSet {
 public:
  // Lists and opens the files. A file that cannot be read fails the opening, unless another one
  // supersedes it.
  static Result<std::unique_ptr<IndexSet>> Open(const Context& ctx, const StoragePtr& storage,
                                                ChunkKeys keys);

  // Where the chunk lies, or nullopt. When a file was removed meanwhile (a concurrent prune) the storage's
  // not-found error comes back, and the caller opens the set again.
  Result<std::optional<ChunkLocation>> Lookup(const Context& ctx, const ChunkID& id) const;
  // Every record of every file, file by file, each file in key order (a chunk indexed in two files comes
  // twice).
  Status ForEach(const Context& ctx,
                 const std::function<Status(const IndexFile& file, const IndexRecord& record)>& each) const;
  // Takes a file written meanwhile (a session's own index) into the set; files it supersedes leave it.
  // Not while other threads look up.
  Status Add(const Context& ctx, const FinishedIndex& index);

  // The files in force, the largest first (a lookup that hits stops at the first file that has the key).
  const std::vector<std::unique_ptr<IndexFile>>& Files() const { return files_; }
  // The ids of every index file present when the set was opened (or added since), superseded ones too: what
  // a new complete index must supersede, so that no file it replaces comes back once a later index
  // replaces it in turn.
  const std::vector<IndexID>& PresentIDs() const { return present_; }
  size_t MemoryUsage() const;

 private:
  IndexSet() = default;
  void order();

  StoragePtr storage_;
  ChunkKeys keys_;
  std::vector<std::unique_ptr<IndexFile>> files_;
  std::vector<IndexID> present_;  // sorted
};

}  // namespace holdrim::repository
