// Prune of a repository of format 2. The steps, each durable before the next relies on it:
//   1. every manifest read, and the chunks it refers to marked: its entry stream's chunks and, read through
//      the stream, the data chunks of its entries (a sorted set of lookup keys, in sorted runs on disk past a
//      memory bound);
//   2. the index files in force read as one sorted merge beside the marks: what each pack holds that a backup
//      needs, and the records of the new index (the first place of every marked chunk whose pack exists);
//   3. the packs chosen: those that hold nothing needed go, those whose unused share exceeds the threshold
//      are rewritten, unless a backup within its retention needs them;
//   4. the used blocks of the packs to rewrite copied as they are stored into new packs, durable;
//   5. a new index of every marked chunk, superseding every index file present at the start, durable;
//   6. the old index files removed (those a retained backup needs stay, superseded), then the chosen packs,
//      then the leftovers of interrupted work.
// A crash before step 5 leaves the old index in force, which names only packs that still exist (new packs
// are leftovers nobody names); after it the new index is in force and names only packs that still exist.
#include "repository/internal/prune_packs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "common/path.h"
#include "platform/crypto/hash.h"
#include "repository/chunk_index.h"
#include "repository/inspect.h"
#include "repository/internal/binary.h"
#include "repository/internal/documents.h"
#include "repository/internal/format.h"
#include "repository/internal/index_merge.h"
#include "repository/internal/internals.h"
#include "repository/internal/sorted_runs.h"
#include "repository/pack.h"

namespace holdrim::repository::internal {

namespace {

using logging::A;

constexpr std::string_view kJournalSuffix = ".journal.json";

// A marked chunk: its lookup key and whether a backup within its retention refers to it.
using markSorter = recordSorter<33, 32>;
using markRecord = markSorter::record;
// A record of the new index, sorted by key (indexMerge::pack).
using recordSorter48 = recordSorter<48, 32>;
// A block to copy, sorted by its pack and offset: pack u32 big-endian, offset u32 big-endian, then the key
// and the two lengths.
using copySorter = recordSorter<48, 8>;

copySorter::record copyRecord(const indexMerge::record& r) {
  copySorter::record out{};
  storeBig32(out.data(), r.pack);
  storeBig32(out.data() + 4, r.offset);
  std::memcpy(out.data() + 8, r.key.data(), kLookupKeyLength);
  storeLittle<uint32_t>(reinterpret_cast<std::byte*>(out.data() + 40), r.storedLength);
  storeLittle<uint32_t>(reinterpret_cast<std::byte*>(out.data() + 44), r.plainLength);
  return out;
}
indexMerge::record fromCopyRecord(const copySorter::record& in) {
  indexMerge::record r;
  r.pack = loadBig32(in.data());
  r.offset = loadBig32(in.data() + 4);
  std::memcpy(r.key.data(), in.data() + 8, kLookupKeyLength);
  r.storedLength = loadLittle<uint32_t>(reinterpret_cast<const std::byte*>(in.data() + 40));
  r.plainLength = loadLittle<uint32_t>(reinterpret_cast<const std::byte*>(in.data() + 44));
  return r;
}

bool isCancellation(const Error& err) {
  return Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded);
}

// What prune does with a pack.
enum class packFate { keep, remove, rewrite };

struct packState {
  PackID id{};
  bool present = false;  // the listing shows it
  int64_t size = 0;
  int64_t usedBytes = 0;  // stored bytes of the blocks a backup needs
  uint64_t usedCount = 0;
  bool retained = false;  // a backup within its retention needs one of its blocks
  packFate fate = packFate::keep;
  bool rewritten = false;  // its used blocks lie in new packs now
};

// A file under "chunkindex/" present at the start.
struct indexFileState {
  IndexID id{};
  std::string key;
  int64_t size = 0;
  bool inForce = false;
};

class packedPrune {
 public:
  packedPrune(const Context& ctx, LocalRepository& repository, const PruneOptions& options,
              PruneResult& result)
      : ctx_(ctx),
        repository_(repository),
        storage_(*repository.storage()),
        store_(*repositoryInternals::packs(repository)),
        options_(options),
        result_(result) {
    sort_.memoryBytes = options.MemoryBytes;
    sort_.directory = options.TemporaryDirectory;
    // The repository's file system, which outlives this run (an aliasing pointer that owns nothing).
    sort_.fileSystem = FileSystemPtr(FileSystemPtr(), &repository.fileSystem());
  }

  Status run();

