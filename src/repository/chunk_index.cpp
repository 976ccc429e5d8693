// Writing index files in one pass, reading them in place, and the set of the files in force.
#include "repository/chunk_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "repository/errors.h"
#include "repository/internal/binary.h"

namespace holdrim::repository {

const Error ErrIndexCorrupted("die indexdatei ist beschädigt");

using internal::loadLittle;
using internal::storeLittle;

namespace {

// Held as four chars without a terminating zero, so sizeof gives the 4 bytes that go into both
// header and footer.
constexpr char kIndexMagic[4] = {'H', 'R', 'I', 'X'};
constexpr std::string_view kIndexPrefix = "chunkindex/";
// Records masked and written at once by the writer, and read at once by ForEach.
constexpr size_t kRecordBatch = 4096;

// `a` points at a raw record in a file buffer. Its first 32 bytes are never masked, so records can
// be compared without decoding them. memcmp compares as unsigned bytes, the order in which the
// records are sorted.
int compareKeys(const std::byte* a, const LookupKey& b) {
  return std::memcmp(a, b.data(), kLookupKeyLength);
}

// Rounds up without adding to `records`: 256 records at interval 256 give 1 sample, 257 give 2.
// Zero needs its own case because records - 1 would wrap. The interval must not be zero.
uint64_t sampleCount(uint64_t records, uint32_t interval) {
  return records == 0 ? 0 : (records - 1) / interval + 1;
}

std::span<const std::byte> asBytes(const crypto::Digest& d) {
  return std::as_bytes(std::span(d));
}

}  // namespace

std::string IndexKey(const IndexID& id) {
  return fmt::format("{}{}", kIndexPrefix, crypto::Hex(id));
}

std::optional<IndexID> IndexIDOfKey(std::string_view key) {
  if (!key.starts_with(kIndexPrefix)) return std::nullopt;
  const std::string_view hex = key.substr(kIndexPrefix.size());
  // The digest check comes before the loop, which reads two digits per id byte without testing the
  // length. Refusing upper case also means that IndexKey turns the returned id back into the same
  // key.
  if (!crypto::IsLowerHexDigest(hex)) return std::nullopt;
  IndexID id{};
  // Correct just for 0-9 and a-f, which the check above ensures. "3f" becomes 3 << 4 | 15 = 63.
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i < id.size(); ++i) {
    id[i] = static_cast<unsigned char>(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
  }
  return id;
}

// ---- Filter ---------------------------------------------------------------------------------------
// The key's bytes 0–7 (little-endian) choose a block of 512 bits, bytes 8–15 the bits in it, nine bits per
// probe: one cache line per test, which matters when a lookup tests the filter of every index file.

bool FilterMayContain(std::span<const std::byte> filter, const LookupKey& key) {
  // Also keeps the modulo below from dividing by zero blocks. A filter that has not been loaded
  // yet thus excludes nothing.
  if (filter.empty()) return true;
  const auto* k = reinterpret_cast<const std::byte*>(key.data());
  const uint64_t blocks = filter.size() / kFilterBlockBytes;
  const std::byte* block = filter.data() + (loadLittle<uint64_t>(k) % blocks) * kFilterBlockBytes;
  const uint64_t bits = loadLittle<uint64_t>(k + 8);
  for (size_t t = 0; t < kFilterProbes; ++t) {
    // Probe t takes bits 9t to 9t + 8, so seven probes use 63 of the 64 bits. A value of 300 means
    // byte 37 of the block, bit 4. One clear bit proves that the key was not added.
    const unsigned bit = static_cast<unsigned>(bits >> (9 * t)) & 511;
    if ((static_cast<unsigned>(block[bit / 8]) & (1u << (bit % 8))) == 0) return false;
  }
  return true;
}

// Must pick block and bits exactly as FilterMayContain does. If the two differed, or both changed
// without a new file version, keys present in existing files would be reported as absent.
void FilterAdd(std::span<std::byte> filter, const LookupKey& key) {
  if (filter.empty()) return;
  const auto* k = reinterpret_cast<const std::byte*>(key.data());
  const uint64_t blocks = filter.size() / kFilterBlockBytes;
  std::byte* block = filter.data() + (loadLittle<uint64_t>(k) % blocks) * kFilterBlockBytes;
  const uint64_t bits = loadLittle<uint64_t>(k + 8);
  for (size_t t = 0; t < kFilterProbes; ++t) {
    const unsigned bit = static_cast<unsigned>(bits >> (9 * t)) & 511;
    block[bit / 8] |= static_cast<std::byte>(1u << (bit % 8));
  }
}

size_t FilterBytesFor(uint64_t records) {
  if (records == 0) return 0;
  // Bits round up to bytes, then bytes to whole blocks: 1000 records need 10000 bits, 1250 bytes,
  // 20 blocks, 1280 bytes. A single record still takes a full block of 64 bytes.
  const uint64_t bytes = (records * kFilterBitsPerRecord + 7) / 8;
  return static_cast<size_t>((bytes + kFilterBlockBytes - 1) / kFilterBlockBytes * kFilterBlockBytes);
}

// ---- Writing --------------------------------------------------------------------------------------

Result<std::unique_ptr<IndexWriter>> IndexWriter::New(const Context& ctx, const StoragePtr& storage,
                                                      ChunkKeys keys, std::vector<IndexID> supersedes,
                                                      std::vector<PackID> packs, uint64_t expectedRecords,
                                                      PutOptions options) {
  // The footer stores both counts as 32-bit numbers.
  if (supersedes.size() > UINT32_MAX || packs.size() > UINT32_MAX) {
    return Fail("eine indexdatei nennt höchstens 2^32 − 1 pack- und indexdateien");
  }
  std::unique_ptr<IndexWriter> w(new IndexWriter());
  w->storage_ = storage;
  w->keys_ = std::move(keys);
  // A keyed file gets a fresh random iv. Without a key the iv stays all zero, which open demands
  // of an unmasked file.
  if (w->keys_.Keyed()) {
    if (auto st = crypto::RandomBytes(std::as_writable_bytes(std::span(w->iv_))); !st)
      return Fail(st.error());
  }
  // The final name is the hash of the content and so is not known yet. Storage gets the prefix
  // here and the full key at Commit.
  auto writer = storage->Create(ctx, kIndexPrefix, options);
  if (!writer) return Fail(writer.error());
  w->writer_ = std::move(*writer);
  w->packCount_ = packs.size();
  w->supersedeCount_ = static_cast<uint32_t>(supersedes.size());
  // The size is fixed before the first record, because keys enter the filter as they arrive and
  // cannot be redistributed over more blocks later.
  w->filter_.assign(FilterBytesFor(expectedRecords), std::byte{0});
  w->pending_.reserve(kRecordBatch * kIndexRecordLength);

  // Bytes 6 and 7 keep their zero from the initialisation; open rejects a header where they are
  // set.
  std::byte header[kIndexHeaderLength] = {};
  std::memcpy(header, kIndexMagic, sizeof kIndexMagic);
  header[4] = static_cast<std::byte>(kIndexVersion);
  header[5] = static_cast<std::byte>(w->keys_.Keyed() ? kFlagKeyed : 0);
  std::memcpy(header + 8, w->iv_.data(), w->iv_.size());
  // After the first failed write the remaining ones are skipped. Returning the error destroys `w`,
  // whose destructor aborts the storage writer.
  Status st = w->write(header);
  for (const auto& id : supersedes) {
    if (st) st = w->write(asBytes(id));
  }
  for (const auto& id : packs) {
    if (st) st = w->write(asBytes(id));
  }
  if (!st) return Fail(st.error());
  return w;
}

IndexWriter::~IndexWriter() {
  // Also runs after a successful Finish, so ObjectWriter::Abort is called on a writer already
  // committed or aborted and must tolerate that.
  Abort();
}

// All parts of the file pass through here in file order, so hash_ covers exactly the bytes written
// and can name the file. Bytes sent to writer_ directly would make the name wrong. A failed write
// sets done_, after which Add and Finish refuse.
Status IndexWriter::write(std::span<const std::byte> bytes) {
  hash_.Update(bytes);
  if (auto st = writer_->Write(bytes); !st) {
    done_ = true;
    return Fail(Wrap(st.error(), "die indexdatei konnte nicht geschrieben werden: %w"));
  }
  return {};
}

// The checks precede any change of state, so a refused record leaves the writer as it was and the
// next valid one can still be added.
Status IndexWriter::Add(const IndexRecord& record) {
  if (done_) return Fail("die indexdatei ist bereits abgeschlossen");
  if (record.Pack >= packCount_) {
    return Fail(
        fmt::format("der eintrag nennt pack {}, die indexdatei kennt {} packs", record.Pack, packCount_));
  }
  // Equal keys are refused as well as descending ones. The samples and the binary search in Find
  // rely on strictly ascending keys.
  if (last_ && !(*last_ < record.Key)) {
    return Fail("die einträge einer indexdatei müssen nach ihrem schlüssel aufsteigend kommen");
  }
  last_ = record.Key;
  // Tested before records_ is incremented, so the keys of records 0, 256, 512 and so on are taken.
  if (records_ % kIndexSampleInterval == 0) samples_.push_back(record.Key);
  FilterAdd(filter_, record.Key);
  const size_t at = pending_.size();
  pending_.resize(at + kIndexRecordLength);
  std::byte* r = pending_.data() + at;
  std::memcpy(r, record.Key.data(), kLookupKeyLength);
  storeLittle<uint32_t>(r + 32, record.Pack);
  storeLittle<uint32_t>(r + 36, record.Offset);
  storeLittle<uint32_t>(r + 40, record.StoredLength);
  storeLittle<uint32_t>(r + 44, record.PlainLength);
  ++records_;
  // A full batch is 4096 × 48 = 196608 bytes, exactly what New reserved, so pending_ does not
  // reallocate while records are added.
  if (pending_.size() >= kRecordBatch * kIndexRecordLength) return flushRecords();
  return {};
}

// Masks the pending records in place and writes them. The mask depends on the record's number in
// the file, not on the batch, which lets Find unmask a single record and readers choose other
// batch sizes; pendingFirst_ must therefore advance by exactly n. Finish may call this with
// nothing pending.
Status IndexWriter::flushRecords() {
  const size_t n = pending_.size() / kIndexRecordLength;
  keys_.MaskLocations(iv_, pendingFirst_, pending_, n, kIndexRecordLength, kLookupKeyLength);
  auto st = write(pending_);
  pendingFirst_ += n;
  pending_.clear();
  return st;
}

// Writes what follows the records in the order that open and LoadSearch compute their offsets
// from. The leftover records must go out before the samples. Whatever the result, the writer is
// finished afterwards and a second call fails.
Result<FinishedIndex> IndexWriter::Finish(const Context& ctx) {
  if (done_) return Fail("die indexdatei ist bereits abgeschlossen");
  Status st = flushRecords();
  for (const auto& sample : samples_) {
    if (st) st = write(asBytes(sample));
  }
  if (st) st = write(filter_);
  std::byte footer[kIndexFooterLength] = {};
  storeLittle<uint32_t>(footer, supersedeCount_);
  storeLittle<uint32_t>(footer + 4, static_cast<uint32_t>(packCount_));
  storeLittle<uint64_t>(footer + 8, records_);
  storeLittle<uint32_t>(footer + 16, static_cast<uint32_t>(filter_.size()));
  // Stored in the file so that a reader works with the interval this file was written with,
  // whatever the constant is by then.
  storeLittle<uint32_t>(footer + 20, kIndexSampleInterval);
  std::memcpy(footer + 24, kIndexMagic, sizeof kIndexMagic);
  if (st) st = write(footer);
  done_ = true;
  if (!st) {
    writer_->Abort();
    return Fail(st.error());
  }
  // The hash is taken after the footer, the last write, since the id covers the whole file.
  FinishedIndex index{hash_.Final(), writer_->Size(), records_};
  const std::string key = IndexKey(index.ID);
  // Named by its hash: an index of that name holds these very bytes (and may be protected).
  if (storage_->LooksBeforeStoringNamedContent(ctx)) {
    // A failed Stat or a different size is not an error here; both lead on to the commit.
    if (auto existing = storage_->Stat(ctx, key); existing && existing->Size == index.Size) {
      writer_->Abort();
      return index;
    }
  }
  if (auto committed = writer_->Commit(ctx, key); !committed) {
    writer_->Abort();
    return Fail(Wrap(committed.error(), "die indexdatei konnte nicht abgelegt werden: %w"));
  }
  return index;
}

void IndexWriter::Abort() {
  done_ = true;
  // writer_ is still null when New gives up before storage has created the object.
  if (writer_) writer_->Abort();
}

Result<FinishedIndex> WriteIndex(const Context& ctx, const StoragePtr& storage, const ChunkKeys& keys,
                                 std::vector<IndexID> supersedes, const std::vector<FinishedPack>& packs,
                                 PutOptions options) {
  std::vector<IndexRecord> records;
  std::vector<PackID> ids;
  // The position p becomes the pack number in the records, so ids must receive one entry per pack
  // in this same loop, even for a pack without entries.
  for (size_t p = 0; p < packs.size(); ++p) {
    // An index names its chunks in one form: keys of the other form could never be found through it.
    if (packs[p].Keyed != keys.Keyed()) {
      return Fail(fmt::format("die pack-datei {} benennt ihre chunks {}", PackKey(packs[p].ID),
                              packs[p].Keyed ? "mit dem datenschlüssel, die indexdatei ohne ihn"
                                             : "ohne datenschlüssel, die indexdatei mit ihm"));
    }
    ids.push_back(packs[p].ID);
    for (const auto& e : packs[p].Entries) {
      records.push_back(
          IndexRecord{e.Key, static_cast<uint32_t>(p), e.Offset, e.StoredLength, e.PlainLength});
    }
  }
  // Stable, so that of a chunk stored twice the first place stays.
  std::stable_sort(records.begin(), records.end(),
                   [](const IndexRecord& a, const IndexRecord& b) { return a.Key < b.Key; });
  // Keeps the first of each run of equal keys: a chunk in packs 2 and 5 stays with pack 2. Without
  // this step Add would refuse the second record.
  records.erase(std::unique(records.begin(), records.end(),
                            [](const IndexRecord& a, const IndexRecord& b) { return a.Key == b.Key; }),
                records.end());
  // Created after duplicates are gone, so records.size() is the exact count and the filter gets
  // its intended density.
  auto writer = IndexWriter::New(ctx, storage, keys, std::move(supersedes), std::move(ids), records.size(),
                                 std::move(options));
  if (!writer) return Fail(writer.error());
  for (const auto& r : records) {
    // Leaving early destroys the writer, which aborts the unfinished file.
    if (auto st = (*writer)->Add(r); !st) return Fail(st.error());
  }
  return (*writer)->Finish(ctx);
}

// ---- Reading one file -----------------------------------------------------------------------------

Error IndexFile::corrupt(std::string_view reason) const {
  // Wrapping ErrIndexCorrupted lets callers recognise damage with Is, whatever the reason, while
  // the text names the file.
  return Wrap(ErrIndexCorrupted, "%w: {}: {}", key_, reason);
}

uint64_t IndexFile::recordsOffset() const {
  // With 2 superseded files and 3 packs the records start at 24 + 32 × 5 = 184. Valid once open
  // has filled both lists.
  return kIndexHeaderLength + 32 * (supersedes_.size() + packs_.size());
}

Result<std::unique_ptr<IndexFile>> IndexFile::Open(const Context& ctx, StoragePtr storage, std::string key,
                                                   std::optional<int64_t> size, ChunkKeys keys) {
  return open(ctx, std::move(storage), std::move(key), size, std::move(keys), false);
}

Result<std::unique_ptr<IndexFile>> IndexFile::OpenHead(const Context& ctx, StoragePtr storage,
                                                       std::string key, std::optional<int64_t> size) {
  return open(ctx, std::move(storage), std::move(key), size, ChunkKeys(), true);
}

Status IndexFile::needKeys() const {
  // A file without the keyed flag passes whether or not keys are at hand.
  if (Keyed() && !keys_.Keyed()) {
    return Fail(Wrap(ErrDataKeyUnavailable, "%w: die indexdatei {} ist mit ihm maskiert", key_));
  }
  return {};
}

// Reads the footer first: it can be found from the size alone and holds the counts that give the
// length of the head. The counts are checked against the size before the head is read or anything
// is allocated from them. Samples and filter are left to LoadSearch.
Result<std::unique_ptr<IndexFile>> IndexFile::open(const Context& ctx, StoragePtr storage, std::string key,
                                                   std::optional<int64_t> size, ChunkKeys keys,
                                                   bool headOnly) {
  std::unique_ptr<IndexFile> f(new IndexFile());
  f->storage_ = std::move(storage);
  f->keys_ = std::move(keys);
  f->key_ = std::move(key);
  if (!size) {
    auto info = f->storage_->Stat(ctx, f->key_);
    if (!info) return Fail(info.error());
    size = info->Size;
  }
  // A negative size counts as 0 and fails the next check, which asks for at least 24 + 28 = 52
  // bytes and so keeps the footer offset from wrapping.
  const uint64_t total = static_cast<uint64_t>(std::max<int64_t>(*size, 0));
  if (total < kIndexHeaderLength + kIndexFooterLength) return Fail(f->corrupt("sie ist zu kurz"));
  ByteBuffer footer;
  if (auto st = f->storage_->GetRange(ctx, f->key_, static_cast<int64_t>(total - kIndexFooterLength),
                                      kIndexFooterLength, footer);
      !st) {
    return Fail(st.error());
  }
  // A ranged read that succeeds may still deliver fewer bytes, so the length is checked before
  // fields are read from the buffer.
  if (footer.size() != kIndexFooterLength) return Fail(f->corrupt("sie ist kürzer als angegeben"));
  if (!internal::bytesEqual(footer.data() + 24, kIndexMagic, sizeof kIndexMagic)) {
    return Fail(f->corrupt("ihr abschluss trägt nicht die kennung \"HRIX\""));
  }
  // The 32-bit counts are widened to 64 bits so that the sums and products below do not wrap.
  const uint64_t s = loadLittle<uint32_t>(footer.data());
  const uint64_t p = loadLittle<uint32_t>(footer.data() + 4);
  const uint64_t r = loadLittle<uint64_t>(footer.data() + 8);
  const uint64_t filterBytes = loadLittle<uint32_t>(footer.data() + 16);
  const uint32_t k = loadLittle<uint32_t>(footer.data() + 20);
  // Zero would divide by zero in sampleCount. The upper limit caps what one Find reads at 65536 ×
  // 48 bytes, 3 MiB.
  if (k == 0 || k > kIndexMaxSampleInterval) {
    return Fail(f->corrupt(fmt::format("ihr abstand der stichproben {} ist ungültig", k)));
  }
  if (filterBytes % kFilterBlockBytes != 0) {
    return Fail(f->corrupt(
        fmt::format("ihr filter von {} byte ist kein vielfaches von {}", filterBytes, kFilterBlockBytes)));
  }
  // Every count is bounded by the size before anything is multiplied with it.
  if (r > total / kIndexRecordLength) return Fail(f->corrupt("ihre einträge passen nicht in die datei"));
  // With 1 pack, 300 records, k = 256 and a filter of 384 bytes: 24 + 32 + 14400 + 64 + 384 + 28 =
  // 14932. Demanding equality rules out gaps and trailing bytes, and bounds the head and the two
  // id lists by the file size.
  const uint64_t expected = kIndexHeaderLength + 32 * (s + p) + kIndexRecordLength * r +
                            32 * sampleCount(r, k) + filterBytes + kIndexFooterLength;
  if (expected != total) {
    return Fail(f->corrupt(fmt::format("ihre teile ergeben {} byte, die datei hat {}", expected, total)));
  }
  ByteBuffer head;
  const uint64_t headLength = kIndexHeaderLength + 32 * (s + p);
  if (auto st = f->storage_->GetRange(ctx, f->key_, 0, headLength, head); !st) return Fail(st.error());
  if (head.size() != headLength) return Fail(f->corrupt("sie ist kürzer als angegeben"));
  if (!internal::bytesEqual(head.data(), kIndexMagic, sizeof kIndexMagic)) {
    return Fail(f->corrupt("ihr kopf trägt nicht die kennung \"HRIX\""));
  }
  const auto version = static_cast<uint8_t>(head[4]);
  if (version != kIndexVersion)
    return Fail(f->corrupt(fmt::format("ihre version {} ist unbekannt", version)));
  f->flags_ = static_cast<uint8_t>(head[5]);
  if (loadLittle<uint16_t>(head.data() + 6) != 0) return Fail(f->corrupt("ihr kopf ist ungültig"));
  // An unknown flag could change the meaning of the records, so the file is refused instead of
  // being read without it.
  if ((f->flags_ & ~kFlagKeyed) != 0) {
    return Fail(f->corrupt(fmt::format("sie trägt unbekannte merkmale ({:#04x})", f->flags_)));
  }
  std::memcpy(f->iv_.data(), head.data() + 8, f->iv_.size());
  if (!f->Keyed() && f->iv_ != MaskIV{})
    return Fail(f->corrupt("sie ist nicht maskiert, trägt aber einen startwert"));
  // Comes after the format checks, so a damaged header is reported as damage and not as a missing
  // key.
  if (!headOnly) {
    if (auto st = f->needKeys(); !st) return Fail(st.error());
  }
  // Copies `count` ids out of the head. Both ranges lie within headLength, which was compared with
  // the buffer's size above.
  auto ids = [&](uint64_t from, uint64_t count) {
    std::vector<crypto::Digest> out(count);
    for (uint64_t i = 0; i < count; ++i) std::memcpy(out[i].data(), head.data() + from + 32 * i, 32);
    return out;
  };
  f->supersedes_ = ids(kIndexHeaderLength, s);
  f->packs_ = ids(kIndexHeaderLength + 32 * s, p);
  f->records_ = r;
  f->interval_ = k;
  f->filterBytes_ = filterBytes;  // read by LoadSearch; until then the empty filter lets every key through
  return f;
}

// Samples and filter lie next to each other behind the records, so one read fetches both. The
// members are replaced after all checks, so a failed call leaves them unchanged. It must be
// complete before other threads call Find, which reads them without a lock.
Status IndexFile::LoadSearch(const Context& ctx) {
  if (auto st = needKeys(); !st) return st;
  const uint64_t samples = sampleCount(records_, interval_);
  const uint64_t offset = recordsOffset() + kIndexRecordLength * records_;
  ByteBuffer bytes;
  const uint64_t length = 32 * samples + filterBytes_;
  if (auto st = storage_->GetRange(ctx, key_, static_cast<int64_t>(offset), length, bytes); !st) return st;
  if (bytes.size() != length) return Fail(corrupt("sie ist kürzer als angegeben"));
  std::vector<LookupKey> loaded(samples);
  for (uint64_t i = 0; i < samples; ++i) {
    std::memcpy(loaded[i].data(), bytes.data() + 32 * i, 32);
    // The upper_bound in Find needs sorted samples; equal neighbours would mean a key stored
    // twice.
    if (i > 0 && !(loaded[i - 1] < loaded[i]))
      return Fail(corrupt("ihre stichproben sind nicht aufsteigend"));
  }
  samples_ = std::move(loaded);
  filter_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(32 * samples), bytes.end());
  return {};
}

