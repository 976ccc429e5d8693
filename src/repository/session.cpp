// Backup sessions: the journal and working directory of an open session, the counters, Commit and Abort. In
// format 1 chunks go into files of their own, in format 2 into the session's packs (pack_store.cpp).
#include <fmt/format.h>
#include <unistd.h>

#include <mutex>

#include "platform/crypto/hash.h"
#include "repository/internal/atomic_file.h"
#include "repository/internal/format.h"
#include "repository/internal/owed_flushes.h"
#include "repository/internal/pack_store.h"
#include "repository/local.h"

namespace holdrim::repository {
namespace {

using logging::A;

// The retention date of a backup completed at `completedAt`. The stored retention seconds are added in
// full (the descriptor's duration form stops at about 292 years); a date beyond the last second of year
// 9999, the latest the repository's timestamps can hold, ends there instead.
TimePoint RetentionEnd(TimePoint completedAt, const Descriptor& descriptor) {
  static const TimePoint kLatest = ParseRFC3339("9999-12-31T23:59:59Z").value();
  const auto period = descriptor.RetentionSeconds > 0
                          ? std::chrono::seconds(descriptor.RetentionSeconds)
                          : std::chrono::duration_cast<std::chrono::seconds>(descriptor.RetentionPeriod());
  const TimePoint until = completedAt + period;
  return until < kLatest ? until : kLatest;
}

// Directory flushes made side by side when a session ends.
constexpr int kDirectoryFlushParallelism = 32;

}  // namespace

class localWriter final : public Writer {
 public:
  localWriter(LocalRepositoryPtr repository, std::string backupID, TimePoint startedAt)
      : repository(std::move(repository)),
        sessionID(backupID),
        backupID(backupID),
        startedAt(startedAt),
        logger(this->repository->logger()->With({A("backup_id", backupID), A("session_id", backupID)})) {}

  ~localWriter() override = default;

  Status Abort(const Context&) override {
    SessionStatistics current;
    {
      std::lock_guard guard(statisticsMutex);
      if (isClosed) return {};
      current = statistics;
    }
    logger->Warn("schreibsession abgebrochen", {A("chunks_written", current.ChunksWritten)});
    if (packs) {
      // The chunks stay, and a later backup that finds them present refers to them without writing them
      // again; so their packs are made durable and indexed now, as a commit would have done.
      if (auto st = packs->Flush(Context::Background()); !st) {
        logger->Warn("die pack-dateien der sitzung konnten nicht vollständig abgelegt werden",
                     {A("error", st.error())});
      }
      finish();
      return {};
    }
    // The chunks stay, and a later backup that finds them present refers to them without writing them
    // again; so their directories are made durable now, as a commit would have made them.
    if (auto failed = flushOwed()) {
      logger->Warn("die verzeichnisse der gespeicherten chunks konnten nicht dauerhaft gesichert werden",
                   {A("error", failed->Cause)});
    }
    finish();
    return {};
  }

