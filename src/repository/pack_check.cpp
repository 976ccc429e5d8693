// The check of the chunk store of format 2 (pack_check.h): the references beside the merged index, then the
// records beside the pack tables, pack by pack on several threads.
#include "repository/pack_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "common/bounded_queue.h"
#include "platform/crypto/hash.h"
#include "repository/chunk_index.h"
#include "repository/internal/binary.h"
#include "repository/internal/index_merge.h"
#include "repository/internal/internals.h"
#include "repository/internal/sorted_runs.h"
#include "repository/pack.h"

namespace holdrim::repository {

using internal::indexMerge;
using internal::loadBig32;
using internal::loadLittle;
using internal::storeBig32;
using internal::storeLittle;

namespace {

// A reference: lookup key, plain length (big-endian, so that one chunk's lengths sort together).
using referenceSorter = internal::recordSorter<36, 36>;
// A record to compare with its pack's table: pack and offset (big-endian), key, stored and plain length,
// and whether a referenced chunk is served by it.
using tableSorter = internal::recordSorter<49, 8>;

// Bytes of a pack read at a time.
constexpr size_t kWindow = size_t{1} << 20;
// In object storage a pack up to this size is read whole, in one GET, instead of its tail, its table and
// its blocks in windows, each a request of its own (a pack of 16 MiB took five to seven). The threads that
// read packs side by side hold one such pack each.
constexpr uint64_t kWholePackBytes = uint64_t{64} << 20;

// An index record on its way to the comparison with its pack's table, with the one fact the join
// adds to it.
struct tableRecord {
  indexMerge::record record;
  bool serves = false;  // the place of a referenced chunk
};

// Layout: pack at 0, offset at 4, key at 8, stored length at 40, plain length at 44, the serves
// mark at 48. The first eight bytes are the sort key and must be big-endian to sort as numbers:
// 255 and 256 become 00 00 00 ff and 00 00 01 00, while little-endian bytes would put 256 first.
tableSorter::record packTableRecord(const indexMerge::record& r, bool serves) {
  tableSorter::record out{};
  storeBig32(out.data(), r.pack);
  storeBig32(out.data() + 4, r.offset);
  std::memcpy(out.data() + 8, r.key.data(), kLookupKeyLength);
  storeLittle<uint32_t>(reinterpret_cast<std::byte*>(out.data() + 40), r.storedLength);
  storeLittle<uint32_t>(reinterpret_cast<std::byte*>(out.data() + 44), r.plainLength);
  out[48] = serves ? 1 : 0;
  return out;
}
// The exact reverse of packTableRecord; offsets and byte order have to change in both together.
tableRecord unpackTableRecord(const tableSorter::record& in) {
  tableRecord t;
  t.record.pack = loadBig32(in.data());
  t.record.offset = loadBig32(in.data() + 4);
  std::memcpy(t.record.key.data(), in.data() + 8, kLookupKeyLength);
  t.record.storedLength = loadLittle<uint32_t>(reinterpret_cast<const std::byte*>(in.data() + 40));
  t.record.plainLength = loadLittle<uint32_t>(reinterpret_cast<const std::byte*>(in.data() + 44));
  t.serves = in[48] != 0;
  return t;
}

// Uses the first bytes of the key as the hash instead of mixing all 32. Keys that share them just
// land in one bucket, since the map still compares whole keys.
struct keyHash {
  size_t operator()(const LookupKey& k) const noexcept {
    size_t h = 0;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

// Divides errors in two: a cancelled or timed-out run must end with the error, while other read
// errors are mostly turned into findings so that the check goes on.
bool isCancellation(const Error& err) {
  return Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded);
}

}  // namespace

// References are collected by refer, then run does the work once in three steps: openIndexFiles
// loads the index files in force, join walks sorted references and index records side by side, and
// checkPacks compares the chosen records with the packs on worker threads. Results gather in
// findings for the report and in the two problem maps, which problemOf consults per chunk.
class ChunkStoreCheck::Impl {
 public:
  Impl(LocalRepository& repository, ChunkStoreCheckOptions options, ChunkKeys keys)
      : repository_(repository), storage_(*repository.storage()), options_(std::move(options)), keys_(keys) {
    sort_.memoryBytes = options_.MemoryBytes;
    sort_.directory = options_.TemporaryDirectory;
    // A shared pointer with no owner behind it: it points at the repository's file system without
    // keeping it alive, so the repository must outlive this check.
    sort_.fileSystem = FileSystemPtr(FileSystemPtr(), &repository.fileSystem());
    references_ = std::make_unique<referenceSorter>(sort_.part(1, 2), true);
  }