 private:
  Status snapshot();
  Status mark(const backupsToPrune& backups);
  Status markChunk(std::string_view identifier, bool retained);
  Status plan();
  void choose();
  Status rewrite();
  Status rewritePack(const packState& pack, std::vector<indexMerge::record>& blocks);
  Status finishBuilder(ChunkKind kind);
  Status writeIndex();
  Status removeOldIndexFiles();
  Status removePacks();
  Status removeLeftovers();
  // Removes the file: false when it stays because the store keeps it under a retention not yet run out.
  Result<bool> deleteFile(const std::string& key);
  bool indexFileNeeded(const indexFileState& file);
  void estimateCopies();

  const Context& ctx_;
  LocalRepository& repository_;
  Storage& storage_;
  packStore& store_;
  const PruneOptions& options_;
  PruneResult& result_;
  sortOptions sort_;
  ChunkKeys keys_;

  // The state at the start.
  std::unique_ptr<IndexSet> set_;
  std::vector<indexFileState> indexFiles_;
  std::unordered_map<std::string, int64_t> packSizes_;  // by hex id, of every pack the listing shows
  std::vector<ObjectInfo> temporaries_;
  std::vector<ObjectInfo> journals_;

  std::unique_ptr<markSorter> marks_;
  std::unique_ptr<indexMerge> merge_;
  std::vector<packState> packs_;          // by the merge's pack numbers, then the new packs
  std::unique_ptr<recordSorter48> kept_;  // the records of the new index, in key order
  uint64_t keptCount_ = 0;
  bool needIndex_ = false;

