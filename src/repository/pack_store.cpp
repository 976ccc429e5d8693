// The chunk store of format 2: lookups in the index set, reads of blocks from packs, and the packs and index
// files of sessions (see internal/pack_store.h).
#include "repository/internal/pack_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "platform/crypto/hash.h"
#include "repository/entry_check.h"
#include "repository/errors.h"
#include "repository/internal/format.h"
#include "repository/session.h"

namespace holdrim::repository::internal {

using logging::A;

namespace {

constexpr std::string_view kDataKeyKey = "metadata/data-key.json";
// Packs waiting to be closed at most; a writer that would add one more waits (the disk is behind).
constexpr size_t kClosingQueue = 4;

bool isCancellation(const Error& err) {
  return Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded);
}

Error notFound(std::string_view name) {
  return Wrap(ErrChunkNotFound, "%w (kennung {})", name);
}

}  // namespace

Result<ChunkID> chunkIDOf(std::string_view id) {
  if (auto st = validateChunkIdentifier(id); !st) return Fail(st.error());
  return *crypto::DigestFromHex(id);
}

// What the store knows of the repository's data key.
struct packStore::keyState {
  bool checked = false;         // whether the repository has a data key is known
  bool dataKeyPresent = false;  // it has one
  std::optional<ChunkKeys> keyed;
  std::optional<Error> loadFailure;  // why the key could not be opened
};

packStore::packStore(StoragePtr storage, logging::LoggerPtr logger,
                     std::function<Result<std::vector<std::byte>>()> loadKey, PutOptions packOptions)
    : storage_(std::move(storage)),
      logger_(std::move(logger)),
      loadKey_(std::move(loadKey)),
      packOptions_(std::move(packOptions)),
      keys_(std::make_unique<keyState>()) {}

packStore::~packStore() = default;

// ---- Keys ---------------------------------------------------------------------------------------------

Status packStore::SetDataKey(std::span<const std::byte> key) {
  auto keys = ChunkKeys::FromDataKey(key);
  if (!keys) return Fail(keys.error());
  bool changed = false;
  {
    std::lock_guard guard(keysMutex_);
    changed = !keys_->keyed;
    keys_->checked = true;
    keys_->dataKeyPresent = true;
    keys_->keyed = std::move(*keys);
    keys_->loadFailure.reset();
  }
  if (changed) {
    // The set was opened without the keys (or not at all); it is opened again with them when next needed.
    std::unique_lock guard(setMutex_);
    set_.reset();
    ++generation_;
  }
  return {};
}

Result<ChunkKeys> packStore::readingKeys(const Context& ctx, std::optional<Error>* why) {
  std::lock_guard guard(keysMutex_);
  if (!keys_->checked) {
    auto info = storage_->Stat(ctx, kDataKeyKey);
    if (!info && !IsNotExistError(info.error())) {
      return Fail(Wrap(info.error(), "der datenschlüssel des repositorys konnte nicht geprüft werden: %w"));
    }
    keys_->checked = true;
    keys_->dataKeyPresent = info.has_value();
  }
  if (keys_->dataKeyPresent && !keys_->keyed && !keys_->loadFailure) {
    if (!loadKey_) {
      keys_->loadFailure =
          Wrap(ErrDataKeyUnavailable,
               "%w: das repository benennt seine chunks mit ihm, und diesem vorgang wurde er "
               "nicht gegeben");
    } else if (auto key = loadKey_(); !key) {
      keys_->loadFailure = key.error();
    } else if (auto keys = ChunkKeys::FromDataKey(*key); !keys) {
      keys_->loadFailure = keys.error();
    } else {
      keys_->keyed = std::move(*keys);
    }
  }
  if (keys_->keyed) return *keys_->keyed;
  if (why != nullptr && keys_->loadFailure) *why = keys_->loadFailure;
  return ChunkKeys();
}

Result<ChunkKeys> packStore::WritingKeys(const Context& ctx) {
  std::optional<Error> why;
  auto keys = readingKeys(ctx, &why);
  if (!keys) return keys;
  if (why) return Fail(*why);  // a repository with a data key gets only keyed files
  return keys;
}

// ---- The index set ------------------------------------------------------------------------------------