  Status refer(const ChunkID& id, uint64_t plainLength) {
    referenceSorter::record r{};
    const LookupKey key = keys_.LookupKeyOf(id);
    std::memcpy(r.data(), key.data(), kLookupKeyLength);
    storeBig32(r.data() + 32, static_cast<uint32_t>(std::min<uint64_t>(plainLength, UINT32_MAX)));
    return references_->Add(r);
  }

  Status run(const Context& ctx);

  // A problem of the chunk itself comes before one of a particular length. The pointer leads into
  // the maps and lasts as long as this object.
  const ChunkProblem* problemOf(const ChunkID& id, uint64_t plainLength) const {
    const LookupKey key = keys_.LookupKeyOf(id);
    if (auto it = chunkProblems_.find(key); it != chunkProblems_.end()) return &it->second;
    if (auto it = lengthProblems_.find({key, plainLength}); it != lengthProblems_.end()) return &it->second;
    return nullptr;
  }

  std::vector<ChunkStoreFinding> findings;
  int64_t referenced = 0;
  int64_t unreferencedBlocks = 0;
  int64_t unreferencedBytes = 0;
  // Workers raise these two counters outside the mutex, hence atomics; the plain counters above
  // change only in join, before any worker starts.
  std::atomic<int64_t> packsRead{0};
  std::atomic<int64_t> bytesRead{0};
  // Entries are added with try_emplace, so the first reason found for a chunk stays.
  std::unordered_map<LookupKey, ChunkProblem, keyHash> chunkProblems_;
  // Keyed by length as well, because one backup may give the right length for a chunk and another
  // a wrong one.
  std::map<std::pair<LookupKey, uint64_t>, ChunkProblem> lengthProblems_;

 private:
  // The position in packs_ is the pack number that index records carry.
  struct packInfo {
    PackID id{};
    bool present = false;
    int64_t size = 0;
  };
  // The records to compare for one pack, in the order of their offsets.
  struct job {
    uint32_t pack = 0;
    std::vector<tableRecord> records;
  };
  // What one pack's check found; merged into the whole under the mutex.
  struct packOutcome {
    std::vector<ChunkStoreFinding> findings;
    std::vector<std::pair<LookupKey, std::string>> damaged;  // referenced chunks served from this pack
  };

  Status openIndexFiles(const Context& ctx);
  Status join(const Context& ctx);
  Status checkPacks(const Context& ctx);
  Status checkPack(const Context& ctx, const job& j, packOutcome& out, ByteBuffer& window);
  Status readPack(const Context& ctx, const packInfo& pack, std::vector<PackEntry>& table, uint8_t& flags,
                  packOutcome& out, ByteBuffer& window,
                  std::vector<std::optional<std::string>>& blockProblems);
  // Blames a chunk only through the record that serves it; a bad spare copy in another pack
  // remains a finding about that pack.
  void damage(packOutcome& out, const tableRecord& r, const std::string& why) {
    if (r.serves) out.damaged.emplace_back(r.record.key, why);
  }