  // Rewriting.
  std::unique_ptr<recordSorter48> copied_;  // the records of copied blocks, by key
  std::unique_ptr<PackBuilder> builders_[2];
  std::vector<std::pair<PackID, int64_t>> newPacks_;
};

Status packedPrune::run() {
  auto keys = store_.WritingKeys(ctx_);
  if (!keys) return Fail(keys.error());
  keys_ = *keys;
  auto backups = listBackupsToPrune(ctx_, repository_, options_.DryRun);
  if (!backups) return Fail(backups.error());
  if (auto st = snapshot(); !st) return st;
  if (auto st = mark(*backups); !st) return st;
  if (auto st = plan(); !st) return st;
  choose();
  if (options_.DryRun) {
    estimateCopies();
    result_.IndexWritten = needIndex_;
    for (const auto& f : indexFiles_) {
      if (!f.inForce || !needIndex_) continue;  // superseded ones count among the leftovers
      if (indexFileNeeded(f)) {
        ++result_.IndexFilesRetained;
      } else {
        ++result_.IndexFilesRemoved;
        result_.IndexBytesRemoved += f.size;
      }
    }
    return removeLeftovers();
  }
  if (auto st = rewrite(); !st) return st;
  if (needIndex_) {
    if (auto st = writeIndex(); !st) return st;
  }
  if (auto st = removeOldIndexFiles(); !st) return st;
  if (auto st = removePacks(); !st) return st;
  return removeLeftovers();
}

// What is there at the start: the index set in force and every index file, the packs, and the temporary
// files and journals of interrupted work (those that appear later are this run's own).
Status packedPrune::snapshot() {
  auto set = IndexSet::Open(ctx_, repository_.storage(), keys_);
  if (!set) return Fail(Wrap(set.error(), "der chunk-index des repositorys konnte nicht gelesen werden: %w"));
  set_ = std::move(*set);
  std::set<std::string> inForce;
  for (const auto& f : set_->Files()) inForce.insert(f->Key());
  auto listed = storage_.List(ctx_, "chunkindex/", [&](const ObjectInfo& info) -> Status {
    if (auto id = IndexIDOfKey(info.Key)) {
      indexFiles_.push_back(indexFileState{*id, info.Key, info.Size, inForce.contains(info.Key)});
    }
    return {};
  });
  if (!listed) return Fail(Wrap(listed.error(), "das verzeichnis konnte nicht gelesen werden: %w"));
  listed = storage_.List(ctx_, "packs/", [&](const ObjectInfo& info) -> Status {
    const std::string_view key = info.Key;
    if (key.size() != 6 + 3 + 64 || key[8] != '/') return {};
    const std::string_view hex = key.substr(9);
    if (!crypto::IsLowerHexDigest(hex) || hex.substr(0, 2) != key.substr(6, 2)) return {};
    packSizes_.emplace(std::string(hex), info.Size);
    return {};
  });
  if (!listed) return Fail(Wrap(listed.error(), "das verzeichnis konnte nicht gelesen werden: %w"));
  listed = storage_.ListTemporary(ctx_, "", [&](const ObjectInfo& info) -> Status {
    temporaries_.push_back(info);
    return {};
  });
  if (!listed) return Fail(Wrap(listed.error(), "das verzeichnis konnte nicht gelesen werden: %w"));
  listed = storage_.List(ctx_, "journals/", [&](const ObjectInfo& info) -> Status {
    const std::string_view name = std::string_view(info.Key).substr(9);
    if (name.find('/') == std::string_view::npos && name.ends_with(kJournalSuffix)) journals_.push_back(info);
    return {};
  });
  if (!listed) return Fail(Wrap(listed.error(), "das verzeichnis konnte nicht gelesen werden: %w"));
  return {};
}

Status packedPrune::markChunk(std::string_view identifier, bool retained) {
  auto id = chunkIDOf(identifier);
  if (!id) return Fail(id.error());
  markRecord r{};
  const LookupKey key = keys_.LookupKeyOf(*id);
  std::memcpy(r.data(), key.data(), kLookupKeyLength);
  r[32] = retained ? 1 : 0;
  return marks_->Add(r);
}

Status packedPrune::mark(const backupsToPrune& backups) {
  marks_ =
      std::make_unique<markSorter>(sort_.part(1, 2), true, [](markRecord& kept, const markRecord& other) {
        kept[32] = static_cast<unsigned char>(kept[32] | other[32]);
      });
  const Descriptor& descriptor = repository_.GetDescriptor();
  const TimePoint now = repositoryInternals::now(repository_);
  for (const std::string& id : backups.ids) {
    if (auto err = ctx_.Err()) return Fail(*err);
    const std::string key = repositoryInternals::manifestKey(id);
    auto decoded = readManifestDocument(repositoryInternals::documentAt(repository_, key));
    if (!decoded) {
      if (IsNotExistError(decoded.error())) continue;  // not while this run holds the lock
      return Fail(Wrap(decoded.error(), "das manifest {} ist unlesbar; es wird nichts entfernt: %w", id));
    }
    if (!*decoded) {
      return Fail(Wrap(decoded->error(), "das manifest {} ist unlesbar; es wird nichts entfernt: %w", id));
    }
    const Manifest& m = **decoded;
    // The retention date as forget judges it: the later of the manifest's and the catalog's, or on an
    // immutable repository without one the completion (else the file's last change) plus the period.
    std::optional<TimePoint> until = m.ImmutableUntil;
    if (auto c = backups.catalogRetention.find(id); c != backups.catalogRetention.end()) {
      if (!until || *until < c->second) until = c->second;
    }
    if (!until && descriptor.Immutable) {
      TimePoint base = m.CompletedAt;
      if (IsZeroTime(base)) {
        if (auto info = storage_.Stat(ctx_, key)) base = info->ModifiedAt;
      }
      until = base + descriptor.RetentionPeriod();
    }
    const bool retained = until && *until > now;
    auto unreadable = [&](const Error& cause) {
      return Fail(
          Wrap(cause, "die einträge des backups {} konnten nicht gelesen werden; es wird nichts entfernt: %w",
               id));
    };
    if (m.EntryStream) {
      for (const auto& c : m.EntryStream->Chunks) {
        if (auto st = markChunk(c.Identifier, retained); !st) return unreadable(st.error());
      }
      auto st = options_.References->ForEachDataChunk(
          ctx_, m, [&](std::string_view identifier) { return markChunk(identifier, retained); });
      if (!st) {
        if (isCancellation(st.error())) return st;
        return unreadable(st.error());
      }
    } else {
      // A manifest of the other format has no place here; whatever it names stays all the same.
      for (const auto& e : m.Entries) {
        for (const auto& c : e.Chunks) {
          if (validateChunkIdentifier(c.Identifier)) {
            if (auto st = markChunk(c.Identifier, retained); !st) return unreadable(st.error());
          }
        }
      }
    }
    ++result_.ManifestsRead;
  }
  return marks_->Finish();
}

// One pass over the index beside the marks: which packs hold what is needed, and the records of the new
// index in key order.
Status packedPrune::plan() {
  auto merge = indexMerge::Open(ctx_, *set_, keys_, sort_.part(1, 4));
  if (!merge)
    return Fail(Wrap(merge.error(), "der chunk-index des repositorys konnte nicht gelesen werden: %w"));
  merge_ = std::move(*merge);
  for (const PackID& id : merge_->packs()) {
    packState p;
    p.id = id;
    if (auto it = packSizes_.find(crypto::Hex(id)); it != packSizes_.end()) {
      p.present = true;
      p.size = it->second;
    }
    packs_.push_back(p);
  }
  kept_ = std::make_unique<recordSorter48>(sort_.part(1, 2));

  auto nextMark = [&]() -> Result<std::optional<markRecord>> {
    auto m = marks_->Next();
    if (!m) return Fail(m.error());
    if (*m == nullptr) return std::optional<markRecord>();
    return std::optional<markRecord>(**m);
  };
  auto mark = nextMark();
  if (!mark) return Fail(mark.error());
  std::optional<markRecord> current = *mark;
  auto keyLess = [](const markRecord& m, const LookupKey& k) {
    return std::memcmp(m.data(), k.data(), 32) < 0;
  };
  auto keyEqual = [](const markRecord& m, const LookupKey& k) {
    return std::memcmp(m.data(), k.data(), 32) == 0;
  };

  indexMerge::record r;
  std::optional<indexMerge::record> pending;
  for (;;) {
    if (auto err = ctx_.Err()) return Fail(*err);
    // The records of one key (two files may name one chunk): the first whose pack is there serves.
    std::optional<indexMerge::record> group;
    std::optional<indexMerge::record> chosen;
    for (;;) {
      if (pending) {
        r = *pending;
        pending.reset();
      } else {
        auto more = merge_->next(ctx_, r);
        if (!more)
          return Fail(Wrap(more.error(), "der chunk-index des repositorys konnte nicht gelesen werden: %w"));
        if (!*more) break;
      }
      if (group && group->key != r.key) {
        pending = r;
        break;
      }
      if (!group) group = r;
      if (!chosen && packs_[r.pack].present) chosen = r;
    }
    if (!group) break;
    while (current && keyLess(*current, group->key)) {
      ++result_.ReferencedChunksMissing;  // no index names it
      auto m = nextMark();
      if (!m) return Fail(m.error());
      current = *m;
    }
    const bool marked = current && keyEqual(*current, group->key);
    const bool retained = marked && (*current)[32] != 0;
    if (marked) {
      auto m = nextMark();
      if (!m) return Fail(m.error());
      current = *m;
    }
    if (!marked) {
      ++result_.ChunksRemoved;
      continue;
    }
    if (!chosen) {
      ++result_.ReferencedChunksMissing;  // its pack is gone
      continue;
    }
    packState& p = packs_[chosen->pack];
    p.usedBytes += chosen->storedLength;
    ++p.usedCount;
    p.retained = p.retained || retained;
    if (auto st = kept_->Add(indexMerge::pack(*chosen)); !st) return st;
    ++keptCount_;
  }
  while (current) {
    ++result_.ReferencedChunksMissing;
    auto m = nextMark();
    if (!m) return Fail(m.error());
    current = *m;
  }
  marks_.reset();
  result_.ChunksKept = static_cast<int64_t>(keptCount_);
  return kept_->Finish();
}

void packedPrune::choose() {
  const double limit = std::clamp(options_.MaxUnusedPercent, 0.0, 100.0) / 100.0;
  bool changed = false;
  for (packState& p : packs_) {
    if (!p.present) {
      changed = true;  // its records leave the index
      continue;
    }
    if (p.usedCount == 0) {
      p.fate = packFate::remove;
      changed = true;
      continue;
    }
    // What the used blocks need anyway: their bytes, their records in a table, and a tail.
    const int64_t needed =
        p.usedBytes + static_cast<int64_t>(kPackRecordLength * p.usedCount + kPackTailLength);
    const int64_t unused = std::max<int64_t>(p.size - needed, 0);
    if (p.size <= 0 || static_cast<double>(unused) <= limit * static_cast<double>(p.size) || unused == 0)
      continue;
    if (p.retained) {
      ++result_.PacksRetained;  // a backup within its retention needs it as it is
      continue;
    }
    p.fate = packFate::rewrite;
    changed = true;
  }
  // The index stays as it is when it is one file whose every record is needed and names packs that stay.
  const auto& files = set_->Files();
  needIndex_ = changed || files.size() != 1 || keptCount_ != files.front()->RecordCount() ||
               files.front()->Keyed() != keys_.Keyed();
}

void packedPrune::estimateCopies() {
  uint64_t blocks = 0;
  for (const packState& p : packs_) {
    if (p.fate == packFate::remove) {
      ++result_.PacksRemoved;
      result_.PackBytesRemoved += p.size;
    } else if (p.fate == packFate::rewrite) {
      ++result_.PacksRewritten;
      result_.PackBytesRemoved += p.size;
      result_.BytesCopied += p.usedBytes;
      blocks += p.usedCount;
    }
  }
  if (result_.BytesCopied > 0) {
    const auto target = static_cast<int64_t>(store_.limits.TargetBytes);
    result_.PacksWritten = (result_.BytesCopied + target - 1) / target;
    result_.PackBytesWritten = result_.BytesCopied + static_cast<int64_t>(kPackRecordLength * blocks) +
                               result_.PacksWritten * static_cast<int64_t>(kPackTailLength);
  }
  result_.ChunkBytesFreed = result_.PackBytesRemoved - result_.PackBytesWritten;
}

Status packedPrune::finishBuilder(ChunkKind kind) {
  auto& builder = builders_[static_cast<size_t>(kind)];
  if (!builder) return {};
  if (builder->Count() == 0) {
    builder->Abort();
    builder.reset();
    return {};
  }
  auto finished = builder->Finish(ctx_);
  builder.reset();
  if (!finished) return Fail(Wrap(finished.error(), "eine neue pack-datei konnte nicht abgelegt werden: %w"));
  const auto number = static_cast<uint32_t>(packs_.size() + newPacks_.size());
  newPacks_.emplace_back(finished->ID, finished->Size);
  ++result_.PacksWritten;
  result_.PackBytesWritten += finished->Size;
  for (const PackEntry& e : finished->Entries) {
    if (auto st = copied_->Add(indexMerge::pack({e.Key, number, e.Offset, e.StoredLength, e.PlainLength}));
        !st) {
      return st;
    }
  }
  return {};
}

// Copies the used blocks of one pack into the new packs, as they are stored. The pack is first read whole and
// its bytes checked against its name, and its table against the records: a pack that fails either is kept as
// it is, so that nothing damaged is copied under a new name.
Status packedPrune::rewritePack(const packState& pack, std::vector<indexMerge::record>& blocks) {
  const std::string key = PackKey(pack.id);
  auto keep = [&](const std::string& why) -> Status {
    result_.DamagedPacksKept.push_back(key);
    repositoryInternals::logger(repository_)
        ->Warn("eine pack-datei wird nicht neu geschrieben, da sie beschädigt ist",
               {A("pfad", repository_.storage()->Location() + "/" + key), A("grund", why)});
    return {};
  };
  {
    auto reader = storage_.Open(ctx_, key);
    if (!reader) return Fail(Wrap(reader.error(), "die pack-datei {} konnte nicht gelesen werden: %w", key));
    crypto::Sha256Stream hash;
    std::vector<std::byte> buffer(size_t{1} << 20);
    int64_t total = 0;
    for (;;) {
      auto n = (*reader)->Read(buffer);
      if (!n) return Fail(Wrap(n.error(), "die pack-datei {} konnte nicht gelesen werden: %w", key));
      if (*n == 0) break;
      hash.Update(std::span<const std::byte>(buffer.data(), *n));
      total += static_cast<int64_t>(*n);
    }
    if (hash.Final() != pack.id) return keep("ihr inhalt passt nicht zu ihrem namen");
    if (total != pack.size) return keep("ihre größe hat sich geändert");
  }
  auto table = ReadPackTable(ctx_, storage_, pack.id, pack.size, keys_);
  if (!table) {
    if (isCancellation(table.error())) return Fail(table.error());
    return keep(table.error().Text());
  }
  // Both in the order of the blocks; every record must be a block of the table.
  std::vector<ChunkKind> kinds;
  size_t t = 0;
  for (const auto& b : blocks) {
    while (t < table->size() && (*table)[t].Offset < b.offset) ++t;
    if (t == table->size()) return keep("ein eintrag des index liegt nicht in ihrer tabelle");
    const PackEntry& e = (*table)[t];
    // A pack written before the repository had a data key names its blocks by their identifiers.
    const bool sameKey = e.Key == b.key || (keys_.Keyed() && keys_.LookupKeyOf(e.Key) == b.key);
    if (!sameKey || e.Offset != b.offset || e.StoredLength != b.storedLength ||
        e.PlainLength != b.plainLength) {
      return keep("ein eintrag des index passt nicht zu ihrer tabelle");
    }
    kinds.push_back(e.Kind);
  }
  ByteBuffer block;
  const packLimits& limits = store_.limits;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (auto err = ctx_.Err()) return Fail(*err);
    const indexMerge::record& b = blocks[i];
    if (auto st = ReadPackBlock(ctx_, storage_, pack.id, b.offset, b.storedLength, block); !st) {
      return Fail(Wrap(st.error(), "ein block der pack-datei {} konnte nicht gelesen werden: %w", key));
    }
    const ChunkKind kind = kinds[i];
    auto& builder = builders_[static_cast<size_t>(kind)];
    if (builder && builder->Count() > 0 && builder->SizeWith(block.size()) > limits.TargetBytes) {
      if (auto st = finishBuilder(kind); !st) return st;
    }
    if (!builder) {
      auto made = PackBuilder::New(ctx_, repository_.storage(), keys_, store_.packOptions());
      if (!made) return Fail(Wrap(made.error(), "die pack-datei konnte nicht angelegt werden: %w"));
      builder = std::move(*made);
    }
    if (auto st = builder->AddBlock(b.key, kind, b.plainLength, block); !st) {
      return Fail(Wrap(st.error(), "ein block konnte nicht in eine neue pack-datei kopiert werden: %w"));
    }
    result_.BytesCopied += b.storedLength;
    if (builder->Size() >= limits.TargetBytes || builder->Count() >= limits.MaxBlocks) {
      if (auto st = finishBuilder(kind); !st) return st;
    }
  }
  packs_[blocks.front().pack].rewritten = true;
  return {};
}