// `number` is the record's position in the whole file, because the mask depends on it. Unmasking
// happens in a copy, leaving the caller's buffer as read. The pack check lets IndexSet::Lookup
// index Packs() with the result directly.
Result<IndexRecord> IndexFile::decode(const std::byte* record, uint64_t number, ByteBuffer& scratch) const {
  scratch.assign(record, record + kIndexRecordLength);
  if (Keyed()) keys_.MaskLocations(iv_, number, scratch, 1, kIndexRecordLength, kLookupKeyLength);
  IndexRecord out;
  std::memcpy(out.Key.data(), scratch.data(), kLookupKeyLength);
  out.Pack = loadLittle<uint32_t>(scratch.data() + 32);
  out.Offset = loadLittle<uint32_t>(scratch.data() + 36);
  out.StoredLength = loadLittle<uint32_t>(scratch.data() + 40);
  out.PlainLength = loadLittle<uint32_t>(scratch.data() + 44);
  if (out.Pack >= packs_.size()) {
    return Fail(corrupt(fmt::format("eintrag {} nennt pack {} von {}", number, out.Pack, packs_.size())));
  }
  return out;
}

// Costs no read when the filter excludes the key or the key precedes the first record; otherwise
// one ranged read of at most interval_ records, searched by halving.
Result<std::optional<IndexRecord>> IndexFile::Find(const Context& ctx, const LookupKey& key) const {
  if (records_ == 0 || !FilterMayContain(filter_, key)) return std::optional<IndexRecord>();
  // An unloaded filter lets the key through to this point, so a forgotten LoadSearch gives an
  // error instead of a false "not found".
  if (samples_.empty()) return Fail("die suchdaten der indexdatei sind nicht geladen");
  // Finds the first sample greater than the key; the stretch to search starts one sample earlier.
  // With samples 10, 20, 30 the keys 20 and 25 both lead to sample 1, while 5 yields begin() and
  // cannot be in the file, since sample 0 is its smallest key.
  auto after = std::upper_bound(samples_.begin(), samples_.end(), key);
  if (after == samples_.begin()) return std::optional<IndexRecord>();
  const uint64_t sample = static_cast<uint64_t>(after - samples_.begin()) - 1;
  const uint64_t first = sample * interval_;
  // The last stretch may be shorter: of 600 records at interval 256, sample 2 covers records 512
  // to 599, which is 88.
  const uint64_t count = std::min<uint64_t>(interval_, records_ - first);
  ByteBuffer bytes;
  if (auto st =
          storage_->GetRange(ctx, key_, static_cast<int64_t>(recordsOffset() + kIndexRecordLength * first),
                             kIndexRecordLength * count, bytes);
      !st) {
    return Fail(st.error());
  }
  if (bytes.size() != kIndexRecordLength * count) return Fail(corrupt("sie ist kürzer als angegeben"));
  // Keys are stored unmasked and can be compared as read. A mismatch means samples and records
  // disagree, and the search would be looking in the wrong stretch.
  if (compareKeys(bytes.data(), samples_[sample]) != 0) {
    return Fail(corrupt(fmt::format("eintrag {} passt nicht zu seiner stichprobe", first)));
  }
  // The key, if present, lies in [lo, hi). Just the record that matches is decoded, with its
  // file-wide number first + mid.
  uint64_t lo = 0, hi = count;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const int c = compareKeys(bytes.data() + kIndexRecordLength * mid, key);
    if (c == 0) {
      ByteBuffer scratch;
      auto record = decode(bytes.data() + kIndexRecordLength * mid, first + mid, scratch);
      if (!record) return Fail(record.error());
      return std::optional<IndexRecord>(*record);
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::optional<IndexRecord>();
}

// On an error `out` may already hold the records that passed before it, so callers should use it
// after success alone.
Status IndexFile::ReadRecords(const Context& ctx, uint64_t first, uint64_t count,
                              std::vector<IndexRecord>& out) const {
  out.clear();
  if (auto st = needKeys(); !st) return st;
  // Asking for first == records_ is allowed and gives an empty result. Beyond that the subtraction
  // in the next line would wrap.
  if (first > records_) return Fail(corrupt(fmt::format("sie hat keinen eintrag {}", first)));
  count = std::min<uint64_t>(count, records_ - first);
  ByteBuffer bytes;
  for (uint64_t done = 0; done < count;) {
    // Checked before each batch, so a long read can be cancelled between two storage requests.
    if (auto err = ctx.Err()) return Fail(*err);
    const uint64_t at = first + done;
    const uint64_t n = std::min<uint64_t>(kRecordBatch, count - done);
    if (auto st =
            storage_->GetRange(ctx, key_, static_cast<int64_t>(recordsOffset() + kIndexRecordLength * at),
                               kIndexRecordLength * n, bytes);
        !st) {
      return st;
    }
    if (bytes.size() != kIndexRecordLength * n) return Fail(corrupt("sie ist kürzer als angegeben"));
    if (Keyed()) keys_.MaskLocations(iv_, at, bytes, n, kIndexRecordLength, kLookupKeyLength);
    for (uint64_t i = 0; i < n; ++i) {
      const std::byte* r = bytes.data() + kIndexRecordLength * i;
      IndexRecord record;
      std::memcpy(record.Key.data(), r, kLookupKeyLength);
      record.Pack = loadLittle<uint32_t>(r + 32);
      record.Offset = loadLittle<uint32_t>(r + 36);
      record.StoredLength = loadLittle<uint32_t>(r + 40);
      record.PlainLength = loadLittle<uint32_t>(r + 44);
      const uint64_t number = at + i;
      // `out` spans all batches of this call, so the order is checked across them too, but not
      // against records of an earlier call.
      if (!out.empty() && !(out.back().Key < record.Key)) {
        return Fail(corrupt(fmt::format("eintrag {} steht nicht in aufsteigender folge", number)));
      }
      if (record.Pack >= packs_.size()) {
        return Fail(
            corrupt(fmt::format("eintrag {} nennt pack {} von {}", number, record.Pack, packs_.size())));
      }
      // Applies once LoadSearch has run. At interval 256, record 512 must carry the key of
      // samples_[2].
      if (!samples_.empty() && number % interval_ == 0 && samples_[number / interval_] != record.Key) {
        return Fail(corrupt(fmt::format("eintrag {} passt nicht zu seiner stichprobe", number)));
      }
      // A filter lacking this key would make Find deny a record that exists. While no filter is
      // loaded the test passes.
      if (!FilterMayContain(filter_, record.Key)) {
        return Fail(corrupt(fmt::format("ihr filter lässt eintrag {} nicht durch", number)));
      }
      out.push_back(record);
    }
    done += n;
  }
  return {};
}

Status IndexFile::ForEach(const Context& ctx, const std::function<Status(const IndexRecord&)>& each) const {
  std::vector<IndexRecord> batch;
  std::optional<LookupKey> previous;
  for (uint64_t first = 0; first < records_; first += kRecordBatch) {
    if (auto st = ReadRecords(ctx, first, kRecordBatch, batch); !st) return st;
    // ReadRecords starts each call with an empty list, so the step from one batch to the next has
    // to be compared here.
    if (previous && !batch.empty() && !(*previous < batch.front().Key)) {
      return Fail(corrupt(fmt::format("eintrag {} steht nicht in aufsteigender folge", first)));
    }
    for (const IndexRecord& record : batch) {
      if (auto st = each(record); !st) return st;
    }
    if (!batch.empty()) previous = batch.back().Key;
  }
  // For a file without records the loop never reaches ReadRecords and its key check. This makes an
  // empty keyed file opened without keys fail like any other.
  return needKeys();
}

size_t IndexFile::MemoryUsage() const {
  // Counts capacities, the memory reserved, not the elements in use. Ids and keys take 32 bytes
  // each.
  return sizeof(*this) + key_.capacity() +
         32 * (supersedes_.capacity() + packs_.capacity() + samples_.capacity()) + filter_.capacity();
}

// ---- The set of files in force --------------------------------------------------------------------

Result<std::unique_ptr<IndexSet>> IndexSet::Open(const Context& ctx, const StoragePtr& storage,
                                                 ChunkKeys keys) {
  std::unique_ptr<IndexSet> set(new IndexSet());
  set->storage_ = storage;
  set->keys_ = std::move(keys);
  struct listed {
    IndexID id;
    std::string key;
    int64_t size;
  };
  std::vector<listed> all;
  auto listedOK = storage->List(ctx, kIndexPrefix, [&](const ObjectInfo& info) -> Status {
    // Anything else under the prefix is not an index file of this format and is passed over.
    if (auto id = IndexIDOfKey(info.Key)) all.push_back(listed{*id, info.Key, info.Size});
    return {};
  });
  if (!listedOK) return Fail(listedOK.error());

  // Both lists run parallel to `all`. A first pass opens the files and gathers what they
  // supersede; which of them count can be decided only after that.
  std::vector<std::unique_ptr<IndexFile>> opened(all.size());
  std::vector<std::optional<Error>> failed(all.size());
  std::vector<IndexID> superseded;
  for (size_t i = 0; i < all.size(); ++i) {
    auto file = IndexFile::Open(ctx, storage, all[i].key, all[i].size, set->keys_);
    if (!file) {
      // Cancellation says nothing about the file, so it ends the opening at once. Other errors
      // wait until it is known whether the file is superseded.
      if (Is(file.error(), ErrCanceled) || Is(file.error(), ErrDeadlineExceeded)) return Fail(file.error());
      failed[i] = file.error();
      continue;
    }
    // Superseded files contribute too: if C names B and B names A, and all three are present, only
    // C remains in force.
    superseded.insert(superseded.end(), (*file)->Supersedes().begin(), (*file)->Supersedes().end());
    opened[i] = std::move(*file);
  }
  std::sort(superseded.begin(), superseded.end());
  for (size_t i = 0; i < all.size(); ++i) {
    set->present_.push_back(all[i].id);
    // Must precede the look at failed[i], so that an unreadable file already replaced does no
    // harm. It also spares superseded files the reading of samples and filter.
    if (std::binary_search(superseded.begin(), superseded.end(), all[i].id)) continue;
    if (failed[i]) return Fail(*failed[i]);
    if (auto st = opened[i]->LoadSearch(ctx); !st) return Fail(st.error());
    set->files_.push_back(std::move(opened[i]));
  }
  // Add searches and inserts into present_ by halving, which needs this order.
  std::sort(set->present_.begin(), set->present_.end());
  set->order();
  return set;
}

void IndexSet::order() {
  std::stable_sort(files_.begin(), files_.end(),
                   [](const auto& a, const auto& b) { return a->RecordCount() > b->RecordCount(); });
}

// The new file is opened and loaded before the set changes, so a failure leaves the set as it was.
Status IndexSet::Add(const Context& ctx, const FinishedIndex& index) {
  auto file = IndexFile::Open(ctx, storage_, IndexKey(index.ID), index.Size, keys_);
  if (!file) return Fail(file.error());
  if (auto st = (*file)->LoadSearch(ctx); !st) return st;
  const auto& gone = (*file)->Supersedes();
  std::erase_if(files_, [&](const std::unique_ptr<IndexFile>& f) {
    auto id = IndexIDOfKey(f->Key());
    // Dropping a file with the same key keeps one that is added twice from standing in the set
    // twice.
    return f->Key() == (*file)->Key() || (id && std::find(gone.begin(), gone.end(), *id) != gone.end());
  });
  files_.push_back(std::move(*file));
  // Inserts at the sorted position and at most once. Ids of files that just left files_ stay in
  // this list.
  if (!std::binary_search(present_.begin(), present_.end(), index.ID)) {
    present_.insert(std::upper_bound(present_.begin(), present_.end(), index.ID), index.ID);
  }
  order();
  return {};
}

Result<std::optional<ChunkLocation>> IndexSet::Lookup(const Context& ctx, const ChunkID& id) const {
  // Derived when the first keyed file comes up and reused for the rest; a set without keyed files
  // never computes it.
  std::optional<LookupKey> keyed;
  for (const auto& file : files_) {
    const LookupKey* key = &id;
    if (file->Keyed()) {
      if (!keyed) keyed = keys_.LookupKeyOf(id);
      key = &*keyed;
    }
    auto record = file->Find(ctx, *key);
    if (!record) return Fail(record.error());
    if (*record) {
      const IndexRecord& r = **record;
      return std::optional<ChunkLocation>(
          ChunkLocation{file->Packs()[r.Pack], r.Offset, r.StoredLength, r.PlainLength});
    }
  }
  return std::optional<ChunkLocation>();
}

Status IndexSet::ForEach(
    const Context& ctx,
    const std::function<Status(const IndexFile& file, const IndexRecord& record)>& each) const {
  for (const auto& file : files_) {
    // The file is passed along because a record's pack number has meaning only within that file's
    // Packs().
    if (auto st = file->ForEach(ctx, [&](const IndexRecord& r) { return each(*file, r); }); !st) return st;
  }
  return {};
}

size_t IndexSet::MemoryUsage() const {
  size_t total = sizeof(*this) + 32 * present_.capacity() + sizeof(void*) * files_.capacity();
  for (const auto& f : files_) total += f->MemoryUsage();
  return total;
}

}  // namespace holdrim::repository