  LocalRepository& repository_;
  Storage& storage_;
  ChunkStoreCheckOptions options_;
  ChunkKeys keys_;
  internal::sortOptions sort_;
  std::unique_ptr<referenceSorter> references_;
  // The merge is opened on raw pointers to these files, so they are declared before merge_ and
  // thus destroyed after it.
  std::vector<std::unique_ptr<IndexFile>> files_;
  std::unique_ptr<indexMerge> merge_;
  std::vector<packInfo> packs_;
  std::unique_ptr<tableSorter> toCompare_;
  // Guards findings, chunkProblems_ and the first failure while workers run.
  std::mutex mutex_;
};

// Goes over the list twice, since the listing order says nothing about which file replaces which:
// first the heads are read to gather the replaced ids, then the remaining files are opened in
// full.
Status ChunkStoreCheck::Impl::openIndexFiles(const Context& ctx) {
  struct listed {
    std::string key;
    int64_t size;
    IndexID id;
  };
  std::vector<listed> all;
  auto st = storage_.List(ctx, "chunkindex/", [&](const ObjectInfo& info) -> Status {
    // Objects whose name yields no index id are passed over.
    if (auto id = IndexIDOfKey(info.Key)) all.push_back({info.Key, info.Size, *id});
    return {};
  });
  if (!st) return Fail(Wrap(st.error(), "das verzeichnis konnte nicht gelesen werden: %w"));
  // Which files another one replaces: their heads need no key.
  std::set<IndexID> superseded;
  for (const auto& f : all) {
    auto head = IndexFile::OpenHead(ctx, repository_.storage(), f.key, f.size);
    if (!head) {
      if (isCancellation(head.error())) return Fail(head.error());
      continue;  // reported below, unless another file replaces it
    }
    superseded.insert((*head)->Supersedes().begin(), (*head)->Supersedes().end());
  }
  for (const auto& f : all) {
    if (superseded.contains(f.id)) continue;
    auto file = IndexFile::Open(ctx, repository_.storage(), f.key, f.size, keys_);
    // Folds the errors of opening and loading into one status, so a file that fails at either step
    // gives one finding and stays out of the merge.
    Status loaded = file ? (*file)->LoadSearch(ctx) : Status(Fail(file.error()));
    if (!loaded) {
      if (isCancellation(loaded.error())) return loaded;
      findings.push_back({FindingIndexFile, loaded.error().Text(), f.key});
      continue;
    }
    files_.push_back(std::move(*file));
  }
  return {};
}

// The references beside the merged index: which are missing or of another length, which records serve a
// referenced chunk, and what the index names that nobody refers to.
Status ChunkStoreCheck::Impl::join(const Context& ctx) {
  std::vector<const IndexFile*> files;
  for (const auto& f : files_) files.push_back(f.get());
  auto merge = indexMerge::Open(ctx, files, keys_, sort_.part(1, 4));
  if (!merge) {
    if (isCancellation(merge.error())) return Fail(merge.error());
    // A file whose records cannot be read in order: its damage is reported, and the check goes on
    // without the index (every chunk then counts as missing).
    findings.push_back(ChunkStoreFinding{FindingIndexFile, merge.error().Text(), "chunkindex/"});
    files_.clear();
    files.clear();
    merge = indexMerge::Open(ctx, files, keys_, sort_.part(1, 4));
    if (!merge) return Fail(merge.error());
  }
  merge_ = std::move(*merge);
  // One listing supplies presence and size of all packs, instead of a request for each.
  std::unordered_map<std::string, int64_t> sizes;
  auto st = storage_.List(ctx, "packs/", [&](const ObjectInfo& info) -> Status {
    sizes.emplace(info.Key, info.Size);
    return {};
  });
  if (!st) return Fail(Wrap(st.error(), "das verzeichnis konnte nicht gelesen werden: %w"));
  // Missing packs get an entry too; skipping one would shift the numbers by which records find
  // their pack.
  for (const PackID& id : merge_->packs()) {
    packInfo p{id, false, 0};
    if (auto it = sizes.find(PackKey(id)); it != sizes.end()) {
      p.present = true;
      p.size = it->second;
    } else {
      findings.push_back(
          {FindingPackMissing, "die pack-datei fehlt, eine indexdatei in kraft nennt sie", PackKey(id)});
    }
    packs_.push_back(p);
  }

  toCompare_ = std::make_unique<tableSorter>(sort_.part(1, 2));
  if (auto st = references_->Finish(); !st) return st;
  // Copies the record out, so the current reference doesn't depend on the sorter's buffer. An
  // empty optional marks the end.
  auto nextReference = [&]() -> Result<std::optional<referenceSorter::record>> {
    auto r = references_->Next();
    if (!r) return Fail(r.error());
    if (*r == nullptr) return std::optional<referenceSorter::record>();
    return std::optional<referenceSorter::record>(**r);
  };
  auto first = nextReference();
  if (!first) return Fail(first.error());
  std::optional<referenceSorter::record> reference = *first;
  auto keyOf = [](const referenceSorter::record& r) {
    LookupKey k;
    std::memcpy(k.data(), r.data(), kLookupKeyLength);
    return k;
  };
  auto missing = [&](const LookupKey& key, std::string why) {
    chunkProblems_.try_emplace(key, ChunkProblem{ProblemChunkMissing, std::move(why)});
  };

  std::vector<indexMerge::record> group;
  std::optional<indexMerge::record> pending;
  // Walks two streams sorted by key. Each round collects the index records of one key, settles the
  // references that sort before it, then those equal to it. With references A, B, C and index
  // records B, B, D: the first round reports A as missing and matches B, the second reports C as
  // missing and counts D as unreferenced, the third finds no group and ends.
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    group.clear();
    for (;;) {
      indexMerge::record r;
      if (pending) {
        r = *pending;
        pending.reset();
      } else {
        auto more = merge_->next(ctx, r);
        if (!more) {
          if (isCancellation(more.error())) return Fail(more.error());
          findings.push_back({FindingIndexFile, more.error().Text(), "chunkindex/"});
          break;  // what follows in the damaged file is not read
        }
        if (!*more) break;
      }
      if (!group.empty() && group.front().key != r.key) {
        // The first record of the next key has already been taken from the merge, so it is kept
        // for the next round.
        pending = r;
        break;
      }
      group.push_back(r);
    }
    // With the index used up, the loop below drains all references that are left.
    const bool last = group.empty();
    const LookupKey groupKey = last ? LookupKey{} : group.front().key;
    // References before this key: no index names them.
    while (reference && (last || keyOf(*reference) < groupKey)) {
      const LookupKey k = keyOf(*reference);
      missing(k, "kein index nennt ihn");
      ++referenced;
      // Skips further references to the same chunk, which may differ in length, so that referenced
      // counts distinct chunks.
      do {
        auto n = nextReference();
        if (!n) return Fail(n.error());
        reference = *n;
      } while (reference && keyOf(*reference) == k);
    }
    if (last) break;
    // The first record whose pack is there. It points into group and is compared by address below,
    // so group must not change until the round ends.
    const indexMerge::record* serving = nullptr;
    for (const auto& r : group) {
      if (packs_[r.pack].present) {
        serving = &r;
        break;
      }
    }
    bool isReferenced = false;
    while (reference && keyOf(*reference) == groupKey) {
      isReferenced = true;
      // One chunk may come with several lengths, each judged on its own: if the index says 4096, a
      // reference with 4000 gets a problem while one with 4096 does not.
      const uint64_t length = loadBig32(reference->data() + 32);
      if (!serving) {
        missing(groupKey, "seine pack-datei fehlt");
      } else if (length != serving->plainLength) {
        lengthProblems_.try_emplace(
            {groupKey, length},
            ChunkProblem{ProblemChunkLength, fmt::format("der index gibt ihm {} byte, das backup {}",
                                                         serving->plainLength, length)});
      }
      auto n = nextReference();
      if (!n) return Fail(n.error());
      reference = *n;
    }
    if (isReferenced) {
      ++referenced;
    } else {
      // A key counts once here however many packs hold it, with the stored length of its first
      // record.
      ++unreferencedBlocks;
      unreferencedBytes += group.front().storedLength;
    }
    for (const auto& r : group) {
      // A missing pack has no table to compare with and has been reported above.
      if (!packs_[r.pack].present) continue;
      // Without AllPacks, a pack that holds no referenced chunk gets no record here and so isn't
      // opened later.
      if (!options_.AllPacks && !isReferenced) continue;
      // At most one record per chunk is marked. If the chunk lies in packs 0, 2 and 5 and pack 0
      // is missing, the record of pack 2 serves; that of pack 5 is compared as well but unmarked.
      if (auto st = toCompare_->Add(packTableRecord(r, isReferenced && &r == serving)); !st) return st;
    }
  }
  // The references are used up, so their sorter gives back what it holds before the next one
  // finishes.
  references_.reset();
  return toCompare_->Finish();
}

// Reads the pack once, front to back: its table from its end first (kept to be hashed last), then its
// blocks in windows, each block opened and hashed against its key. The pack's hash covers every byte in
// order.
Status ChunkStoreCheck::Impl::readPack(const Context& ctx, const packInfo& pack,
                                       std::vector<PackEntry>& table, uint8_t& flags, packOutcome& out,
                                       ByteBuffer& window,
                                       std::vector<std::optional<std::string>>& blockProblems) {
  const std::string key = PackKey(pack.id);
  const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(pack.size, 0));
  // Files the finding and returns an error that just tells checkPack to stop with this pack.
  // Cancellation must not go through here, or a stopped run would be reported as damage.
  auto damaged = [&](const std::string& why) -> Status {
    out.findings.push_back({FindingPackDamaged, why, key});
    return Fail(Error(why));
  };
  if (size < kPackTailLength || size > kMaxPackSize) return damaged("ihre größe passt zu keiner pack-datei");
  // The whole pack when object storage gave it in one answer; otherwise each range is read from the store.
  std::optional<std::string> whole;
  if (!storage_.IsLocal() && size <= kWholePackBytes) {
    auto got = storage_.Get(ctx, key, static_cast<size_t>(size));
    if (!got) {
      if (isCancellation(got.error())) return Fail(got.error());
      return damaged(got.error().Text());
    }
    whole = std::move(*got);
  }
  // Serves a range from memory or from the store. The memory branch gives fewer bytes, or none,
  // where the object ends early, so callers compare the length they got.
  const auto readRange = [&](uint64_t offset, uint64_t length, ByteBuffer& out) -> Status {
    if (!whole) return storage_.GetRange(ctx, key, static_cast<int64_t>(offset), length, out);
    out.clear();
    if (offset < whole->size()) {
      const auto* from = reinterpret_cast<const std::byte*>(whole->data()) + offset;
      out.assign(from, from + std::min<uint64_t>(length, whole->size() - offset));
    }
    return {};
  };
  ByteBuffer tailBytes;
  if (auto st = readRange(size - kPackTailLength, kPackTailLength, tailBytes); !st) {
    if (isCancellation(st.error())) return st;
    return damaged(st.error().Text());
  }
  auto tail = ParsePackTail(tailBytes, size, keys_, key);
  if (!tail) return damaged(tail.error().Text());
  flags = tail->Flags;
  ByteBuffer end;  // the table and the tail, hashed after the blocks
  // The tail is read a second time along with the table, so that both can be hashed as one piece
  // at the end.
  if (auto st = readRange(tail->TableOffset, size - tail->TableOffset, end); !st) {
    if (isCancellation(st.error())) return st;
    return damaged(st.error().Text());
  }
  if (end.size() != size - tail->TableOffset) return damaged("sie ist kürzer als angegeben");
  auto parsed = ParsePackTable(std::span(end).first(end.size() - kPackTailLength), *tail, keys_, key);
  if (!parsed) return damaged(parsed.error().Text());
  table = std::move(*parsed);
  // One slot per table entry, at the same index; an empty slot means that no problem was found.
  blockProblems.assign(table.size(), std::nullopt);
  const bool keyedPack = (flags & kFlagKeyed) != 0;