Status packedPrune::rewrite() {
  bool any = std::any_of(packs_.begin(), packs_.end(),
                         [](const packState& p) { return p.fate == packFate::rewrite; });
  if (!any) return {};
  copySorter toCopy(sort_.part(1, 4));
  if (auto st = kept_->Rewind(); !st) return st;
  for (;;) {
    auto next = kept_->Next();
    if (!next) return Fail(next.error());
    if (*next == nullptr) break;
    const indexMerge::record r = indexMerge::unpack(**next);
    if (packs_[r.pack].fate == packFate::rewrite) {
      if (auto st = toCopy.Add(copyRecord(r)); !st) return st;
    }
  }
  if (auto st = toCopy.Finish(); !st) return st;
  copied_ = std::make_unique<recordSorter48>(sort_.part(1, 4));
  std::vector<indexMerge::record> blocks;
  auto flushPack = [&]() -> Status {
    if (blocks.empty()) return {};
    Status st = rewritePack(packs_[blocks.front().pack], blocks);
    blocks.clear();
    return st;
  };
  for (;;) {
    auto next = toCopy.Next();
    if (!next) return Fail(next.error());
    if (*next == nullptr) break;
    const indexMerge::record r = fromCopyRecord(**next);
    if (!blocks.empty() && blocks.front().pack != r.pack) {
      if (auto st = flushPack(); !st) return st;
    }
    blocks.push_back(r);
  }
  if (auto st = flushPack(); !st) return st;
  if (auto st = finishBuilder(ChunkKind::Data); !st) return st;
  if (auto st = finishBuilder(ChunkKind::Stream); !st) return st;
  for (const packState& p : packs_) {
    if (p.rewritten) {
      ++result_.PacksRewritten;
    }
  }
  return copied_->Finish();
}