  Status Commit(const Context&, Manifest* manifest) override {
    SessionStatistics copy;
    {
      std::lock_guard guard(statisticsMutex);
      if (isClosed) return Fail(ErrSessionClosed);
      copy = statistics;
    }
    if (manifest == nullptr) return Fail("ohne manifest kann kein backup abgeschlossen werden");
    if (packs) {
      if (auto st = preparePackedCommit(*manifest); !st) return st;
    } else if (auto failed = flushOwed()) {
      // The directory entries of every chunk stored in the session reach the disk before the manifest
      // names them.
      return Fail(MakeTypedError(ChunkFlushFailure{failed->Tag, failed->Cause.Text()}, {failed->Cause}));
    }
    if (auto st = writeJournal(journalStateCommitting); !st) return st;

    const Descriptor& descriptor = repository->GetDescriptor();
    manifest->ManifestVersion = packs ? ManifestVersionEntryStream : ManifestVersionEntries;
    manifest->BackupID = backupID;
    manifest->StartedAt = startedAt;
    manifest->CompletedAt = repository->now();
    manifest->Statistics = copy;
    if (manifest->ChainID.empty()) manifest->ChainID = backupID;
    if (manifest->BackupType.empty()) manifest->BackupType = BackupTypeFull;
    if (manifest->ConsistencyLevel.empty()) manifest->ConsistencyLevel = ConsistencyCrashConsistent;
    manifest->SelfContainedRestore = true;
    if (descriptor.Immutable) {
      const TimePoint until = RetentionEnd(manifest->CompletedAt, descriptor);
      if (!manifest->ImmutableUntil || *manifest->ImmutableUntil < until) manifest->ImmutableUntil = until;
    }
    if (auto st = sealManifest(*manifest); !st) return st;
    if (auto st = VerifyManifest(*manifest); !st) {
      return Fail(Wrap(st.error(), "das erzeugte manifest hat die eigene prüfung nicht bestanden: %w"));
    }
    if (packs) {
      // In object storage every object the backup needs keeps a retention until its date before the
      // manifest names them, and a writer whose lock was lost meanwhile commits nothing.
      if (auto lost = repository->lockLost()) {
        return Fail(Wrap(*lost, "das backup wird nicht abgeschlossen: %w"));
      }
      if (auto st = repository->protectBackupObjects(Context::Background(), *manifest); !st) return st;
      // Small: the entries are in the stream.
      if (auto st = repository->putDocument(
              LocalRepository::manifestKey(backupID), encodeManifest(*manifest),
              descriptor.Immutable ? 0400 : 0600, descriptor.Immutable,
              "das manifest konnte nicht gegen löschung geschützt werden; es gilt nur der schutz durch diese "
              "software",
              manifest->ImmutableUntil);
          !st) {
        return Fail(Wrap(st.error(), "das manifest konnte nicht abgelegt werden: %w"));
      }
    } else {
      const std::string path = repository->manifestPath(backupID);
      if (auto st = writeFileAtomically(
              repository->fileSystem(), path, [&](UniqueFd& file) { return writeManifest(file, *manifest); },
              descriptor.Immutable ? 0400 : 0600);
          !st) {
        return Fail(Wrap(st.error(), "das manifest konnte nicht abgelegt werden: %w"));
      }
      if (descriptor.Immutable) protectManifestFile(path);
    }
    if (auto st = repository->appendToCatalog(*manifest); !st) {
      logger->Error("der katalog konnte nicht aktualisiert werden; das backup ist dennoch vollständig",
                    {A("error", st.error())});
    }
    finish();
    logger->Info("backup abgeschlossen",
                 {A("chunks_written", copy.ChunksWritten), A("chunks_deduplicated", copy.ChunksDeduplicated),
                  A("logical_bytes", copy.LogicalBytes), A("stored_bytes", copy.StoredBytes)});
    return {};
  }

  void NoteDeduplicatedChunk(int64_t logicalLength) override {
    std::lock_guard guard(statisticsMutex);
    if (isClosed) return;
    statistics.LogicalBytes += logicalLength;
    statistics.DeduplicatedBytes += logicalLength;
    statistics.ChunksDeduplicated += 1;
  }

  SessionStatistics Statistics() const override {
    std::lock_guard guard(statisticsMutex);
    return statistics;
  }

  // Stores the plain bytes untransformed under their SHA-256 and counts them like a transformed chunk.
  Result<WrittenChunk> WriteChunk(const Context& ctx, std::span<const std::byte> plain) override {
    const std::string id = crypto::Sha256Hex(plain);
    const auto length = static_cast<int64_t>(plain.size());
    auto stored = WriteTransformedChunk(ctx, id, plain, length, {});
    if (!stored) return Fail(stored.error());
    WrittenChunk out;
    out.Reference = ChunkReference{id, 0, length, length, stored->StoredDigest};
    out.NewlyWritten = stored->NewlyWritten;
    return out;
  }