Status packStore::openSetLocked(const Context& ctx) {
  std::optional<Error> why;
  auto keys = readingKeys(ctx, &why);
  if (!keys) return Fail(keys.error());
  auto set = IndexSet::Open(ctx, storage_, *keys);
  if (!set) {
    // A keyed index file and no key: the reason there is none says more than the file.
    if (why && Is(set.error(), ErrDataKeyUnavailable)) return Fail(*why);
    return Fail(Wrap(set.error(), "der chunk-index des repositorys konnte nicht gelesen werden: %w"));
  }
  set_ = std::move(*set);
  ++generation_;
  return {};
}

Result<std::optional<ChunkLocation>> packStore::Lookup(const Context& ctx, const ChunkID& id) {
  bool reopened = false;
  for (;;) {
    uint64_t seen = 0;
    {
      std::shared_lock guard(setMutex_);
      if (set_) {
        auto found = set_->Lookup(ctx, id);
        // An index file that went meanwhile (a prune in another process): the files in force are read
        // once more.
        if (found || !IsNotExistError(found.error()) || reopened) return found;
        seen = generation_;
      }
    }
    std::unique_lock guard(setMutex_);
    if (set_ && generation_ == seen && seen != 0) set_.reset();
    if (set_) continue;
    if (auto st = openSetLocked(ctx); !st) return Fail(st.error());
    reopened = true;
  }
}

Result<std::vector<std::string>> packStore::IndexKeysNaming(const Context& ctx,
                                                            const std::vector<PackID>& packs) {
  for (;;) {
    {
      std::shared_lock guard(setMutex_);
      if (set_) {
        std::vector<std::string> out;
        for (const auto& file : set_->Files()) {
          const auto& named = file->Packs();
          if (std::any_of(named.begin(), named.end(), [&](const PackID& p) {
                return std::binary_search(packs.begin(), packs.end(), p);
              })) {
            out.push_back(file->Key());
          }
        }
        return out;
      }
    }
    std::unique_lock guard(setMutex_);
    if (set_) continue;
    if (auto st = openSetLocked(ctx); !st) return Fail(st.error());
  }
}

void packStore::InvalidateIndex() {
  std::unique_lock guard(setMutex_);
  set_.reset();
  ++generation_;
}

Status packStore::AddIndex(const Context& ctx, const FinishedIndex& index) {
  std::unique_lock guard(setMutex_);
  if (!set_) return openSetLocked(ctx);  // the listing takes the new file in
  return set_->Add(ctx, index);
}

Status packStore::refresh(const Context& ctx, uint64_t seen) {
  std::unique_lock guard(setMutex_);
  if (generation_ != seen || !set_) return {};  // done meanwhile, or opened afresh at the next lookup
  std::vector<FinishedIndex> listed;
  auto st = storage_->List(ctx, "chunkindex/", [&](const ObjectInfo& info) -> Status {
    if (auto id = IndexIDOfKey(info.Key)) listed.push_back(FinishedIndex{*id, info.Size, 0});
    return {};
  });
  if (!st) return st;
  const auto& known = set_->PresentIDs();  // sorted
  bool gone = false;
  std::vector<FinishedIndex> added;
  std::vector<IndexID> listedIDs;
  for (const auto& f : listed) {
    listedIDs.push_back(f.ID);
    if (!std::binary_search(known.begin(), known.end(), f.ID)) added.push_back(f);
  }
  std::sort(listedIDs.begin(), listedIDs.end());
  for (const auto& id : known) {
    if (!std::binary_search(listedIDs.begin(), listedIDs.end(), id)) gone = true;
  }
  if (gone) return openSetLocked(ctx);
  for (const auto& f : added) {
    if (auto st = set_->Add(ctx, f); !st) {
      if (IsNotExistError(st.error())) return openSetLocked(ctx);  // removed again meanwhile
      return st;
    }
  }
  ++generation_;
  return {};
}

// ---- Sessions -----------------------------------------------------------------------------------------

void packStore::Attach(packSession* session) {
  std::lock_guard guard(sessionsMutex_);
  sessions_.push_back(session);
}

void packStore::Detach(packSession* session) {
  std::lock_guard guard(sessionsMutex_);
  std::erase(sessions_, session);
}