  crypto::Sha256Stream hash;
  // Pack offset of the window's first byte. The pieces read so far join without gaps, and all
  // bytes before the window's end have been hashed.
  uint64_t windowStart = 0;
  window.clear();
  for (size_t i = 0; i < table.size(); ++i) {
    if (auto err = ctx.Err()) return Fail(*err);
    const PackEntry& e = table[i];
    // Added in 64 bits, as the sum of two 32-bit values could wrap.
    const uint64_t blockEnd = uint64_t{e.Offset} + e.StoredLength;
    if (blockEnd > windowStart + window.size()) {
      // The rest of the window moves to its front, and the next piece follows it.
      const uint64_t keepFrom = e.Offset - windowStart;
      const size_t kept = window.size() - static_cast<size_t>(keepFrom);
      if (kept > 0) std::memmove(window.data(), window.data() + keepFrom, kept);
      window.resize(kept);
      windowStart = e.Offset;
      const uint64_t readFrom = windowStart + kept;
      // Reads at least to the end of the block, otherwise a full window, but not into the table.
      // If the window ends at 1,048,576 and the block spans 1,000,000 to 1,100,000, then 48,576
      // bytes are kept and reading goes on to 2,048,576, or to the table if that begins earlier. A
      // block longer than kWindow makes the window grow.
      const uint64_t want =
          std::min<uint64_t>(std::max<uint64_t>(blockEnd, windowStart + kWindow), tail->TableOffset);
      ByteBuffer piece;
      if (auto st = readRange(readFrom, want - readFrom, piece); !st) {
        if (isCancellation(st.error())) return st;
        return damaged(st.error().Text());
      }
      if (piece.size() != want - readFrom) return damaged("sie ist kürzer als angegeben");
      // Each piece begins where the last one ended, so kept bytes aren't hashed twice. The last
      // block ends at the table, so all block bytes are covered before the table and tail follow.
      hash.Update(piece);
      bytesRead += static_cast<int64_t>(piece.size());
      if (options_.Observer) options_.Observer->PackBytesRead(static_cast<int64_t>(piece.size()));
      window.insert(window.end(), piece.begin(), piece.end());
    }
    // A view into the window, valid until the next refill moves the bytes.
    const std::span<const std::byte> stored(window.data() + (e.Offset - windowStart), e.StoredLength);
    auto opened = options_.Open(stored);
    if (!opened) {
      blockProblems[i] = opened.error().Text();
      // The loop goes on after a bad block, because the pack's hash needs the remaining bytes and
      // later blocks may be intact.
      continue;
    }
    // Brings both names into one form. An unkeyed pack in a repository with a data key lists plain
    // identifiers, so its entry is put through the key first; otherwise the table's key is taken
    // as it stands.
    const LookupKey tableKey = keyedPack || !keys_.Keyed() ? e.Key : keys_.LookupKeyOf(e.Key);
    if (keys_.LookupKeyOf(opened->Identifier) != tableKey) {
      blockProblems[i] = "sein inhalt passt nicht zu seinem schlüssel in der tabelle";
    } else if (opened->PlainLength != e.PlainLength) {
      blockProblems[i] =
          fmt::format("er ergibt {} byte, die tabelle nennt {}", opened->PlainLength, e.PlainLength);
    }
  }
  hash.Update(end);
  bytesRead += static_cast<int64_t>(end.size());
  if (options_.Observer) options_.Observer->PackBytesRead(static_cast<int64_t>(end.size()));
  // A wrong hash is a finding but not a failure, so the results of the single blocks still count
  // for their chunks.
  if (hash.Final() != pack.id) {
    out.findings.push_back({FindingPackDamaged, "ihr inhalt passt nicht zu ihrem namen", key});
  }
  for (size_t i = 0; i < table.size(); ++i) {
    if (blockProblems[i]) {
      out.findings.push_back(
          {FindingBlockDamaged,
           fmt::format("der block bei {} ist beschädigt: {}", table[i].Offset, *blockProblems[i]), key});
    }
  }
  return {};
}

