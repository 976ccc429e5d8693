// Writing a pack in one pass and reading its table and blocks back.
#include "repository/pack.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "repository/errors.h"
#include "repository/internal/binary.h"

namespace holdrim::repository {

// Streams stored blocks into one pack object and later takes the object apart again from its end.
// The builder passes bytes to the hash and the ObjectWriter as blocks arrive and keeps one entry
// per block in memory; Finish turns these entries into the table and tail, and the finished hash
// becomes the object's name. Reading runs the other way: the tail tells where the table begins and
// whether it is masked, the table gives the place of a block, and the block is then a plain ranged
// read. Finish and ParsePackTable must agree on record layout and masking arguments, or written
// packs can't be read.
const Error ErrPackCorrupted("die pack-datei ist beschädigt");

using internal::loadLittle;
using internal::storeLittle;

namespace {

constexpr char kPackMagic[4] = {'H', 'R', 'P', 'K'};
// The last bytes read in one go when a table is wanted: the tail and about 1,300 records.
constexpr size_t kTableGuess = 64 * 1024;

// The %w keeps ErrPackCorrupted in the chain, so callers can match it whatever the reason text
// says.
Error corrupt(std::string_view name, std::string_view reason) {
  return Wrap(ErrPackCorrupted, "%w: {}: {}", name, reason);
}

// Works in 64 bits: a count of 4,294,967,295 read from a tail gives 206,158,430,160 instead of
// wrapping to a small length that would seem to fit.
uint64_t tableLength(uint64_t count) {
  return count * kPackRecordLength;
}

}  // namespace

// An id that begins with the bytes 0x12 0x34 gives "packs/12/1234…".
std::string PackKey(const PackID& id) {
  const std::string hex = crypto::Hex(id);
  return fmt::format("packs/{}/{}", std::string_view(hex).substr(0, 2), hex);
}

// ---- Building -------------------------------------------------------------------------------------

Result<std::unique_ptr<PackBuilder>> PackBuilder::New(const Context& ctx, const StoragePtr& storage,
                                                      ChunkKeys keys, PutOptions options) {
  // Stays zero for unkeyed packs, because ParsePackTail refuses a nonzero iv without the keyed
  // flag.
  MaskIV iv{};
  if (keys.Keyed()) {
    if (auto st = crypto::RandomBytes(std::as_writable_bytes(std::span(iv))); !st) return Fail(st.error());
  }
  // Just the prefix is known here; the full name needs the hash of the finished pack and is given
  // at Commit.
  auto writer = storage->Create(ctx, "packs/", options);
  if (!writer) return Fail(writer.error());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<PackBuilder>(
      new PackBuilder(storage, std::move(keys), std::move(*writer), iv, std::move(options)));
}

PackBuilder::PackBuilder(StoragePtr storage, ChunkKeys keys, std::unique_ptr<ObjectWriter> writer, MaskIV iv,
                         PutOptions options)
    : storage_(std::move(storage)),
      keys_(std::move(keys)),
      writer_(std::move(writer)),
      iv_(iv),
      options_(std::move(options)) {}

// Runs after a successful Finish too, so the writer has to accept Abort after its Commit or after
// an earlier Abort.
PackBuilder::~PackBuilder() {
  Abort();
}

uint64_t PackBuilder::Size() const {
  return blockBytes_ + tableLength(entries_.size()) + kPackTailLength;
}

// A first block of 100 bytes gives 100 + 48 + 28 = 176, as its table record is counted along with
// it.
uint64_t PackBuilder::SizeWith(size_t storedLength) const {
  return blockBytes_ + storedLength + tableLength(entries_.size() + 1) + kPackTailLength;
}

// Blocks, table and tail all pass through here, which is what makes the hash cover the object
// exactly. The hash advances even if the write fails, so the builder can't go on after an error.
Status PackBuilder::write(std::span<const std::byte> bytes) {
  hash_.Update(bytes);
  return writer_->Write(bytes);
}

Status PackBuilder::Add(const ChunkID& id, ChunkKind kind, uint32_t plainLength,
                        std::span<const std::byte> stored) {
  return AddBlock(keys_.LookupKeyOf(id), kind, plainLength, stored);
}

Status PackBuilder::AddBlock(const LookupKey& key, ChunkKind kind, uint32_t plainLength,
                             std::span<const std::byte> stored) {
  if (done_) return Fail("die pack-datei ist bereits abgeschlossen");
  // ParsePackTable refuses a stored length of zero, so one empty block would make the whole pack
  // unreadable.
  if (stored.empty()) return Fail("ein gespeicherter block ist nie leer");
  // This limit also keeps offsets and stored lengths within 32 bits, so the casts below lose
  // nothing.
  if (SizeWith(stored.size()) > kMaxPackSize) {
    return Fail(fmt::format("mit einem block von {} byte würde die pack-datei größer als {} byte",
                            stored.size(), kMaxPackSize));
  }
  // A failed write leaves the pack unusable: only Abort is left, so nothing half-written is ever named.
  if (auto st = write(stored); !st) {
    done_ = true;
    return Fail(Wrap(st.error(), "der block konnte nicht in die pack-datei geschrieben werden: %w"));
  }
  // The offset is blockBytes_ before it grows: blocks of 100 and 50 bytes get offsets 0 and 100.
  entries_.push_back(PackEntry{key, static_cast<uint32_t>(blockBytes_), static_cast<uint32_t>(stored.size()),
                               plainLength, kind});
  blockBytes_ += stored.size();
  return {};
}

Result<FinishedPack> PackBuilder::Finish(const Context& ctx) {
  if (done_) return Fail("die pack-datei ist bereits abgeschlossen");
  // Set before the first write, so a Finish that fails can't be repeated on a hash and writer that
  // have already moved on.
  done_ = true;
  const size_t n = entries_.size();
  // The vector starts zeroed, which supplies the reserved bytes of the records and of the tail.
  std::vector<std::byte> table(tableLength(n) + kPackTailLength);
  for (size_t i = 0; i < n; ++i) {
    std::byte* r = table.data() + i * kPackRecordLength;
    const PackEntry& e = entries_[i];
    std::memcpy(r, e.Key.data(), kLookupKeyLength);
    storeLittle<uint32_t>(r + 32, e.Offset);
    storeLittle<uint32_t>(r + 36, e.StoredLength);
    storeLittle<uint32_t>(r + 40, e.PlainLength);
    r[44] = static_cast<std::byte>(e.Kind);  // bytes 45..47 stay zero
  }
  // Masking follows once all records are filled in and leaves out the tail, whose iv and count the
  // reader needs first. Unkeyed keys must leave the table as it is, since the reader unmasks only
  // when the flag is set.
  keys_.MaskLocations(iv_, 0, std::span(table).first(tableLength(n)), n, kPackRecordLength, kLookupKeyLength);
  std::byte* tail = table.data() + tableLength(n);
  std::memcpy(tail, iv_.data(), iv_.size());
  storeLittle<uint32_t>(tail + 16, static_cast<uint32_t>(n));
  tail[20] = static_cast<std::byte>(keys_.Keyed() ? kFlagKeyed : 0);
  tail[21] = static_cast<std::byte>(kPackVersion);
  std::memcpy(tail + 24, kPackMagic, sizeof kPackMagic);
  if (auto st = write(table); !st) {
    writer_->Abort();
    return Fail(Wrap(st.error(), "die tabelle der pack-datei konnte nicht geschrieben werden: %w"));
  }
  // The hash is closed only after table and tail went through write, so the id depends on them
  // too.
  FinishedPack pack{hash_.Final(), writer_->Size(), keys_.Keyed(), std::move(entries_)};
  const std::string key = PackKey(pack.ID);
  // The name is the hash of the bytes: a pack of that name (left by an aborted session that stored the same
  // blocks in the same order) holds exactly them, and may be protected against replacement.
  if (storage_->LooksBeforeStoringNamedContent(ctx)) {
    // A failed Stat, be it not-found or another error, or a different size leads on to the normal
    // Commit.
    if (auto existing = storage_->Stat(ctx, key); existing && existing->Size == pack.Size) {
      writer_->Abort();
      return pack;
    }
  }
  if (auto st = writer_->Commit(ctx, key); !st) {
    writer_->Abort();
    return Fail(Wrap(st.error(), "die pack-datei konnte nicht abgelegt werden: %w"));
  }
  return pack;
}

void PackBuilder::Abort() {
  done_ = true;
  if (writer_) writer_->Abort();
}

// ---- Reading --------------------------------------------------------------------------------------

Result<PackTail> ParsePackTail(std::span<const std::byte> tail, uint64_t packSize, const ChunkKeys& keys,
                               std::string_view name) {
  if (tail.size() != kPackTailLength || packSize < kPackTailLength) {
    return Fail(corrupt(name, "sie ist kürzer als ihr abschluss"));
  }
  if (packSize > kMaxPackSize) return Fail(corrupt(name, "sie ist größer als 2^32 − 1 byte"));
  if (!internal::bytesEqual(tail.data() + 24, kPackMagic, sizeof kPackMagic)) {
    return Fail(corrupt(name, "ihr abschluss trägt nicht die kennung \"HRPK\""));
  }
  const auto version = static_cast<uint8_t>(tail[21]);
  if (version != kPackVersion) {
    return Fail(corrupt(name, fmt::format("ihre version {} ist unbekannt", version)));
  }
  PackTail out;
  // The iv, count and flags lie unmasked at fixed places, so they can be read before anything is
  // known about the table.
  std::memcpy(out.IV.data(), tail.data(), out.IV.size());
  out.Count = loadLittle<uint32_t>(tail.data() + 16);
  out.Flags = static_cast<uint8_t>(tail[20]);
  if (loadLittle<uint16_t>(tail.data() + 22) != 0) return Fail(corrupt(name, "ihr abschluss ist ungültig"));
  if ((out.Flags & ~kFlagKeyed) != 0) {
    return Fail(corrupt(name, fmt::format("sie trägt unbekannte merkmale ({:#04x})", out.Flags)));
  }
  if ((out.Flags & kFlagKeyed) == 0 && out.IV != MaskIV{}) {
    return Fail(corrupt(name, "sie ist nicht maskiert, trägt aber einen startwert"));
  }
  // The pack may be intact here and just the key is lacking, hence an error other than
  // ErrPackCorrupted.
  if ((out.Flags & kFlagKeyed) != 0 && !keys.Keyed()) {
    return Fail(Wrap(ErrDataKeyUnavailable, "%w: die pack-datei {} ist mit ihm maskiert", name));
  }
  const uint64_t table = tableLength(out.Count);
  // The subtraction can't wrap, as packSize is at least the tail length by now. With 176 bytes and
  // one entry, 48 fits into 148 and the table begins at 100.
  if (table > packSize - kPackTailLength) {
    return Fail(corrupt(
        name, fmt::format("ihre tabelle von {} einträgen passt nicht in {} byte", out.Count, packSize)));
  }
  out.TableOffset = packSize - kPackTailLength - table;
  return out;
}

Result<std::vector<PackEntry>> ParsePackTable(std::span<const std::byte> table, const PackTail& tail,
                                              const ChunkKeys& keys, std::string_view name) {
  if (table.size() != tableLength(tail.Count)) return Fail(corrupt(name, "ihre tabelle ist unvollständig"));
  // The caller's bytes are read-only and masking works in place, so it runs on a copy.
  std::vector<std::byte> plain(table.begin(), table.end());
  if ((tail.Flags & kFlagKeyed) != 0) {
    keys.MaskLocations(tail.IV, 0, plain, tail.Count, kPackRecordLength, kLookupKeyLength);
  }
  // The size comparison above ties Count to bytes already in hand, so a made-up count can't cause
  // a huge allocation.
  std::vector<PackEntry> entries(tail.Count);
  // End of the blocks seen so far, in 64 bits so that the sum of 32-bit lengths doesn't wrap.
  uint64_t next = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::byte* r = plain.data() + i * kPackRecordLength;
    PackEntry& e = entries[i];
    std::memcpy(e.Key.data(), r, kLookupKeyLength);
    e.Offset = loadLittle<uint32_t>(r + 32);
    e.StoredLength = loadLittle<uint32_t>(r + 36);
    e.PlainLength = loadLittle<uint32_t>(r + 40);
    const auto kind = static_cast<uint8_t>(r[44]);
    if (kind > static_cast<uint8_t>(ChunkKind::Stream) || r[45] != std::byte{0} ||
        loadLittle<uint16_t>(r + 46) != 0) {
      return Fail(corrupt(name, fmt::format("eintrag {} ihrer tabelle ist ungültig", i)));
    }
    e.Kind = static_cast<ChunkKind>(kind);
    if (e.Offset != next || e.StoredLength == 0) {
      return Fail(corrupt(name, fmt::format("block {} liegt nicht lückenlos hinter seinem vorgänger", i)));
    }
    next += e.StoredLength;
  }
  // Together with the gapless offsets this leaves no byte of the pack outside block, table or
  // tail.
  if (next != tail.TableOffset) {
    return Fail(corrupt(
        name, fmt::format("ihre blöcke enden bei {}, ihre tabelle beginnt bei {}", next, tail.TableOffset)));
  }
  return entries;
}