void packStore::FailSessions(const Error& err) {
  std::lock_guard guard(sessionsMutex_);
  for (packSession* s : sessions_) s->MarkFailed(err);
}

std::optional<ChunkLocation> packStore::heldBySession(const ChunkID& id, bool* open) {
  std::lock_guard guard(sessionsMutex_);
  for (packSession* s : sessions_) {
    bool isOpen = false;
    if (auto where = s->Holds(id, &isOpen)) return where;
    if (isOpen) {
      *open = true;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// ---- Queries and reads --------------------------------------------------------------------------------

Result<bool> packStore::Has(const Context& ctx, const ChunkID& id) {
  bool open = false;
  if (heldBySession(id, &open) || open) return true;
  auto found = Lookup(ctx, id);
  if (!found) return Fail(Wrap(found.error(), "der chunk konnte nicht geprüft werden: %w"));
  return found->has_value();
}

Status packStore::Read(const Context& ctx, std::string_view name, const ChunkID& id, ByteBuffer& out,
                       int64_t storedLength) {
  auto damaged = [&](const std::string& why) -> std::unexpected<Error> {
    return Fail(Wrap(ErrChunkCorrupted, "%w (kennung {}): {}", name, why));
  };
  for (int attempt = 0;; ++attempt) {
    uint64_t seen = 0;
    {
      std::shared_lock guard(setMutex_);
      seen = generation_;
    }
    bool open = false;
    std::optional<ChunkLocation> where = heldBySession(id, &open);
    if (open) {
      return Fail(fmt::format("der chunk {} liegt in einer pack-datei, die noch geschrieben wird", name));
    }
    bool missing = false;
    if (!where) {
      auto found = Lookup(ctx, id);
      if (!found) {
        if (!IsNotExistError(found.error()) || attempt > 0) {
          if (IsNotExistError(found.error())) return Fail(notFound(name));
          return Fail(Wrap(found.error(), "der chunk konnte nicht gelesen werden: %w"));
        }
        missing = true;  // an index file went meanwhile
      } else if (!*found) {
        missing = true;
      } else {
        where = **found;
      }
    }
    if (!missing) {
      if (static_cast<int64_t>(where->StoredLength) > kMaximumStoredBlockLength) {
        return damaged(fmt::format("sein block ist mit {} byte länger als die erlaubten {} byte",
                                   where->StoredLength, kMaximumStoredBlockLength));
      }
      if (storedLength > 0 && storedLength != static_cast<int64_t>(where->StoredLength)) {
        return damaged(fmt::format("sein block hat {} byte, das backup verzeichnet {}", where->StoredLength,
                                   storedLength));
      }
      auto st = ReadPackBlock(ctx, *storage_, where->Pack, where->Offset, where->StoredLength, out);
      if (st) return {};
      if (Is(st.error(), ErrPackCorrupted)) return damaged(st.error().Text());
      if (!IsNotExistError(st.error()))
        return Fail(Wrap(st.error(), "der chunk konnte nicht gelesen werden: %w"));
      missing = true;  // its pack is gone
    }
    // A concurrent prune may have moved the chunk into another pack, a writer may have indexed it since the
    // set was read: once, the index files are read as they are now.
    if (attempt > 0) return Fail(notFound(name));
    if (auto st = refresh(ctx, seen); !st) {
      if (isCancellation(st.error())) return st;
      return Fail(Wrap(st.error(), "der chunk-index des repositorys konnte nicht gelesen werden: %w"));
    }
  }
}

// ---- The packs of a session ---------------------------------------------------------------------------

struct packSession::openPack {
  std::unique_ptr<PackBuilder> builder;
  ChunkKind kind = ChunkKind::Data;
  bool keyed = false;
  std::vector<ChunkID> ids;  // in the order of the blocks
  int64_t minTag = 0;
};

packSession::packSession(packStore& store) : store_(store) {
  const WriteConcurrency concurrency = store_.storage().PreferredWriteConcurrency();
  closers_ = std::max(1, concurrency.ParallelCommits);
  openLimit_ = static_cast<size_t>(std::max(0, concurrency.OpenWriters));
  // Packs held in memory until their commit (object storage) wait in a short queue; packs on a disk are
  // written already, and a few more may wait for their flush.
  closingLimit_ = openLimit_ > 0 ? 1 : kClosingQueue;
  store_.Attach(this);
}

packSession::~packSession() {
  store_.Detach(this);
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
    closing_.clear();
    for (auto& list : idle_) list.clear();
  }
  work_.notify_all();
  for (auto& c : idleReady_) c.notify_all();
  for (auto& t : closerThreads_) t.join();
}

std::optional<ChunkLocation> packSession::Holds(const ChunkID& id, bool* open) const {
  std::lock_guard guard(mutex_);
  auto it = chunks_.find(id);
  if (it == chunks_.end()) return std::nullopt;
  if (it->second.pack < 0) {
    *open = true;
    return std::nullopt;
  }
  const chunkEntry& e = it->second;
  return ChunkLocation{durable_[static_cast<size_t>(e.pack)].id, e.offset, e.storedLength, e.plainLength};
}

void packSession::MarkFailed(const Error& err) {
  std::lock_guard guard(mutex_);
  if (!failure_) failure_ = err;
  settled_.notify_all();
  for (auto& c : idleReady_) c.notify_all();
}

Error packSession::failure(int64_t tag, const Error& cause) const {
  return MakeTypedError(ChunkFlushFailure{tag, cause.Text()}, {cause});
}

void packSession::dropLocked(const std::vector<ChunkID>& ids) {
  for (const auto& id : ids) chunks_.erase(id);
}

Result<std::unique_ptr<packSession::openPack>> packSession::newPack(const Context& ctx, ChunkKind kind) {
  auto keys = store_.WritingKeys(ctx);
  if (!keys) return Fail(keys.error());
  auto builder = PackBuilder::New(ctx, store_.storagePtr(), *keys, store_.packOptions());
  if (!builder) return Fail(Wrap(builder.error(), "die pack-datei konnte nicht angelegt werden: %w"));
  auto pack = std::make_unique<openPack>();
  pack->builder = std::move(*builder);
  pack->kind = kind;
  pack->keyed = keys->Keyed();
  return pack;
}

Result<bool> packSession::Write(const Context& ctx, const ChunkID& id, ChunkKind kind, int64_t plainLength,
                                std::span<const std::byte> stored, int64_t tag,
                                const std::function<void()>& bytesTaken) {
  if (plainLength < 0 || plainLength > UINT32_MAX) {
    return Fail(fmt::format("ein chunk von {} byte passt in keine pack-datei", plainLength));
  }
  {
    std::lock_guard guard(mutex_);
    if (failure_) return Fail(*failure_);
    if (chunks_.contains(id)) return false;
  }
  auto found = store_.Lookup(ctx, id);
  if (!found) return Fail(Wrap(found.error(), "der chunk konnte nicht geprüft werden: %w"));
  if (*found) return false;

  const size_t k = kind == ChunkKind::Stream ? 1 : 0;
  std::unique_ptr<openPack> pack;
  {
    std::unique_lock guard(mutex_);
    if (failure_) return Fail(*failure_);
    // Of two writers of one new chunk the first claims it; the other finds it held.
    if (!chunks_.try_emplace(id).second) return false;
    // Where a pack's bytes wait in memory for its commit, only so many packs are open at once: a writer
    // waits for one that another writer gives back (it holds a pack only while it copies a block in).
    if (openLimit_ > 0) {
      idleReady_[k].wait(guard,
                         [&] { return !idle_[k].empty() || open_[k] < openLimit_ || failure_ || stopping_; });
      if (failure_ || stopping_) {
        chunks_.erase(id);
        if (failure_) return Fail(*failure_);
        return Fail(ErrSessionClosed);
      }
    }
    if (!idle_[k].empty()) {
      pack = std::move(idle_[k].back());
      idle_[k].pop_back();
    } else {
      ++open_[k];  // the slot of the pack made below
    }
  }
  auto unclaim = [&] {
    std::lock_guard guard(mutex_);
    chunks_.erase(id);
  };
  auto freeSlot = [&] {
    std::lock_guard guard(mutex_);
    --open_[k];
    idleReady_[k].notify_one();
  };
  const packLimits& limits = store_.limits;
  // A pack that this block would take beyond its target is closed first, so that a large block lies alone
  // or with the small ones after it.
  if (pack && pack->builder->Count() > 0 && pack->builder->SizeWith(stored.size()) > limits.TargetBytes) {
    close(std::move(pack), true);  // its slot goes to the pack made below
  }
  if (!pack) {
    auto made = newPack(ctx, kind);
    if (!made) {
      unclaim();
      freeSlot();
      return Fail(made.error());
    }
    pack = std::move(*made);
  }
  if (auto st = pack->builder->Add(id, kind, static_cast<uint32_t>(plainLength), stored); !st) {
    // The pack is lost with every block in it; nothing may rely on them any more.
    Error err = failure(std::min(tag, pack->ids.empty() ? tag : pack->minTag), st.error());
    {
      std::lock_guard guard(mutex_);
      chunks_.erase(id);
      dropLocked(pack->ids);
    }
    pack->builder->Abort();
    freeSlot();
    store_.FailSessions(err);
    return Fail(err);
  }
  if (bytesTaken) bytesTaken();
  pack->minTag = pack->ids.empty() ? tag : std::min(pack->minTag, tag);
  pack->ids.push_back(id);
  if (pack->builder->Size() >= limits.TargetBytes || pack->builder->Count() >= limits.MaxBlocks) {
    close(std::move(pack));
  } else {
    std::lock_guard guard(mutex_);
    idle_[k].push_back(std::move(pack));
    idleReady_[k].notify_one();
  }
  return true;
}

void packSession::close(std::unique_ptr<openPack> pack, bool keepSlot) {
  std::unique_lock lock(mutex_);
  const size_t k = pack->kind == ChunkKind::Stream ? 1 : 0;
  if (closerThreads_.size() < closers_) {
    try {
      while (closerThreads_.size() < closers_) closerThreads_.emplace_back([this] { closer(); });
    } catch (const std::system_error& e) {
      if (closerThreads_.empty()) {
        const Error err = failure(
            pack->minTag, Error(fmt::format("die pack-datei kann nicht abgeschlossen werden: {}", e.what())));
        dropLocked(pack->ids);
        if (!keepSlot) {
          --open_[k];
          idleReady_[k].notify_one();
        }
        lock.unlock();
        store_.FailSessions(err);
        return;
      }
      closers_ = closerThreads_.size();  // the threads there are do the work
    }
  }
  // A store that is behind slows the writers down instead of letting closed packs pile up. Only once the
  // pack waits in the queue it no longer counts as open, and another writer may make a new one.
  settled_.wait(lock, [&] { return closing_.size() < closingLimit_ || stopping_; });
  closing_.push_back(std::move(pack));
  work_.notify_one();
  if (!keepSlot) {
    --open_[k];
    idleReady_[k].notify_one();
  }
}

void packSession::closer() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return !closing_.empty() || stopping_; });
    if (stopping_) return;
    std::unique_ptr<openPack> pack = std::move(closing_.front());
    closing_.pop_front();
    ++busy_;
    settled_.notify_all();
    lock.unlock();

    auto finished = pack->builder->Finish(Context::Background());
    std::optional<Error> failed;
    bool index = false;
    lock.lock();
    if (!finished) {
      failed = failure(pack->minTag, finished.error());
      dropLocked(pack->ids);
    } else {
      const auto slot = static_cast<int32_t>(durable_.size());
      durable_.push_back(durablePack{finished->ID, finished->Keyed, pack->minTag, false});
      for (size_t i = 0; i < pack->ids.size(); ++i) {
        const PackEntry& e = finished->Entries[i];
        chunks_[pack->ids[i]] = chunkEntry{slot, e.Offset, e.StoredLength, e.PlainLength};
      }
      unindexed_ += pack->ids.size();
      index = unindexed_ >= store_.limits.IndexAfterChunks && !indexing_;
    }
    lock.unlock();
    pack.reset();
    if (failed) store_.FailSessions(*failed);
    if (index) {
      if (auto st = indexDurablePacks(Context::Background()); !st) store_.FailSessions(st.error());
    }
    lock.lock();
    --busy_;
    settled_.notify_all();
  }
}