Status ChunkStoreCheck::Impl::checkPack(const Context& ctx, const job& j, packOutcome& out,
                                        ByteBuffer& window) {
  const packInfo& pack = packs_[j.pack];
  const std::string key = PackKey(pack.id);
  std::vector<PackEntry> table;
  uint8_t flags = 0;
  std::vector<std::optional<std::string>> blockProblems;
  // With ReadData the whole pack is read, hashed and its blocks opened; without it just the table
  // is fetched, and damage inside a block goes unnoticed.
  if (options_.ReadData) {
    auto st = readPack(ctx, pack, table, flags, out, window, blockProblems);
    if (!st) {
      if (isCancellation(st.error())) return st;
      // Without a usable table no block can be located, so all chunks served from this pack count
      // as damaged. The status is still success, because damage is a result of the check and must
      // not stop the other packs.
      for (const auto& r : j.records) damage(out, r, "seine pack-datei ist beschädigt");
      return {};
    }
    ++packsRead;
  } else {
    auto read = ReadPackTable(ctx, storage_, pack.id, pack.size, keys_);
    if (!read) {
      if (isCancellation(read.error())) return Fail(read.error());
      out.findings.push_back({FindingPackDamaged, read.error().Text(), key});
      for (const auto& r : j.records) damage(out, r, "seine pack-datei ist beschädigt");
      return {};
    }
    table = std::move(*read);
  }
  // Records and table, both in the order of the offsets. A pack written before the repository had a data
  // key names its blocks by their identifiers.
  size_t t = 0;
  // Records and table advance together, and t doesn't go back. With table offsets 0, 100, 300 and
  // records at 0 and 300, t moves from 0 to 2 and the block at 100 is passed over.
  for (const auto& r : j.records) {
    while (t < table.size() && table[t].Offset < r.record.offset) ++t;
    const bool found = t < table.size() && table[t].Offset == r.record.offset;
    // The second comparison turns the identifier of an unkeyed pack into the keyed form that the
    // index record carries.
    const bool sameKey = found && (table[t].Key == r.record.key ||
                                   (keys_.Keyed() && keys_.LookupKeyOf(table[t].Key) == r.record.key));
    if (!sameKey || table[t].StoredLength != r.record.storedLength ||
        table[t].PlainLength != r.record.plainLength) {
      out.findings.push_back(
          {FindingIndexRecord,
           fmt::format(
               "ein eintrag des index nennt einen block bei {} mit {} byte, den ihre tabelle nicht so "
               "verzeichnet",
               r.record.offset, r.record.storedLength),
           key});
      damage(out, r, "sein eintrag im index passt nicht zur tabelle seiner pack-datei");
      continue;
    }
    if (options_.ReadData && blockProblems[t])
      damage(out, r, "sein block ist beschädigt: " + *blockProblems[t]);
  }
  return {};
}