Result<std::vector<PackEntry>> ReadPackTable(const Context& ctx, Storage& storage, const PackID& id,
                                             std::optional<int64_t> size, const ChunkKeys& keys) {
  const std::string key = PackKey(id);
  if (!size) {
    auto info = storage.Stat(ctx, key);
    if (!info) return Fail(info.error());
    size = info->Size;
  }
  // A negative size counts as zero and is refused just below.
  const uint64_t packSize = static_cast<uint64_t>(std::max<int64_t>(*size, 0));
  if (packSize < kPackTailLength) return Fail(corrupt(key, "sie ist kürzer als ihr abschluss"));
  // A pack of 100,000 bytes is read from 34,464 on; one of up to 64 KiB is read whole.
  const uint64_t first = std::min<uint64_t>(packSize, kTableGuess);
  ByteBuffer last;
  if (auto st = storage.GetRange(ctx, key, static_cast<int64_t>(packSize - first), first, last); !st) {
    return Fail(st.error());
  }
  if (last.size() != first) return Fail(corrupt(key, "sie ist kürzer als angegeben"));
  auto tail = ParsePackTail(std::span(last).last(kPackTailLength), packSize, keys, key);
  if (!tail) return Fail(tail.error());
  const uint64_t table = tableLength(tail->Count);
  // Up to 1,364 records fit: 65,472 + 28 = 65,500 bytes of 65,536. The table is found by counting
  // back from the end of the buffer.
  if (table + kPackTailLength <= first) {
    return ParsePackTable(std::span(last).subspan(first - kPackTailLength - table, table), *tail, keys, key);
  }
  ByteBuffer whole;
  // Fetches the whole table anew, including the part already in the first read, so that it lies in
  // one piece.
  if (auto st = storage.GetRange(ctx, key, static_cast<int64_t>(tail->TableOffset), table, whole); !st) {
    return Fail(st.error());
  }
  if (whole.size() != table) return Fail(corrupt(key, "ihre tabelle ist unvollständig"));
  return ParsePackTable(whole, *tail, keys, key);
}

// Compares just the length; whether the bytes are the right ones shows when the caller opens the
// block.
Status ReadPackBlock(const Context& ctx, Storage& storage, const PackID& id, uint32_t offset, uint32_t length,
                     ByteBuffer& out) {
  const std::string key = PackKey(id);
  if (auto st = storage.GetRange(ctx, key, offset, length, out); !st) return st;
  if (out.size() != length) {
    return Fail(corrupt(
        key, fmt::format("der block bei {} mit {} byte reicht über ihr ende hinaus", offset, length)));
  }
  return {};
}

}  // namespace holdrim::repository