Status packedPrune::writeIndex() {
  // The packs of the new index: those that stay and hold a chunk it names, then the new ones.
  std::vector<PackID> packs;
  std::vector<uint32_t> number(packs_.size() + newPacks_.size(), UINT32_MAX);
  if (auto st = kept_->Rewind(); !st) return st;
  std::vector<bool> named(packs_.size(), false);
  for (;;) {
    auto next = kept_->Next();
    if (!next) return Fail(next.error());
    if (*next == nullptr) break;
    const uint32_t p = indexMerge::unpack(**next).pack;
    if (!packs_[p].rewritten) named[p] = true;
  }
  for (size_t i = 0; i < packs_.size(); ++i) {
    if (named[i]) {
      number[i] = static_cast<uint32_t>(packs.size());
      packs.push_back(packs_[i].id);
    }
  }
  for (size_t i = 0; i < newPacks_.size(); ++i) {
    number[packs_.size() + i] = static_cast<uint32_t>(packs.size());
    packs.push_back(newPacks_[i].first);
  }
  // Every index file present at the start, superseded ones too, so that none of them comes back once a
  // later index replaces this one.
  std::vector<IndexID> supersedes = set_->PresentIDs();
  auto writer = IndexWriter::New(ctx_, repository_.storage(), keys_, std::move(supersedes), std::move(packs),
                                 keptCount_, store_.packOptions());
  if (!writer) return Fail(Wrap(writer.error(), "der neue index konnte nicht angelegt werden: %w"));
  if (auto st = kept_->Rewind(); !st) return st;
  if (copied_) {
    if (auto st = copied_->Rewind(); !st) return st;
  }
  for (;;) {
    if (auto err = ctx_.Err()) return Fail(*err);
    auto next = kept_->Next();
    if (!next) return Fail(next.error());
    if (*next == nullptr) break;
    indexMerge::record r = indexMerge::unpack(**next);
    if (packs_[r.pack].rewritten) {
      // Its block lies in a new pack now; the copies come in the same order of keys.
      auto copy = copied_->Next();
      if (!copy) return Fail(copy.error());
      if (*copy == nullptr || indexMerge::unpack(**copy).key != r.key) {
        return Fail("interner fehler: die kopierten blöcke passen nicht zu den einträgen des neuen index");
      }
      r = indexMerge::unpack(**copy);
    }
    if (auto st = (*writer)->Add(IndexRecord{r.key, number[r.pack], r.offset, r.storedLength, r.plainLength});
        !st) {
      return Fail(Wrap(st.error(), "der neue index konnte nicht geschrieben werden: %w"));
    }
  }
  auto finished = (*writer)->Finish(ctx_);
  if (!finished) return Fail(Wrap(finished.error(), "der neue index konnte nicht abgelegt werden: %w"));
  result_.IndexWritten = true;
  return {};
}