// One producer, this thread, cuts the sorted records into jobs per pack; the workers take them
// from a bounded queue and merge their outcomes under the mutex.
Status ChunkStoreCheck::Impl::checkPacks(const Context& ctx) {
  // An extra pass over the records gives the observer its totals before work begins. The Rewind
  // after it is needed, or the pass that makes the jobs would find nothing left.
  if (options_.ReadData && options_.Observer) {
    // The packs to read: those an index in force names and that are there.
    int64_t bytes = 0, count = 0;
    std::vector<bool> seen(packs_.size(), false);
    for (;;) {
      auto r = toCompare_->Next();
      if (!r) return Fail(r.error());
      if (*r == nullptr) break;
      const uint32_t p = loadBig32((*r)->data());
      if (!seen[p]) {
        seen[p] = true;
        bytes += packs_[p].size;
        ++count;
      }
    }
    if (auto st = toCompare_->Rewind(); !st) return st;
    options_.Observer->PacksStarted(bytes, count);
  }
  // A context of its own lets a failing worker stop the others without cancelling the caller's.
  Context local = ctx.WithCancel();
  // Two jobs per thread keep the workers supplied while bounding the records held in memory: 4
  // threads give room for 8 jobs.
  BoundedQueue<job> queue(static_cast<size_t>(2 * std::max(options_.Threads, 1)));
  std::optional<Error> failure;
  auto work = [&] {
    // Each worker reuses its window from pack to pack; readPack clears it first.
    ByteBuffer window;
    while (auto j = queue.Pop(true)) {
      packOutcome out;
      Status st = checkPack(local, *j, out, window);
      // The lock is taken only after the pack was read, so slow storage doesn't hold up the other
      // workers.
      std::lock_guard guard(mutex_);
      if (!st) {
        // The first failure is kept, since later ones may just be cancellations that it caused.
        if (!failure) failure = st.error();
        local.Cancel();
        // Also frees the producer, which might be waiting for room in the queue.
        queue.Cancel();
        continue;
      }
      findings.insert(findings.end(), out.findings.begin(), out.findings.end());
      for (auto& [key, why] : out.damaged) {
        chunkProblems_.try_emplace(key, ChunkProblem{ProblemChunkDamaged, std::move(why)});
      }
      if (options_.Observer && options_.ReadData) options_.Observer->PackChecked();
    }
  };
  std::vector<std::thread> threads;
  const int count = std::max(options_.Threads, 1);
  for (int i = 0; i < count; ++i) threads.emplace_back(work);
  Status produced;
  job current;
  bool any = false;
  // Records come sorted by pack, so a change of the pack number ends a job. For packs 0, 0, 2 the
  // job of pack 0 goes out when the record of pack 2 appears, and the last job is pushed after the
  // loop.
  for (;;) {
    auto r = toCompare_->Next();
    if (!r) {
      produced = Fail(r.error());
      break;
    }
    if (*r == nullptr) break;
    tableRecord t = unpackTableRecord(**r);
    if (any && t.record.pack != current.pack) {
      // A refused push means that a worker has cancelled the queue; its reason is in failure.
      if (!queue.Push(std::move(current))) break;
      current = job{};
    }
    any = true;
    current.pack = t.record.pack;
    current.records.push_back(t);
  }
  if (produced && any) (void)queue.Push(std::move(current));
  // Closing must come before joining, or workers waiting for another job would not end. After the
  // joins, failure can be read without the lock.
  queue.Close();
  for (auto& t : threads) t.join();
  if (!produced) return produced;
  if (failure) return Fail(*failure);
  if (auto err = ctx.Err()) return Fail(*err);
  return {};
}