  Result<StoredChunk> WriteTransformedChunk(const Context& ctx, std::string_view chunkID,
                                            std::span<const std::byte> transformed, int64_t logicalLength,
                                            const ChunkWriteOptions& options) override {
    {
      std::lock_guard guard(statisticsMutex);
      if (isClosed) return Fail(ErrSessionClosed);
    }
    if (auto err = ctx.Err()) return Fail(*err);
    // The bytes may be gone once stored; only their length is counted.
    const auto transformedLength = static_cast<int64_t>(transformed.size());
    Result<StoredChunk> stored;
    if (packs) {
      auto id = internal::chunkIDOf(chunkID);
      if (!id) return Fail(id.error());
      auto wrote =
          packs->Write(ctx, *id, options.Kind, logicalLength, transformed, options.Tag, options.BytesTaken);
      if (!wrote) return Fail(wrote.error());
      stored = StoredChunk{std::string(), *wrote};
    } else {
      stored = repository->writeChunkOwingFlushes(chunkID, transformed, owedFlushes, options.Tag,
                                                  options.BytesTaken, groupedFlushes.get());
    }
    if (!stored) return Fail(stored.error());
    std::lock_guard guard(statisticsMutex);
    statistics.LogicalBytes += logicalLength;
    if (stored->NewlyWritten) {
      statistics.ChunksWritten += 1;
      statistics.StoredBytes += transformedLength;
    } else {
      statistics.ChunksDeduplicated += 1;
      statistics.DeduplicatedBytes += transformedLength;
    }
    return stored;
  }

  // Format 2, before the journal says "committing": the manifest names its entry stream and no entries,
  // every pack of the session is durable and indexed, and every chunk of the stream is in the index (the
  // stream went through this session, or an earlier one stored the same chunks). A failure leaves the
  // session open; one of the packs or index files is a ChunkFlushFailure.
  Status preparePackedCommit(const Manifest& manifest) {
    if (!manifest.Entries.empty()) {
      return Fail("im format 2 stehen die einträge eines backups in seinem eintragsstrom, nicht im manifest");
    }
    if (!manifest.EntryStream) {
      return Fail(
          "ein backup des formats 2 braucht seinen eintragsstrom; ohne ihn kann es nicht abgeschlossen "
          "werden");
    }
    if (auto st = packs->Flush(Context::Background()); !st) return st;
    for (const auto& chunk : manifest.EntryStream->Chunks) {
      auto present = repository->HasChunk(Context::Background(), chunk.Identifier);
      if (!present) {
        return Fail(Wrap(present.error(), "der block {} des eintragsstroms konnte nicht geprüft werden: %w",
                         chunk.Identifier));
      }
      if (!*present) {
        return Fail(
            fmt::format("der block {} des eintragsstroms liegt nicht im repository; das backup wird "
                        "nicht abgeschlossen",
                        chunk.Identifier));
      }
    }
    return {};
  }

  // Makes the owed directory flushes: one flush of the whole file system where it is honoured, else (or
  // when that fails) each directory on its own, which also tells whose directory failed.
  std::optional<internal::owedDirectoryFlushes::Failure> flushOwed() {
    if (groupedFlushes && owedFlushes.Size() > 0 && groupedFlushes->FlushEverything()) {
      owedFlushes.Settled();
      return std::nullopt;
    }
    return owedFlushes.FlushAll(repository->fileSystem(), kDirectoryFlushParallelism);
  }