// Whether a backup within its retention needs the index file: it names a pack such a backup needs.
bool packedPrune::indexFileNeeded(const indexFileState& file) {
  if (!repository_.GetDescriptor().Immutable) return false;
  std::vector<PackID> named;
  bool found = false;
  for (const auto& f : set_->Files()) {
    if (f->Key() == file.key) {
      named = f->Packs();
      found = true;
    }
  }
  if (!found) {
    auto head = IndexFile::OpenHead(ctx_, repository_.storage(), file.key, file.size);
    if (!head) return true;  // what it names is unknown: it stays
    named = (*head)->Packs();
  }
  for (const packState& p : packs_) {
    if (p.retained && std::find(named.begin(), named.end(), p.id) != named.end()) return true;
  }
  return false;
}

Result<bool> packedPrune::deleteFile(const std::string& key) {
  if (repository_.GetDescriptor().Immutable && !storage_.IsLocal()) {
    // In object storage the retention of an object often outlasts the backups that need it (it was set with
    // a slack, or extended for a backup forgotten since), and nothing can lift it. Its date is asked first,
    // so that a locked object is never sent a removal: it stays, superseded or unnamed, and a later prune
    // removes it once the date passed.
    Status open = storage_.Unprotect(ctx_, key);
    if (!open && ErrnoOf(open.error()) == EPERM) {
      ++result_.ObjectsStillLocked;
      repositoryInternals::logger(repository_)
          ->Debug("bleibt bis zum ende seiner aufbewahrungsfrist",
                  {A("objekt", key), A("grund", open.error())});
      return false;
    }
    if (!open) return Fail(open.error());
    if (auto st = storage_.Delete(ctx_, key); !st) return Fail(st.error());
    return true;
  }
  Status st = storage_.Delete(ctx_, key);
  if (!st && ErrnoOf(st.error()) == EPERM) {
    // Protected: its protection is lifted right before it goes, and only this file's.
    st = storage_.Unprotect(ctx_, key);
    if (!st) return Fail(Wrap(st.error(), "der schutz gegen löschung konnte nicht aufgehoben werden: %w"));
    st = storage_.Delete(ctx_, key);
  }
  if (!st) return Fail(st.error());
  return true;
}