// The order is fixed: join needs the opened files, and checkPacks needs the pack list and the
// records that join chose.
Status ChunkStoreCheck::Impl::run(const Context& ctx) {
  if (auto st = openIndexFiles(ctx); !st) return st;
  if (auto st = join(ctx); !st) return st;
  if (auto st = checkPacks(ctx); !st) return st;
  // Workers add their findings in whatever order they finish. Sorting by path makes the report
  // repeatable, and the stable sort keeps a pack's own findings in the order they were found.
  std::stable_sort(findings.begin(), findings.end(),
                   [](const ChunkStoreFinding& a, const ChunkStoreFinding& b) { return a.Path < b.Path; });
  return {};
}

// ---- The check's face ---------------------------------------------------------------------------------

ChunkStoreCheck::ChunkStoreCheck(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the unique_ptr needs the complete Impl to delete it.
ChunkStoreCheck::~ChunkStoreCheck() = default;

Result<std::unique_ptr<ChunkStoreCheck>> ChunkStoreCheck::New(const Context& ctx, LocalRepository& repository,
                                                              ChunkStoreCheckOptions options) {
  auto* packs = internal::repositoryInternals::packs(repository);
  if (packs == nullptr) return Fail("das repository hat keine pack-dateien");
  // Refused up front, because readPack calls Open on each block.
  if (options.ReadData && !options.Open)
    return Fail("interner fehler: die prüfung der blöcke braucht ihren öffner");
  auto keys = packs->WritingKeys(ctx);
  if (!keys) return Fail(keys.error());
  return std::unique_ptr<ChunkStoreCheck>(
      new ChunkStoreCheck(std::make_unique<Impl>(repository, std::move(options), *keys)));
}

// Has to come before Run, which finishes the sorter of the references and then drops it.
Status ChunkStoreCheck::Refer(const ChunkID& id, uint64_t plainLength) {
  return impl_->refer(id, plainLength);
}
// Meant for one call per object, as it uses up the collected references.
Status ChunkStoreCheck::Run(const Context& ctx) {
  return impl_->run(ctx);
}
// Sorted by path once Run has succeeded; the reference lasts as long as this object.
const std::vector<ChunkStoreFinding>& ChunkStoreCheck::Findings() const {
  return impl_->findings;
}
// Null means that no problem is known for this chunk at this length, so it tells something only
// after Run.
const ChunkProblem* ChunkStoreCheck::ProblemOf(const ChunkID& id, uint64_t plainLength) const {
  return impl_->problemOf(id, plainLength);
}
// Speaks of referenced chunks alone. It can be false while Findings is not empty, for instance
// when a missing pack held nothing that is referred to.
bool ChunkStoreCheck::AnyProblem() const {
  return !impl_->chunkProblems_.empty() || !impl_->lengthProblems_.empty();
}
int64_t ChunkStoreCheck::ReferencedChunks() const {
  return impl_->referenced;
}
int64_t ChunkStoreCheck::UnreferencedBlocks() const {
  return impl_->unreferencedBlocks;
}
int64_t ChunkStoreCheck::UnreferencedBytes() const {
  return impl_->unreferencedBytes;
}
// Stays zero without ReadData, and leaves out packs whose reading broke off.
int64_t ChunkStoreCheck::PacksRead() const {
  return impl_->packsRead.load();
}
// Counts the bytes that went into pack hashes, including those of packs given up halfway; the tail
// read ahead of the table isn't counted twice.
int64_t ChunkStoreCheck::BytesRead() const {
  return impl_->bytesRead.load();
}

}  // namespace holdrim::repository