  Status writeJournal(const journalState& state) {
    sessionJournal journal;
    {
      std::lock_guard guard(statisticsMutex);
      journal.Statistics = statistics;
    }
    journal.SessionID = sessionID;
    journal.BackupID = backupID;
    journal.State = state;
    journal.StartedAt = startedAt;
    journal.UpdatedAt = repository->now();
    journal.ProcessID = static_cast<int64_t>(::getpid());
    const std::string bytes = jsonMarshalIndent(journal);
    const Status st = packs ? repository->putDocument(LocalRepository::journalKey(sessionID), bytes, 0600)
                            : writeFileAtomically(repository->fileSystem(),
                                                  repository->journalPath(sessionID), bytes, 0600);
    if (!st) return Fail(Wrap(st.error(), "das journal konnte nicht geschrieben werden: %w"));
    return {};
  }

  void protectManifestFile(const std::string& path) {
    if (auto st = setImmutableFlag(repository->fileSystem(), path, true); !st) {
      logger->Warn(
          "das manifest konnte nicht gegen löschung geschützt werden; es gilt nur der schutz durch diese "
          "software",
          {A("grund", st.error())});
    }
  }

  void finish() {
    {
      std::lock_guard guard(statisticsMutex);
      isClosed = true;
    }
    FileSystem& fs = repository->fileSystem();
    if (packs) {
      // What the session held and no index file names is gone from the handle's view with it.
      packs.reset();
      if (auto st =
              repository->storage()->Delete(Context::Background(), LocalRepository::journalKey(sessionID));
          !st) {
        logger->Warn("das journal konnte nicht entfernt werden", {A("error", st.error())});
      }
    } else if (auto st = fs.Remove(repository->journalPath(sessionID)); !st && !IsNotExistError(st.error())) {
      logger->Warn("das journal konnte nicht entfernt werden", {A("error", st.error())});
    }
    if (!repository->storage()->IsLocal()) return;
    if (auto st = RemoveAll(fs, repository->stagingPath(sessionID)); !st) {
      logger->Warn("das arbeitsverzeichnis konnte nicht entfernt werden", {A("error", st.error())});
    }
  }

  // Fields in the order of the session's record; public inside this file only.
  LocalRepositoryPtr repository;
  std::string sessionID;
  std::string backupID;
  TimePoint startedAt;
  mutable std::mutex statisticsMutex;
  SessionStatistics statistics;
  bool isClosed = false;
  logging::LoggerPtr logger;
  // The directory flushes the session's chunk writes owe; made when the session ends.
  internal::owedDirectoryFlushes owedFlushes;
  // The chunk files' flushes, grouped where the repository's file system allows it; null otherwise.
  std::unique_ptr<internal::groupedFileFlushes> groupedFlushes;
  // Format 2: the session's packs; null in format 1 and once the session ended.
  std::unique_ptr<internal::packSession> packs;
};

Result<std::unique_ptr<Writer>> LocalRepository::BeginBackup(const Context& ctx, std::string_view backupID) {
  if (auto st = validateBackupIdentifier(backupID); !st) return Fail(st.error());
  const bool exists = packed() ? storage_->Stat(ctx, manifestKey(backupID)).has_value()
                               : fs_->Stat(manifestPath(backupID)).has_value();
  if (exists) return Fail(fmt::format("zu der kennung {} existiert bereits ein backup", backupID));
  if (!Writable()) return Fail("das repository wurde nur lesend geöffnet und kann nicht beschrieben werden");
  const TimePoint startedAt = now();
  if (storage_->IsLocal()) {
    if (auto s = ensureDirectory(*fs_, stagingPath(backupID)); !s) return Fail(s.error());
  }
  auto writer = std::make_unique<localWriter>(shared_from_this(), std::string(backupID), startedAt);
  if (packed()) {
    writer->packs = std::make_unique<internal::packSession>(*packs_);
  } else {
    writer->groupedFlushes = internal::groupedFileFlushes::For(*fs_, rootPath_);
  }
  if (auto s = writer->writeJournal(journalStateOpen); !s) return Fail(s.error());
  writer->logger->Info("schreibsession geöffnet");
  return std::unique_ptr<Writer>(std::move(writer));
}

}  // namespace holdrim::repository