Status packedPrune::removeOldIndexFiles() {
  for (const auto& f : indexFiles_) {
    if (!needIndex_ && f.inForce) continue;  // still the index
    if (indexFileNeeded(f)) {
      ++result_.IndexFilesRetained;
      continue;
    }
    auto removed = deleteFile(f.key);
    if (!removed) {
      return Fail(Wrap(removed.error(), "die alte indexdatei {} konnte nicht entfernt werden: %w", f.key));
    }
    if (!*removed) continue;  // superseded, it stays until its date
    if (f.inForce) {
      ++result_.IndexFilesRemoved;
      result_.IndexBytesRemoved += f.size;
    } else {
      result_.LeftoversRemoved.push_back(SessionLeftover{LeftoverSupersededIndex, f.key});
      result_.LeftoverBytesFreed += f.size;
    }
  }
  return {};
}

Status packedPrune::removePacks() {
  for (const packState& p : packs_) {
    const bool goes = p.fate == packFate::remove || (p.fate == packFate::rewrite && p.rewritten);
    if (!goes) continue;
    if (auto err = ctx_.Err()) return Fail(*err);
    const std::string key = PackKey(p.id);
    auto removed = deleteFile(key);
    if (!removed)
      return Fail(Wrap(removed.error(), "die pack-datei {} konnte nicht entfernt werden: %w", key));
    if (!*removed) continue;  // no index names it any more; it stays until its date
    if (p.fate == packFate::remove) ++result_.PacksRemoved;
    result_.PackBytesRemoved += p.size;
  }
  result_.ChunkBytesFreed = result_.PackBytesRemoved - result_.PackBytesWritten;
  return {};
}

