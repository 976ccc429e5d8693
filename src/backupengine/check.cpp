// The check of a repository: the structure first (manifests, catalog, chunk references, the entry check),
// then with ReadData the content. Objects that share chunks are read in path order, so that the versions of
// one file follow one another and a chunk they share is kept in memory between them instead of being read
// again.
#include "backupengine/check.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include "backupengine/internal/check.h"
#include "backupengine/internal/chunk_buffers.h"
#include "backupengine/reader.h"
#include "common/ordered_pipeline.h"
#include "platform/crypto/hash.h"
#include "repository/entry_check.h"
#include "repository/inspect.h"
#include "repository/lock.h"

namespace holdrim::backupengine {

int64_t CheckResult::DamageCount() const {
  int64_t n = static_cast<int64_t>(StoreDamage.size());
  for (const auto& b : Backups) n += static_cast<int64_t>(b.Damage.size());
  return n;
}

int64_t CheckResult::DamagedBackups() const {
  return std::count_if(Backups.begin(), Backups.end(),
                       [](const CheckedBackup& b) { return !b.Damage.empty(); });
}

namespace {

// Chunks that several object versions share stay in memory up to this many bytes while they wait for
// their next use.
constexpr int64_t kKeptChunkBytes = 64 << 20;

struct chunkUse {
  uint32_t backup = 0;
  uint32_t entry = 0;
  uint32_t position = 0;
};

struct chunkState {
  std::vector<chunkUse> uses;  // in the usable backups
  bool referenced = false;     // by any decodable manifest, usable or not
  bool present = false;
  int64_t size = 0;
  // Set once by the first read.
  std::mutex mutex;
  bool read = false;
  std::string actualDigest;
  std::string problem;  // a failure that affects every use (missing, unreadable, wrong content)
};

const repository::ManifestEntry& entryOf(const checkReport& r, const chunkUse& u) {
  return r.backups[u.backup].stored.Manifest->Entries[u.entry];
}

// ---- the structure ------------------------------------------------------------------------------------

// The entries a restore would refuse, as damage of their objects; objects refused for the same reason
// (a path that occurs many times, say) form one finding.
void checkEntries(backupState& b) {
  const auto& entries = b.stored.Manifest->Entries;
  b.refused.assign(entries.size(), false);
  std::map<std::string, size_t> byText;
  for (const repository::EntryRefusal& r : repository::CheckManifestEntries(*b.stored.Manifest)) {
    b.refused[r.Index] = true;
    std::string text = r.Problem.Text();
    auto [it, fresh] = byText.try_emplace(text, b.damage.size());
    if (fresh) b.damage.push_back({r.Kind, std::move(text), r.ChunkID, {}, -1});
    b.damage[it->second].Objects.push_back(entries[r.Index].Path);
  }
}

}  // namespace

// The backups of the repository (or the one asked for), each with its manifest inspected; a backup whose
// manifest vanished meanwhile is left out.
Status inspectBackups(const Context& ctx, const repository::LocalRepository& repository,
                      const std::vector<std::string>& manifestIDs, const std::string& onlyBackup,
                      checkReport& report) {
  std::vector<std::string> ids = manifestIDs;
  if (!onlyBackup.empty()) ids = {onlyBackup};
  for (const auto& id : ids) {
    if (auto err = ctx.Err()) return Fail(*err);
    backupState b;
    b.id = id;
    b.stored = repository::InspectManifest(repository, id);
    if (!onlyBackup.empty() && !b.stored.Check &&
        Is(b.stored.Check.error(), repository::ErrInvalidBackupID)) {
      return Fail(b.stored.Check.error());
    }
    const bool missing = !b.stored.Check && Is(b.stored.Check.error(), repository::ErrBackupNotFound);
    if (missing && onlyBackup.empty()) continue;  // vanished meanwhile
    const int64_t everyObject = b.stored.Manifest ? b.stored.Manifest->EntryCount() : 0;
    if (!b.stored.Check) {
      if (!missing) b.damage.push_back({"manifest", b.stored.Check.error().Text(), "", {}, everyObject});
    } else if (b.stored.IdentifierMismatch) {
      b.damage.push_back(
          {"manifest_identifier",
           fmt::format("das manifest nennt die kennung {}", Quote(b.stored.Manifest->BackupID)),
           "",
           {},
           everyObject});
    } else {
      b.usable = true;
      checkEntries(b);
    }
    report.backups.push_back(std::move(b));
  }
  return {};
}

// What the lock in the repository tells: a writer at work, or a lock left behind and how it goes (empty
// when the lock is gone meanwhile).
static std::string lockNote(const repository::LocalRepository& repository) {
  using State = repository::LockHolder::State;
  auto holder = repository::InspectLock(repository);
  if (!holder) {
    return "die schreibsperre des repositorys besteht, ist aber nicht zu lesen (" + holder.error().Text() +
           "); läuft kein schreibender vorgang mehr, hebt holdrim unlock --force die sperre auf";
  }
  if (!*holder) return {};  // given back meanwhile
  const repository::LockHolder& h = **holder;
  switch (h.Condition) {
    case State::Live:
      return "die schreibsperre hält " + h.Description() +
             "; ein schreibender vorgang kann gerade laufen, seine sitzung erscheint dann unter den "
             "überresten";
    case State::Stale:
      return "eine verwaiste schreibsperre liegt vor (" + h.Description() + "; " + h.Reason +
             "); der nächste schreibende vorgang übernimmt sie, holdrim unlock entfernt sie";
    case State::OtherHost:
      return "die schreibsperre hält " + h.Description() +
             "; ob er noch läuft, ist von diesem rechner aus nicht zu erkennen; läuft dort nichts mehr, hebt "
             "holdrim unlock --force die sperre auf";
    case State::Unreadable:
      break;
  }
  return "eine schreibsperre liegt vor (" + h.Reason +
         ": ihr halter ist nicht zu erkennen); läuft kein schreibender vorgang mehr, hebt holdrim unlock "
         "--force die sperre auf";
}

// The catalog's entries against the backups' manifests, with the catalog present.
static Status compareWithCatalog(const repository::Catalog& catalog, const std::set<std::string>& committing,
                                 const std::set<std::string>& forgetting, const std::string& onlyBackup,
                                 checkReport& report, catalogLeftovers& left) {
  std::map<std::string, const repository::CatalogEntry*> listed;
  for (const auto& e : catalog.Entries) listed.try_emplace(e.BackupID, &e);
  for (auto& b : report.backups) {
    auto it = listed.find(b.id);
    const bool hasFile = b.stored.Manifest || !Is(b.stored.Check.error(), repository::ErrBackupNotFound);
    if (!hasFile) {
      if (it != listed.end()) {
        b.damage.push_back({"catalog_without_manifest",
                            "der katalog verzeichnet das backup, sein manifest fehlt",
                            "",
                            {},
                            it->second->EntryCount});
      } else {
        return Fail(Wrap(repository::ErrBackupNotFound, "%w (kennung {})", b.id));
      }
      continue;
    }
    if (!b.usable) continue;
    if (it == listed.end()) {
      if (committing.contains(b.id)) {
        left.interrupted.insert(b.id);
      } else if (forgetting.contains(b.id)) {
        left.forgottenLeft.push_back(b.id);
      } else {
        // A commit whose catalog update failed (a full disk) or was cut off: no damage, the next writing
        // command adds it.
        report.result.Notes.push_back(fmt::format(
            "das backup {} ist vollständig, sein katalogeintrag fehlt noch; der nächste schreibende vorgang "
            "(backup, forget, prune) trägt ihn nach",
            b.id));
      }
      continue;
    }
    const auto differences = repository::CatalogEntryDifferences(*it->second, *b.stored.Manifest);
    if (!differences.empty()) {
      std::string keys;
      for (const auto& d : differences) keys += (keys.empty() ? "" : ", ") + d;
      b.damage.push_back(
          {"catalog_mismatch", "der katalogeintrag weicht vom manifest ab (" + keys + ")", "", {}, -1});
    }
  }
  if (onlyBackup.empty()) {
    for (const auto& [id, entry] : listed) {
      const bool known = std::any_of(report.backups.begin(), report.backups.end(),
                                     [&](const backupState& b) { return b.id == id; });
      if (!known) {
        backupState b;
        b.id = id;
        b.stored.Check = Fail(Wrap(repository::ErrBackupNotFound, "%w (kennung {})", id));
        b.damage.push_back({"catalog_without_manifest",
                            "der katalog verzeichnet das backup, sein manifest fehlt",
                            "",
                            {},
                            entry->EntryCount});
        report.backups.push_back(std::move(b));
      }
    }
  }
  return {};
}

// A catalog that is missing, unreadable or foreign: noted, since the next writing access rebuilds it.
static Status noteUnusableCatalog(const repository::StoredCatalog& catalog, checkReport& report) {
  using Condition = repository::StoredCatalog::Condition;
  for (auto& b : report.backups) {
    if (!b.stored.Manifest && Is(b.stored.Check.error(), repository::ErrBackupNotFound)) {
      return Fail(Wrap(repository::ErrBackupNotFound, "%w (kennung {})", b.id));
    }
  }
  if (catalog.State == Condition::Missing) {
    report.result.Notes.push_back(
        "der katalog fehlt; der nächste schreibende zugriff baut ihn aus den manifesten neu auf");
  } else if (catalog.State == Condition::Unreadable) {
    report.result.Notes.push_back("der katalog ist unlesbar (" + catalog.Problem->Text() +
                                  "); der nächste schreibende zugriff baut ihn aus den manifesten neu auf");
  } else {
    report.result.Notes.push_back(
        "der katalog gehört zu einem anderen repository; der nächste schreibende zugriff baut ihn neu auf");
  }
  return {};
}

// The catalog against the manifests.
Status checkCatalog(const repository::LocalRepository& repository,
                    const repository::RepositoryContents& contents, const std::string& onlyBackup,
                    checkReport& report, catalogLeftovers& left) {
  auto catalog = repository::InspectCatalog(repository);
  if (!catalog) return Fail(catalog.error());
  std::set<std::string> committing;  // backups whose session was cut short while committing
  for (const auto& l : contents.Leftovers) {
    if (l.Kind == repository::LeftoverJournal && l.Problem.empty() && l.State == "committing") {
      committing.insert(l.BackupID);
    }
  }
  // Backups a forget that was cut short took out of the catalog: their manifests may still be there.
  std::set<std::string> forgetting;
  for (const auto& l : contents.Leftovers) {
    if (l.Kind == repository::LeftoverForgetJournal) {
      forgetting.insert(l.ForgottenBackupIDs.begin(), l.ForgottenBackupIDs.end());
    }
  }
  if (catalog->State == repository::StoredCatalog::Condition::Present) {
    return compareWithCatalog(catalog->Catalog, committing, forgetting, onlyBackup, report, left);
  }
  return noteUnusableCatalog(*catalog, report);
}

void reportLeftovers(const repository::LocalRepository& repository,
                     const repository::RepositoryContents& contents, const catalogLeftovers& left,
                     const std::string& onlyBackup, checkReport& report) {
  for (const auto& l : contents.Leftovers) {
    if (!onlyBackup.empty() && l.BackupID != onlyBackup) continue;
    CheckLeftover found{l, false, {}};
    if (l.Kind == repository::LeftoverJournal)
      found.InterruptedCommit = left.interrupted.contains(l.BackupID);
    if (l.Kind == repository::LeftoverForgetJournal) found.ManifestsLeft = left.forgottenLeft;
    report.result.Leftovers.push_back(std::move(found));
  }
  if (contents.Locked) {
    if (std::string note = lockNote(repository); !note.empty())
      report.result.Notes.push_back(std::move(note));
  }
}

namespace {

// Every referenced chunk present with its stored length; records where each chunk is used.
void checkChunkReferences(checkReport& report, std::unordered_map<std::string, chunkState>& chunks) {
  findingCollector found;
  for (uint32_t bi = 0; bi < report.backups.size(); ++bi) {
    const backupState& b = report.backups[bi];
    if (!b.stored.Manifest) continue;
    const auto& entries = b.stored.Manifest->Entries;
    for (uint32_t ei = 0; ei < entries.size(); ++ei) {
      for (uint32_t ci = 0; ci < entries[ei].Chunks.size(); ++ci) {
        const repository::ChunkReference& ref = entries[ei].Chunks[ci];
        chunkState& s = chunks[ref.Identifier];
        s.referenced = true;
        // A refused entry is damage already and never read; its chunks count only as referenced.
        if (!b.usable || b.refused[ei]) continue;
        s.uses.push_back({bi, ei, ci});
        if (!s.present) {
          found.add(bi, "chunk_missing",
                    Wrap(repository::ErrChunkNotFound, "%w (kennung {})", ref.Identifier).Text(),
                    ref.Identifier, entries[ei].Path);
        } else if (auto st = repository::CheckStoredLength(ref, s.size); !st) {
          found.add(bi, "chunk_length", st.error().Text(), ref.Identifier, entries[ei].Path);
        }
      }
    }
  }
  found.moveInto(report);
}

Status checkStructure(const Context& ctx, const repository::LocalRepository& repository,
                      const std::string& onlyBackup, checkReport& report,
                      std::unordered_map<std::string, chunkState>& chunks) {
  auto contents = repository::InspectRepository(ctx, repository);
  if (!contents) return Fail(contents.error());
  for (const auto& c : contents->Chunks) {
    chunkState& s = chunks[c.Identifier];
    s.present = true;
    s.size = c.Size;
  }
  if (Status st = inspectBackups(ctx, repository, contents->ManifestIDs, onlyBackup, report); !st) return st;
  catalogLeftovers left;
  if (Status st = checkCatalog(repository, *contents, onlyBackup, report, left); !st) return st;
  checkChunkReferences(report, chunks);

  if (onlyBackup.empty()) {
    for (const auto& c : contents->Chunks) {
      if (!chunks[c.Identifier].referenced) report.result.Unreferenced.push_back(c);
    }
  }
  reportLeftovers(repository, *contents, left, onlyBackup, report);
  for (const auto& [id, s] : chunks) {
    if (!s.uses.empty()) ++report.result.ChunksChecked;
  }
  return {};
}

// ---- the content ------------------------------------------------------------------------------------

// One chunk read, or the failure to read it.
struct chunkRead {
  bool ok = false;
  std::shared_ptr<ChunkBuffers> buffers;
  std::span<const std::byte> plain;
};
using chunkFuture = std::shared_future<std::shared_ptr<const chunkRead>>;

// An object's chunk list; objects with the same list are hashed once.
struct sequence {
  const std::vector<repository::ChunkReference>* chunks = nullptr;
  std::vector<chunkUse> objects;  // position unused
};

struct streamItem {
  uint32_t sequence = 0;
  bool last = false;
  int64_t length = 0;
  chunkFuture result;
};

class contentCheck {
 public:
  contentCheck(const Context& ctx, CheckObserver& observer, repository::LocalRepository& repository,
               checkReport& report, std::unordered_map<std::string, chunkState>& chunks)
      : ctx_(ctx), observer_(observer), repository_(repository), report_(report), chunks_(chunks) {}

