// The chunk store of format 2: stored blocks in packs, found through the index files in force and through
// the packs of this handle's sessions that no index file names yet. Internal to the package.
//
// A session writes its blocks into open packs, one per writer at a time (a writer takes a pack no other one
// holds, so no lock is held while the bytes go out), data and stream chunks in packs of their own. A pack
// that reaches its target size is closed on a thread of the session while the writes go on: its table and
// tail are written, it is flushed and named by its hash. The storage says how many packs are closed side
// by side and how many may be open at once (in object storage a pack waits in memory for its PUT: at most
// 3 open, 1 waiting and 4 being sent per kind of chunk, 16 MiB each). Once the chunks of the session's
// durable packs that no index file names pass a bound, and at the end of the session, an index file for them
// is written and taken into the handle's index set. So a session holds in memory, besides its open packs, at
// most the bound of its own chunks (about 100 bytes each), and the handle the filters and samples of the
// index files.
//
// A chunk that a session holds counts as present for every query of the handle as soon as it is claimed;
// should its pack then fail, every session of the handle fails with it (none may commit a backup that relies
// on the chunk).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/byte_buffer.h"
#include "common/context.h"
#include "common/error.h"
#include "platform/logging/logging.h"
#include "repository/chunk_index.h"
#include "repository/chunk_keys.h"
#include "repository/pack.h"
#include "repository/storage.h"

namespace holdrim::repository::internal {

// How large a session's packs grow and how many of its chunks may wait for an index file.
struct packLimits {
  // A pack is closed once it reaches this size (bench/session_bench.cpp measured 4 to 64 MiB; see there).
  uint64_t TargetBytes = uint64_t{16} << 20;
  // ... or this many blocks, so that the table of a pack of small blocks stays small, and with it what the
  // session holds per open pack.
  size_t MaxBlocks = 16384;
  // The chunks of durable packs that no index file names yet, after which the session writes one.
  size_t IndexAfterChunks = size_t{1} << 17;
};

struct chunkIDHash {
  size_t operator()(const ChunkID& id) const noexcept {
    size_t h = 0;
    std::memcpy(&h, id.data(), sizeof h);
    return h;
  }
};

// The binary identifier of a chunk identifier that passes validateChunkIdentifier (whose error it gives).
Result<ChunkID> chunkIDOf(std::string_view id);

class packSession;

class packStore {
 public:
  // `loadKey` opens the repository's data key when the store needs it and was not handed it (a sealer
  // given at open); null when there is none.
  packStore(StoragePtr storage, logging::LoggerPtr logger,
            std::function<Result<std::vector<std::byte>>()> loadKey, PutOptions packOptions);
  ~packStore();

  Storage& storage() const { return *storage_; }
  const StoragePtr& storagePtr() const { return storage_; }
  const PutOptions& packOptions() const { return packOptions_; }
  packLimits limits;

  // Hands the data key over (created or loaded by the handle); from now on new files are keyed.
  Status SetDataKey(std::span<const std::byte> key);
  // The keys new packs and index files are written with: keyed when the repository has a data key
  // (ErrDataKeyUnavailable when the store cannot open it), plain otherwise.
  Result<ChunkKeys> WritingKeys(const Context& ctx);

  // Whether the index or a session of this handle holds the chunk.
  Result<bool> Has(const Context& ctx, const ChunkID& id);
  // The stored block of the chunk into `out` (see ReadStoredChunkInto of the handle). `name` is the
  // chunk's identifier as text, for errors.
  Status Read(const Context& ctx, std::string_view name, const ChunkID& id, ByteBuffer& out,
              int64_t storedLength);

  // Where the index files in force put the chunk (opening them first when needed); nullopt when they do
  // not name it.
  Result<std::optional<ChunkLocation>> Lookup(const Context& ctx, const ChunkID& id);
  // Takes an index file a session wrote into the set.
  Status AddIndex(const Context& ctx, const FinishedIndex& index);
  // The keys of the index files in force that name any of the packs (`packs` sorted).
  Result<std::vector<std::string>> IndexKeysNaming(const Context& ctx, const std::vector<PackID>& packs);
  // Forgets the index set; the next query opens the files in force as they are then (after a prune).
  void InvalidateIndex();

  // Sessions of this handle, so that their chunks count as present.
  void Attach(packSession* session);
  void Detach(packSession* session);
  // A pack of a session failed: every attached session fails with the same error.
  void FailSessions(const Error& err);

  const logging::LoggerPtr& logger() const { return logger_; }

