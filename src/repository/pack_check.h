// The check of the chunk store of a repository of format 2, for verify: the chunks the backups refer to
// against the index files in force, the index against the tables of the packs, and on request every pack
// read once, its bytes against its name and every block opened and hashed against its lookup key. The caller
// (the backup engine, which reads the entry streams and opens blocks with its transformer) names the chunks
// its backups refer to, runs the check, and then asks for each chunk whether it is sound.
//
// Memory: the references are kept as sorted 36-byte records (lookup key and plain length) up to a bound,
// beyond it in sorted runs in a temporary file; the index is read as a merge of its sorted files; the
// records are compared with the pack tables pack by pack, in an order made the same way. Reading the packs
// holds a window of each pack per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "repository/chunk_keys.h"
#include "repository/local.h"

namespace holdrim::repository {

// Kinds of ChunkStoreFinding: damage of the repository's own files, found whatever backup they serve.
inline const std::string FindingPackMissing = "pack_missing";  // an index in force names a pack that is gone
inline const std::string FindingPackDamaged = "pack_damaged";  // its bytes do not match its name, or its tail
                                                               // or table cannot be read
inline const std::string FindingIndexRecord =
    "index_record";                                        // a record that no block of its pack's table is
inline const std::string FindingIndexFile = "index_file";  // an index file in force that cannot be read
inline const std::string FindingBlockDamaged = "block_damaged";  // a block that does not open, or not to the
                                                                 // chunk its table names

struct ChunkStoreFinding {
  std::string Kind;
  std::string Text;  // the German description
  std::string Path;  // the file concerned ("packs/3f/3fa2…", "chunkindex/…")
};

// Kinds of ChunkProblem: why a chunk a backup refers to cannot be restored.
inline const std::string ProblemChunkMissing = "chunk_missing";  // no index names it, or its pack is gone
inline const std::string ProblemChunkLength = "chunk_length";    // the index gives it another plain length
inline const std::string ProblemChunkDamaged = "chunk_damaged";  // its record or its block is damaged

struct ChunkProblem {
  std::string Kind;
  std::string Text;
};

// Opens a stored block as a restore would and returns the SHA-256 of its plain bytes (its chunk identifier)
// and their length, or why it does not open. Called from several threads at once.
struct OpenedBlock {
  ChunkID Identifier{};
  uint64_t PlainLength = 0;
};
using BlockOpener = std::function<Result<OpenedBlock>(std::span<const std::byte> stored)>;

// Hears of the packs read (ReadData only): first their number and bytes, then the bytes as they are read and
// each pack once it is checked. The calls may come from several threads at once.
class PackCheckObserver {
 public:
  virtual ~PackCheckObserver() = default;
  virtual void PacksStarted(int64_t /*totalBytes*/, int64_t /*packs*/) {}
  virtual void PackBytesRead(int64_t /*bytes*/) {}
  virtual void PackChecked() {}
};

struct ChunkStoreCheckOptions {
  // Every pack read, its blocks opened through Open.
  bool ReadData = false;
  BlockOpener Open;
  PackCheckObserver* Observer = nullptr;
  // Every pack an index file in force names is compared with its table (and with ReadData read); without,
  // only those that hold a chunk referred to (the check of one backup).
  bool AllPacks = true;
  // Threads that read packs side by side (at least one).
  int Threads = 1;
  size_t MemoryBytes = size_t{64} << 20;
  std::string TemporaryDirectory;  // empty: TMPDIR, else /tmp
};

class ChunkStoreCheck {
 public:
  // The check of the repository's chunk store: needs the data key in a repository that has one
  // (ErrDataKeyUnavailable as the chunk queries give it).
  static Result<std::unique_ptr<ChunkStoreCheck>> New(const Context& ctx, LocalRepository& repository,
                                                      ChunkStoreCheckOptions options);
  ~ChunkStoreCheck();
  ChunkStoreCheck(const ChunkStoreCheck&) = delete;
  ChunkStoreCheck& operator=(const ChunkStoreCheck&) = delete;

  // A chunk a backup refers to with the plain length it gives it (an entry's chunk, a stream chunk). Before
  // Run only; not for several threads at once.
  Status Refer(const ChunkID& id, uint64_t plainLength);
  // The check. Fails only when it cannot be made (the context, a temporary file that cannot be written, a
  // storage that cannot be listed); damage is in Findings and ProblemOf.
  Status Run(const Context& ctx);

  const std::vector<ChunkStoreFinding>& Findings() const;
  // Why the chunk (referred to with that plain length) cannot be restored; null when it is sound.
  const ChunkProblem* ProblemOf(const ChunkID& id, uint64_t plainLength) const;
  // Whether any referenced chunk has a problem.
  bool AnyProblem() const;

  int64_t ReferencedChunks() const;    // distinct chunks referred to
  int64_t UnreferencedBlocks() const;  // chunks the index names that no backup refers to
  int64_t UnreferencedBytes() const;   // their stored bytes
  int64_t PacksRead() const;
  int64_t BytesRead() const;  // bytes of packs read whole

  class Impl;

 private:
  explicit ChunkStoreCheck(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace holdrim::repository