  Status Run();

 private:
  int64_t planSequences(std::unordered_map<std::string, int64_t>& remainingUses);
  void streamChunks(std::unordered_map<std::string, int64_t>& remainingUses);
  void collectFindings();
  std::shared_ptr<const chunkRead> readChunk(const std::string& id, chunkState& state,
                                             const ChunkReader& reader);
  void consume(OrderedPipeline<streamItem>& pipeline);

  const Context& ctx_;
  CheckObserver& observer_;
  repository::LocalRepository& repository_;
  checkReport& report_;
  std::unordered_map<std::string, chunkState>& chunks_;
  std::vector<sequence> sequences_;
  ChunkBufferPool pool_;
  std::vector<chunkUse> mismatched_;                          // objects whose content hash does not match
  std::vector<std::pair<chunkUse, int64_t>> sizeMismatched_;  // objects and the bytes their chunks gave
};

std::shared_ptr<const chunkRead> contentCheck::readChunk(const std::string& id, chunkState& state,
                                                         const ChunkReader& reader) {
  auto out = std::make_shared<chunkRead>();
  if (ctx_.Err()) return out;
  std::unique_ptr<ChunkBuffers> taken = pool_.Take();
  ChunkBuffers* raw = taken.release();
  out->buffers = std::shared_ptr<ChunkBuffers>(
      raw, [this](ChunkBuffers* b) { pool_.Give(std::unique_ptr<ChunkBuffers>(b)); });
  std::string problem;
  std::string digest;
  auto st = repository_.ReadStoredChunkInto(ctx_, id, "", out->buffers->stored);
  if (!st) {
    problem = st.error().Text();
  } else {
    digest = crypto::Sha256Hex(out->buffers->stored);
    auto plain = reader.Restore(out->buffers->stored, id, out->buffers->plain);
    if (!plain) {
      problem = plain.error().Text();
    } else {
      out->ok = true;
      out->plain = *plain;
    }
  }
  std::lock_guard lock(state.mutex);
  if (!state.read) {
    state.read = true;
    state.actualDigest = std::move(digest);
    if (state.problem.empty()) state.problem = std::move(problem);
  }
  return out;
}

void contentCheck::consume(OrderedPipeline<streamItem>& pipeline) {
  std::optional<crypto::Sha256Stream> hash;
  hash.emplace();
  bool broken = false;
  int64_t bytes = 0;     // plain bytes of the sequence so far
  int64_t recorded = 0;  // what its chunk list says they are
  while (auto item = pipeline.Next()) {
    const std::shared_ptr<const chunkRead> read = item->result.get();
    if (!read->ok) broken = true;
    if (!broken) {
      hash->Update(read->plain);
      bytes += static_cast<int64_t>(read->plain.size());
      report_.result.BytesRead += static_cast<int64_t>(read->plain.size());
      observer_.ContentRead(static_cast<int64_t>(read->plain.size()));
    }
    recorded += item->length;
    if (!item->last) continue;
    if (!broken && bytes != recorded) {
      // The chunks are sound but make another number of bytes than the objects have: a restore fails them.
      for (const chunkUse& o : sequences_[item->sequence].objects) sizeMismatched_.push_back({o, bytes});
    } else if (!broken) {
      const std::string actual = hash->FinalHex();
      for (const chunkUse& o : sequences_[item->sequence].objects) {
        const auto& expected = entryOf(report_, o).ContentHash;
        if (!expected.empty() && expected != actual) mismatched_.push_back(o);
      }
    }
    observer_.ObjectHashed();
    hash.emplace();
    broken = false;
    bytes = recorded = 0;
  }
}

// Puts the objects of the usable backups into path order across the backups, so that the versions of one
// file follow one another, and groups them by chunk list into sequences_; counts how often each chunk
// occurs in the stream. Returns the plain bytes to hash.
int64_t contentCheck::planSequences(std::unordered_map<std::string, int64_t>& remainingUses) {
  std::vector<chunkUse> objects;
  for (uint32_t bi = 0; bi < report_.backups.size(); ++bi) {
    const backupState& b = report_.backups[bi];
    if (!b.usable) continue;
    const auto& entries = b.stored.Manifest->Entries;
    for (uint32_t ei = 0; ei < entries.size(); ++ei) {
      if (entries[ei].EntryType == repository::EntryTypeFile && !b.refused[ei])
        objects.push_back({bi, ei, 0});
    }
  }
  std::stable_sort(objects.begin(), objects.end(), [&](const chunkUse& a, const chunkUse& b) {
    return entryOf(report_, a).Path < entryOf(report_, b).Path;
  });
  std::unordered_map<std::string, uint32_t> byChunkList;
  int64_t totalBytes = 0;
  static const std::string kEmptyHash = crypto::Sha256Hex(std::span<const std::byte>());
  for (const chunkUse& o : objects) {
    const auto& e = entryOf(report_, o);
    if (e.Chunks.empty()) {
      if (!e.ContentHash.empty() && e.ContentHash != kEmptyHash) mismatched_.push_back(o);
      continue;
    }
    std::string key;
    key.reserve(e.Chunks.size() * 65);
    for (const auto& c : e.Chunks) key += c.Identifier + ",";
    auto [it, fresh] = byChunkList.try_emplace(std::move(key), static_cast<uint32_t>(sequences_.size()));
    if (fresh) {
      sequences_.push_back({&e.Chunks, {}});
      for (const auto& c : e.Chunks) {
        ++remainingUses[c.Identifier];
        totalBytes += c.LogicalLength;
      }
    }
    sequences_[it->second].objects.push_back(o);
  }
  report_.result.ObjectsHashed = static_cast<int64_t>(sequences_.size());
  return totalBytes;
}

// Reads every chunk of the sequences once, in stream order, and hands them to the consumer; a chunk that
// occurs again later stays in memory (up to kKeptChunkBytes) until its last use.
void contentCheck::streamChunks(std::unordered_map<std::string, int64_t>& remainingUses) {
  std::map<std::string, chunkFuture> kept;
  int64_t keptBytes = 0;
  {
    const int workers = std::max(readingThreadCount(), 4);
    OrderedPipeline<streamItem> pipeline(workers, static_cast<size_t>(4 * workers));
    std::thread consumer([&] { consume(pipeline); });
    for (uint32_t si = 0; si < sequences_.size() && !ctx_.Err(); ++si) {
      const auto& list = *sequences_[si].chunks;
      // A chunk is restored in the form of the first backup that reads it (the reader tries the other form).
      const backupState& owner = report_.backups[sequences_[si].objects.front().backup];
      for (size_t ci = 0; ci < list.size(); ++ci) {
        const repository::ChunkReference& ref = list[ci];
        streamItem item{si, ci + 1 == list.size(), ref.LogicalLength, {}};
        int64_t& remaining = remainingUses[ref.Identifier];
        --remaining;
        if (auto k = kept.find(ref.Identifier); k != kept.end()) {
          item.result = k->second;
          if (remaining == 0) {
            kept.erase(k);
            keptBytes -= ref.LogicalLength;
          }
          pipeline.Push(std::move(item));
          continue;
        }
        auto promise = std::make_shared<std::promise<std::shared_ptr<const chunkRead>>>();
        item.result = promise->get_future().share();
        if (remaining > 0 && keptBytes + ref.LogicalLength <= kKeptChunkBytes) {
          kept.emplace(ref.Identifier, item.result);
          keptBytes += ref.LogicalLength;
        }
        chunkState& state = chunks_.at(ref.Identifier);
        const ChunkReader* reader = owner.reader.get();
        const std::string id = ref.Identifier;
        pipeline.Submit([this, promise, item, id, &state, reader]() {
          try {
            promise->set_value(readChunk(id, state, *reader));
          } catch (const std::bad_alloc&) {
            promise->set_value(std::make_shared<chunkRead>());
          }
          return item;
        });
      }
    }
    kept.clear();
    pipeline.Close();
    consumer.join();
  }
}

// Chunk findings, per use: a failure of the chunk itself, or a stored digest the backup recorded that the
// file no longer has; then the objects whose content hash does not match.
void contentCheck::collectFindings() {
  findingCollector found;
  for (auto& [id, s] : chunks_) {
    if (s.uses.empty() || !s.present || !s.read) continue;
    for (const chunkUse& u : s.uses) {
      const auto& e = entryOf(report_, u);
      const repository::ChunkReference& ref = e.Chunks[u.position];
      // As in a restore, the stored digest is checked before the block is opened.
      if (!s.actualDigest.empty() && !ref.StoredDigest.empty() && ref.StoredDigest != s.actualDigest) {
        found.add(u.backup, "chunk_digest", Wrap(repository::ErrChunkCorrupted, "%w (kennung {})", id).Text(),
                  id, e.Path);
      } else if (!s.problem.empty()) {
        found.add(u.backup, "chunk_damaged", s.problem, id, e.Path);
      }
    }
  }
  std::sort(mismatched_.begin(), mismatched_.end(), [](const chunkUse& a, const chunkUse& b) {
    return std::tie(a.backup, a.entry) < std::tie(b.backup, b.entry);
  });
  for (const chunkUse& o : mismatched_) {
    found.add(o.backup, "content_hash", "der inhalt stimmt nicht mit seiner prüfsumme im manifest überein",
              "", entryOf(report_, o).Path);
  }
  std::sort(sizeMismatched_.begin(), sizeMismatched_.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first.backup, a.first.entry) < std::tie(b.first.backup, b.first.entry);
  });
  for (const auto& [o, bytes] : sizeMismatched_) {
    const auto& e = entryOf(report_, o);
    found.add(o.backup, "content_size",
              fmt::format("die chunks ergaben {} byte, das manifest nennt {}", bytes, e.SizeBytes), "",
              e.Path);
  }
  found.moveInto(report_);
}