 private:
  struct keyState;
  // The keys to read with: keyed when the data key could be had, else plain (a keyed index file then fails
  // to open, and `why` says why there were no keys).
  Result<ChunkKeys> readingKeys(const Context& ctx, std::optional<Error>* why);
  Status openSetLocked(const Context& ctx);
  // Reads the index files again when the listing differs from those the set knows: new ones are added, and
  // when one is gone (a prune) the set is opened anew. Nothing when another thread did it since `seen`.
  Status refresh(const Context& ctx, uint64_t seen);
  std::optional<ChunkLocation> heldBySession(const ChunkID& id, bool* open);

  StoragePtr storage_;
  logging::LoggerPtr logger_;
  std::function<Result<std::vector<std::byte>>()> loadKey_;
  PutOptions packOptions_;

  std::mutex keysMutex_;
  std::unique_ptr<keyState> keys_;

  std::shared_mutex setMutex_;  // shared for lookups, exclusive to open, refresh or add
  std::unique_ptr<IndexSet> set_;
  uint64_t generation_ = 0;  // counts the openings and refreshes of the set

  std::mutex sessionsMutex_;
  std::vector<packSession*> sessions_;
};

// The packs of one session (see the head of this file).
class packSession {
 public:
  explicit packSession(packStore& store);
  // Stops the closing thread; packs still open are dropped (nothing is left of them).
  ~packSession();
  packSession(const packSession&) = delete;
  packSession& operator=(const packSession&) = delete;

  // Stores the block unless the repository or this session holds the chunk already: true when this call
  // stored it. `bytesTaken` is called once the bytes are in the pack's file. After a failure of one of the
  // session's packs every call fails with that failure.
  Result<bool> Write(const Context& ctx, const ChunkID& id, ChunkKind kind, int64_t plainLength,
                     std::span<const std::byte> stored, int64_t tag, const std::function<void()>& bytesTaken);

  // Closes the open packs, waits until every pack of the session is durable, and writes an index file for
  // those no index file names yet. A failure is a ChunkFlushFailure with the lowest tag of the chunks of the
  // pack (or index file) that failed.
  Status Flush(const Context& ctx);

  // The chunk's place when the session holds it in a durable pack; `open` tells one in a pack still open.
  std::optional<ChunkLocation> Holds(const ChunkID& id, bool* open) const;
  // Makes the session fail (another session's pack failed); the first failure stays.
  void MarkFailed(const Error& err);

 private:
  struct openPack;
  struct chunkEntry {
    int32_t pack = -1;  // into durable_; -1 while the pack is open
    uint32_t offset = 0;
    uint32_t storedLength = 0;
    uint32_t plainLength = 0;
  };
  struct durablePack {
    PackID id{};
    bool keyed = false;
    int64_t minTag = 0;
    bool indexed = false;
  };

  Result<std::unique_ptr<openPack>> newPack(const Context& ctx, ChunkKind kind);
  // Hands the pack to the closing threads; with `keepSlot` the caller makes a new pack in its place.
  void close(std::unique_ptr<openPack> pack, bool keepSlot = false);
  void closer();
  // Writes an index file for the durable packs not yet indexed and hands it to the store.
  Status indexDurablePacks(const Context& ctx);
  Error failure(int64_t tag, const Error& cause) const;
  void dropLocked(const std::vector<ChunkID>& ids);

  packStore& store_;
  mutable std::mutex mutex_;
  std::unordered_map<ChunkID, chunkEntry, chunkIDHash> chunks_;  // claimed and not yet indexed
  std::vector<std::unique_ptr<openPack>> idle_[2];               // open packs no writer holds, by kind
  std::vector<durablePack> durable_;
  size_t unindexed_ = 0;  // chunks in durable packs no index file names
  bool indexing_ = false;
  std::optional<Error> failure_;

  std::deque<std::unique_ptr<openPack>> closing_;
  size_t busy_ = 0;  // packs being closed
  std::condition_variable work_;
  std::condition_variable settled_;
  bool stopping_ = false;
  // Packs closed side by side, and how many may wait for it (PreferredWriteConcurrency of the storage).
  size_t closers_ = 1;
  size_t closingLimit_ = 4;
  std::vector<std::thread> closerThreads_;
  // Open packs by kind (idle or held by a writer), and how many may be (0: no limit); writers waiting for
  // one of a kind wait on its condition.
  size_t open_[2] = {0, 0};
  size_t openLimit_ = 0;
  std::condition_variable idleReady_[2];
};

}  // namespace holdrim::repository::internal