// Packs no index in force names, journals of sessions, working directories and temporary files, as they
// were at the start: no session is at work while this run holds the lock. The catalog was loaded before,
// which took in every backup whose commit was cut short after its manifest.
Status packedPrune::removeLeftovers() {
  // A pack this run wrote may have the name of a leftover (an earlier run that was cut short copied the
  // same blocks in the same order): the new index names it, and it stays.
  std::set<std::string> named;
  for (const packState& p : packs_) named.insert(crypto::Hex(p.id));
  for (const auto& [id, size] : newPacks_) named.insert(crypto::Hex(id));
  std::vector<std::pair<std::string, int64_t>> unindexed;
  for (const auto& [hex, size] : packSizes_) {
    if (!named.contains(hex)) unindexed.emplace_back(PackKey(*crypto::DigestFromHex(hex)), size);
  }
  std::sort(unindexed.begin(), unindexed.end());
  auto remove = [&](const std::string& key, int64_t size, const std::string& kind) -> Status {
    if (!options_.DryRun) {
      auto removed = deleteFile(key);
      if (!removed)
        return Fail(Wrap(removed.error(), "der überrest {} konnte nicht entfernt werden: %w", key));
      if (!*removed) return {};
    }
    result_.LeftoversRemoved.push_back(SessionLeftover{kind, key});
    result_.LeftoverBytesFreed += size;
    return {};
  };
  for (const auto& [key, size] : unindexed) {
    if (auto st = remove(key, size, LeftoverUnindexedPack); !st) return st;
  }
  if (options_.DryRun) {
    for (const auto& f : indexFiles_) {
      if (!f.inForce && !indexFileNeeded(f)) {
        result_.LeftoversRemoved.push_back(SessionLeftover{LeftoverSupersededIndex, f.key});
        result_.LeftoverBytesFreed += f.size;
      }
    }
  }
  for (const auto& j : journals_) {
    if (auto st = remove(j.Key, j.Size, LeftoverJournal); !st) return st;
  }
  for (const auto& t : temporaries_) {
    if (auto st = remove(t.Key, t.Size, LeftoverTemporaryFile); !st) return st;
  }
  if (storage_.IsLocal()) {
    FileSystem& fs = repository_.fileSystem();
    const std::string staging = JoinPath(repository_.RootPath(), "staging");
    auto names = fs.ReadDirectory(staging);
    if (!names && !IsNotExistError(names.error())) {
      return Fail(Wrap(names.error(), "das verzeichnis konnte nicht gelesen werden: %w"));
    }
    if (names) {
      for (const auto& s : *names) {
        if (!s.IsDirectory) continue;
        const std::string relative = "staging/" + s.Name;
        if (!options_.DryRun) {
          if (auto st = RemoveAll(fs, JoinPath(repository_.RootPath(), relative)); !st) {
            return Fail(
                Wrap(st.error(), "das arbeitsverzeichnis {} konnte nicht entfernt werden: %w", relative));
          }
        }
        result_.LeftoversRemoved.push_back(SessionLeftover{LeftoverStaging, relative});
      }
    }
  }
  std::sort(result_.LeftoversRemoved.begin(), result_.LeftoversRemoved.end(),
            [](const SessionLeftover& a, const SessionLeftover& b) { return a.Path < b.Path; });
  return {};
}

}  // namespace

Result<PruneResult> prunePacked(const Context& ctx, LocalRepository& repository, const PruneOptions& options,
                                PruneResult result) {
  packedPrune run(ctx, repository, options, result);
  Status st = run.run();
  // The handle reads the index files anew when it next needs them: those it knew may be gone.
  if (!options.DryRun) repositoryInternals::packs(repository)->InvalidateIndex();
  if (!st) return Fail(st.error());
  if (!options.DryRun) {
    repositoryInternals::logger(repository)
        ->Info("repository bereinigt",
               {A("packs_entfernt", result.PacksRemoved), A("packs_neu_geschrieben", result.PacksRewritten),
                A("bytes_freigegeben", result.ChunkBytesFreed + result.LeftoverBytesFreed)});
  }
  return result;
}

}  // namespace holdrim::repository::internal