Status contentCheck::Run() {
  std::unordered_map<std::string, int64_t> remainingUses;  // occurrences in the stream still to come
  const int64_t totalBytes = planSequences(remainingUses);
  observer_.ContentCheckStarted(totalBytes, static_cast<int64_t>(sequences_.size()));
  streamChunks(remainingUses);
  if (auto err = ctx_.Err()) return Fail(*err);
  collectFindings();
  return {};
}

// Stands in for a caller that does not observe.
CheckObserver& noObserver() {
  static CheckObserver none;
  return none;
}

Result<CheckResult> checkRepository(const Context& ctx, const repository::LocalRepositoryPtr& repository,
                                    const std::shared_ptr<const repository::SecretSealer>& secrets,
                                    const CheckOptions& options, CheckObserver& observer) {
  if (!repository) return Fail("es ist kein repository geöffnet");
  if (repository->FormatVersion() >= repository::FormatVersionPacks) {
    return checkPackedRepository(ctx, repository, secrets, options, observer);
  }
  checkReport report;
  std::unordered_map<std::string, chunkState> chunks;
  if (auto st = checkStructure(ctx, *repository, options.BackupID, report, chunks); !st)
    return Fail(st.error());
  if (options.ReadData) {
    for (auto& b : report.backups) {
      if (!b.usable) continue;
      auto reader = NewChunkReader(repository, secrets, *b.stored.Manifest);
      if (!reader) return Fail(Wrap(reader.error(), "das backup {} kann nicht gelesen werden: %w", b.id));
      b.reader = std::move(*reader);
    }
    contentCheck check(ctx, observer, *repository, report, chunks);
    if (auto st = check.Run(); !st) return Fail(st.error());
  }
  CheckResult result = std::move(report.result);
  result.Backups.reserve(report.backups.size());
  for (auto& b : report.backups) result.Backups.push_back({std::move(b.id), std::move(b.damage)});
  return result;
}

}  // namespace

Result<CheckResult> CheckRepository(const Context& ctx, repository::LocalRepositoryPtr repository,
                                    std::shared_ptr<const repository::SecretSealer> secrets,
                                    const CheckOptions& options, CheckObserver* observer) {
  // The package boundary: whatever a damaged repository makes the check throw (an allocation that failed
  // above all) becomes an error value.
  try {
    return checkRepository(ctx, repository, secrets, options, observer ? *observer : noObserver());
  } catch (...) {
    return Fail(errorOfCurrentException());
  }
}

}  // namespace holdrim::backupengine