Status packSession::indexDurablePacks(const Context& ctx) {
  struct pending {
    ChunkID id;
    chunkEntry entry;
  };
  // What is indexed now, copied: the closing thread adds durable packs meanwhile.
  std::vector<size_t> slots;
  std::vector<durablePack> packsNow;
  std::vector<pending> records;
  {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [&] { return !indexing_; });
    indexing_ = true;
    packsNow = durable_;
    for (size_t i = 0; i < durable_.size(); ++i) {
      if (!durable_[i].indexed) slots.push_back(i);
    }
    for (const auto& [id, e] : chunks_) {
      if (e.pack >= 0 && !durable_[static_cast<size_t>(e.pack)].indexed) records.push_back({id, e});
    }
  }
  auto done = [&](bool indexed) {
    std::lock_guard guard(mutex_);
    if (indexed) {
      for (size_t slot : slots) durable_[slot].indexed = true;
      std::erase_if(chunks_, [&](const auto& item) {
        return item.second.pack >= 0 && durable_[static_cast<size_t>(item.second.pack)].indexed;
      });
      unindexed_ -= records.size();
    }
    indexing_ = false;
    settled_.notify_all();
  };
  if (slots.empty()) {
    done(false);
    return {};
  }
  // An index file names its chunks in one form; a session whose first packs were written before the
  // repository had a data key writes one file for those and one for the rest.
  for (const bool keyed : {false, true}) {
    std::vector<size_t> packNumber(packsNow.size(), SIZE_MAX);
    std::vector<PackID> packs;
    int64_t minTag = INT64_MAX;
    for (size_t slot : slots) {
      if (packsNow[slot].keyed != keyed) continue;
      packNumber[slot] = packs.size();
      packs.push_back(packsNow[slot].id);
      minTag = std::min(minTag, packsNow[slot].minTag);
    }
    if (packs.empty()) continue;
    ChunkKeys keys;
    if (keyed) {
      auto writing = store_.WritingKeys(ctx);
      if (!writing) {
        done(false);
        return Fail(failure(minTag, writing.error()));
      }
      keys = *writing;
    }
    std::vector<IndexRecord> index;
    for (const auto& r : records) {
      const size_t number = packNumber[static_cast<size_t>(r.entry.pack)];
      if (number == SIZE_MAX) continue;
      index.push_back(IndexRecord{keys.LookupKeyOf(r.id), static_cast<uint32_t>(number), r.entry.offset,
                                  r.entry.storedLength, r.entry.plainLength});
    }
    std::sort(index.begin(), index.end(),
              [](const IndexRecord& a, const IndexRecord& b) { return a.Key < b.Key; });
    Status st;
    auto writer =
        IndexWriter::New(ctx, store_.storagePtr(), keys, {}, packs, index.size(), store_.packOptions());
    Result<FinishedIndex> finished = Fail(Error("die indexdatei wurde nicht geschrieben"));
    if (!writer) {
      st = Fail(writer.error());
    } else {
      for (const auto& r : index) {
        if (st) st = (*writer)->Add(r);
      }
      if (st) {
        finished = (*writer)->Finish(ctx);
        if (!finished) st = Fail(finished.error());
      }
    }
    if (st) st = store_.AddIndex(ctx, *finished);
    if (!st) {
      done(false);
      return Fail(
          failure(minTag, Wrap(st.error(), "die indexdatei der sitzung konnte nicht abgelegt werden: %w")));
    }
  }
  done(true);
  return {};
}

Status packSession::Flush(const Context& ctx) {
  {
    std::unique_lock lock(mutex_);
    std::vector<std::unique_ptr<openPack>> open;
    for (auto& list : idle_) {
      for (auto& p : list) open.push_back(std::move(p));
      list.clear();
    }
    lock.unlock();
    for (auto& p : open) close(std::move(p));
    lock.lock();
    settled_.wait(lock, [&] { return (closing_.empty() && busy_ == 0) || stopping_; });
  }
  // The durable packs are indexed also when another pack failed: their chunks are sound, and a later
  // backup may rely on them.
  if (auto st = indexDurablePacks(ctx); !st) {
    MarkFailed(st.error());
    return st;
  }
  std::lock_guard guard(mutex_);
  if (failure_) return Fail(*failure_);
  return {};
}

}  // namespace holdrim::repository::internal
