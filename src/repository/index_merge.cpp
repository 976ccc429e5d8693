// The merge of the index files in force (internal/index_merge.h).
#include "repository/internal/index_merge.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "repository/internal/binary.h"
#include "repository/internal/pack_store.h"

namespace holdrim::repository::internal {

namespace {

// Records read from a file at a time: 48 KiB per file, so that a merge of a few hundred files (a session
// writes one per 131,072 chunks) holds a few MiB.
constexpr uint64_t kBatch = 1024;

struct packIDHash {
  size_t operator()(const PackID& id) const noexcept {
    size_t h = 0;
    std::memcpy(&h, id.data(), sizeof h);
    return h;
  }
};

}  // namespace

indexMerge::packed indexMerge::pack(const record& r) {
  packed out{};
  auto* p = reinterpret_cast<std::byte*>(out.data());
  std::memcpy(p, r.key.data(), kLookupKeyLength);
  storeLittle<uint32_t>(p + 32, r.pack);
  storeLittle<uint32_t>(p + 36, r.offset);
  storeLittle<uint32_t>(p + 40, r.storedLength);
  storeLittle<uint32_t>(p + 44, r.plainLength);
  return out;
}

indexMerge::record indexMerge::unpack(const packed& in) {
  const auto* p = reinterpret_cast<const std::byte*>(in.data());
  record r;
  std::memcpy(r.key.data(), p, kLookupKeyLength);
  r.pack = loadLittle<uint32_t>(p + 32);
  r.offset = loadLittle<uint32_t>(p + 36);
  r.storedLength = loadLittle<uint32_t>(p + 40);
  r.plainLength = loadLittle<uint32_t>(p + 44);
  return r;
}

// One file read in batches, or the sorted records of the files whose keys had to be converted.
struct indexMerge::source {
  const IndexFile* file = nullptr;  // null: the converted records
  std::vector<uint32_t> packs;      // the file's pack numbers into packs_
  uint64_t next = 0;                // the file's next record not in the batch
  std::vector<IndexRecord> batch;
  size_t position = 0;
  std::optional<LookupKey> previous;
  record current;
};

indexMerge::~indexMerge() = default;

Result<std::unique_ptr<indexMerge>> indexMerge::Open(const Context& ctx, const IndexSet& set,
                                                     const ChunkKeys& keys, const sortOptions& sort) {
  std::vector<const IndexFile*> files;
  for (const auto& f : set.Files()) files.push_back(f.get());
  return Open(ctx, files, keys, sort);
}

Result<std::unique_ptr<indexMerge>> indexMerge::Open(const Context& ctx,
                                                     const std::vector<const IndexFile*>& files,
                                                     const ChunkKeys& keys, const sortOptions& sort) {
  std::unique_ptr<indexMerge> m(new indexMerge());
  std::unordered_map<PackID, uint32_t, packIDHash> numbers;
  std::vector<std::unique_ptr<source>> toConvert;
  for (const IndexFile* file : files) {
    auto s = std::make_unique<source>();
    s->file = file;
    for (const PackID& id : file->Packs()) {
      auto [it, fresh] = numbers.try_emplace(id, static_cast<uint32_t>(m->packs_.size()));
      if (fresh) m->packs_.push_back(id);
      s->packs.push_back(it->second);
    }
    m->records_ += file->RecordCount();
    if (file->Keyed() == keys.Keyed()) {
      m->sources_.push_back(std::move(s));
    } else {
      toConvert.push_back(std::move(s));
    }
  }
  if (!toConvert.empty()) {
    // Written before the repository had a data key: keyed here, which changes their order.
    m->converted_ = std::make_unique<recordSorter<48, 32>>(sort);
    std::vector<IndexRecord> batch;
    for (const auto& s : toConvert) {
      for (uint64_t first = 0; first < s->file->RecordCount(); first += kBatch) {
        if (auto st = s->file->ReadRecords(ctx, first, kBatch, batch); !st) return Fail(st.error());
        for (const IndexRecord& r : batch) {
          const record converted{keys.LookupKeyOf(r.Key), s->packs[r.Pack], r.Offset, r.StoredLength,
                                 r.PlainLength};
          if (auto st = m->converted_->Add(pack(converted)); !st) return Fail(st.error());
        }
      }
    }
    if (auto st = m->converted_->Finish(); !st) return Fail(st.error());
    m->sources_.push_back(std::make_unique<source>());
  }
  if (auto st = m->rewind(ctx); !st) return Fail(st.error());
  return m;
}

Status indexMerge::fill(const Context& ctx, source& s) {
  s.position = 0;
  s.batch.clear();
  if (s.next >= s.file->RecordCount()) return {};
  if (auto st = s.file->ReadRecords(ctx, s.next, kBatch, s.batch); !st) return st;
  s.next += s.batch.size();
  return {};
}

// Moves the source to its next record; false when it has none.
Result<bool> indexMerge::advance(const Context& ctx, source& s) {
  if (s.file == nullptr) {
    auto r = converted_->Next();
    if (!r) return Fail(r.error());
    if (*r == nullptr) return false;
    s.current = unpack(**r);
    return true;
  }
  if (s.position == s.batch.size()) {
    if (auto st = fill(ctx, s); !st) return Fail(st.error());
    if (s.batch.empty()) return false;
  }
  const IndexRecord& r = s.batch[s.position++];
  if (s.previous && !(*s.previous < r.Key)) {
    return Fail(
        Wrap(ErrIndexCorrupted, "%w: {}: ihre einträge stehen nicht in aufsteigender folge", s.file->Key()));
  }
  s.previous = r.Key;
  s.current = record{r.Key, s.packs[r.Pack], r.Offset, r.StoredLength, r.PlainLength};
  return true;
}

Status indexMerge::rewind(const Context& ctx) {
  heap_.clear();
  if (converted_) {
    if (auto st = converted_->Rewind(); !st) return st;
  }
  for (size_t i = 0; i < sources_.size(); ++i) {
    source& s = *sources_[i];
    s.next = 0;
    s.batch.clear();
    s.position = 0;
    s.previous.reset();
    auto has = advance(ctx, s);
    if (!has) return Fail(has.error());
    if (*has) heap_.push_back(i);
  }
  auto greater = [this](size_t a, size_t b) { return sources_[b]->current.key < sources_[a]->current.key; };
  std::make_heap(heap_.begin(), heap_.end(), greater);
  return {};
}

Result<bool> indexMerge::next(const Context& ctx, record& out) {
  if (heap_.empty()) return false;
  auto greater = [this](size_t a, size_t b) { return sources_[b]->current.key < sources_[a]->current.key; };
  std::pop_heap(heap_.begin(), heap_.end(), greater);
  const size_t index = heap_.back();
  heap_.pop_back();
  source& s = *sources_[index];
  out = s.current;
  auto has = advance(ctx, s);
  if (!has) return Fail(has.error());
  if (*has) {
    heap_.push_back(index);
    std::push_heap(heap_.begin(), heap_.end(), greater);
  }
  return true;
}

}  // namespace holdrim::repository::internal
