#include "backupengine/engine.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <exception>
#include <optional>

#include "backupengine/pipeline.h"
#include "platform/crypto/hash.h"

namespace holdrim::backupengine {

const Error ErrNoSecretStore(
    "die verschlüsselung wurde angefordert, es ist aber kein schlüsselspeicher eingerichtet");
const Error ErrReusedChunkMissing("ein aus dem elternbackup übernommener block fehlt im repository");
const Error ErrOutOfMemory("nicht genug arbeitsspeicher");

namespace {

constexpr const char* kEncryptionAttribute = "holdrim.encryption_algorithm";

// Wipes the plain data key when the run no longer needs it.
struct KeyWiper {
  std::vector<std::byte>& key;
  ~KeyWiper() {
    if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
  }
};

}  // namespace

std::map<std::string, std::string> mergeAttributes(const std::map<std::string, std::string>& a,
                                                   const std::map<std::string, std::string>& b) {
  std::map<std::string, std::string> merged(a);
  for (const auto& [key, value] : b) merged[key] = value;
  return merged;
}

Engine::Engine(repository::LocalRepositoryPtr repository,
               std::shared_ptr<const repository::SecretSealer> secrets, logging::LoggerPtr logger)
    : repository_(std::move(repository)),
      secrets_(std::move(secrets)),
      logger_(logging::WithComponent(logger ? logger : logging::Discard(), "backup-engine")) {}

Engine NewEngine(repository::LocalRepositoryPtr repository,
                 std::shared_ptr<const repository::SecretSealer> secrets, logging::LoggerPtr logger) {
  return Engine(std::move(repository), std::move(secrets), std::move(logger));
}

Result<repository::ManifestEntry> Engine::reuseChunks(const Context& ctx, ProgressReporter& reporter,
                                                      const BackupSource& source) const {
  repository::ManifestEntry entry;
  for (const auto& ref : source.ReusedChunks) {
    auto present = repository_->HasChunk(ctx, ref.Identifier);
    if (!present) {
      return Fail(Wrap(present.error(), "der block {} des objekts {} konnte nicht geprüft werden: %w",
                       ref.Identifier, Quote(source.Path)));
    }
    if (!*present) {
      return Fail(
          Wrap(ErrReusedChunkMissing, "%w (objekt {}, block {})", Quote(source.Path), ref.Identifier));
    }
    reporter.recordReusedChunk(ref.LogicalLength);
    entry.SizeBytes += ref.LogicalLength;
  }
  entry.Path = source.Path;
  entry.EntryType = source.EntryType;
  entry.ModifiedAt = source.ModifiedAt;
  entry.Mode = source.Mode;
  entry.LinkTarget = source.LinkTarget;
  entry.Chunks = source.ReusedChunks;
  entry.ContentHash = source.ContentHash;
  return entry;
}

Result<BackupResult> Engine::Backup(const Context& ctx, const std::vector<BackupSource>& sources,
                                    BackupOptions options) const {
  // The package boundary: whatever the run throws (an allocation failure under a memory limit above all)
  // becomes an error value. A session begun by the run has been ended by runBackup by then.
  try {
    return runBackup(ctx, sources, std::move(options));
  } catch (...) {
    return Fail(errorOfCurrentException());
  }
}

Result<BackupResult> Engine::runBackup(const Context& ctx, const std::vector<BackupSource>& sources,
                                       BackupOptions options) const {
  const auto started = std::chrono::steady_clock::now();
  if (sources.empty()) return Fail("es wurde keine quelle zum sichern angegeben");
  if (!repository_) return Fail("es ist kein repository geöffnet");

  std::vector<std::byte> dataKey;
  KeyWiper wipeKey{dataKey};
  std::string keyVersion;
  if (options.Encrypt) {
    if (!secrets_) return Fail(ErrNoSecretStore);
    auto key = repository_->LoadOrCreateDataKey(ctx, *secrets_);
    if (!key) return Fail(key.error());
    dataKey = std::move(*key);
    auto version = repository_->DataKeyVersion();
    if (!version)
      return Fail(Wrap(version.error(), "die schlüsselversion konnte nicht ermittelt werden: %w"));
    keyVersion = std::move(*version);
  }

  auto transformer = NewChunkTransformer(options.CompressionLevel, dataKey);
  if (!transformer) return Fail(transformer.error());
  // The transformer keeps only what it derived from the key.
  if (!dataKey.empty()) OPENSSL_cleanse(dataKey.data(), dataKey.size());
  // Closed on every way out by its destructor.
  ChunkTransformerPtr runTransformer = std::move(*transformer);

  auto workerCount = validateWorkerCount(options.WorkerCount);
  if (!workerCount) return Fail(workerCount.error());
  auto reporter = NewProgressReporter(options.ProgressCallback, std::chrono::nanoseconds(0));

  auto session = repository_->BeginBackup(ctx, options.BackupID);
  if (!session) return Fail(session.error());
  std::unique_ptr<repository::Writer> writer = std::move(*session);
  // From here until the commit every failure ends the session. Aborting must happen even when the run's
  // context was cancelled, so it does not depend on that context.
  auto abortSession = [&] {
    try {
      (void)writer->Abort(Context::Background());
    } catch (...) {
      // Nothing more can be done; the journal stays as the trace of the session.
    }
  };
  auto abortWith = [&](Error err) -> std::unexpected<Error> {
    abortSession();
    return Fail(std::move(err));
  };
  // An exception between here and the commit (an allocation that failed) ends the session the same way.
  bool committing = false;
  struct abortOnThrow {
    decltype(abortSession)& abort;
    const bool& committing;
    const int exceptionsAtStart = std::uncaught_exceptions();
    ~abortOnThrow() {
      if (std::uncaught_exceptions() > exceptionsAtStart && !committing) abort();
    }
  } endSessionOnThrow{abortSession, committing};

  repositorySink sink(*writer, *repository_);
  pipeline runPipeline(*runTransformer, sink, *workerCount, resolveQueueDepth(options.QueueDepth), *reporter);

  logger_->Info(
      "backup gestartet",
      {logging::A("backup_id", options.BackupID), logging::A("quellen", static_cast<int64_t>(sources.size())),
       logging::A("arbeiter", *workerCount), logging::A("kompression", options.CompressionLevel.Text()),
       logging::A("verschluesselt", options.Encrypt),
       logging::A("bandbreite",
                  ratelimit::FormatBandwidthLimit(ratelimit::BytesPerSecond(options.Limiter)))});

  if (auto err = ctx.Err()) return abortWith(*err);

  // Sources taken over from the parent are checked first, in order, up to the first that fails; only the
  // sources before that one are read, so the first failing source in order is still the one reported.
  std::vector<std::optional<repository::ManifestEntry>> reused(sources.size());
  size_t readLimit = sources.size();
  std::optional<Error> reuseError;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (sources[i].ReusedChunks.empty()) continue;
    if (ctx.Done()) break;
    auto entry = reuseChunks(ctx, *reporter, sources[i]);
    if (!entry) {
      reuseError = entry.error();
      readLimit = i;
      break;
    }
    reused[i] = std::move(*entry);
  }

  // Every source with content to read, through one pipeline run: reading goes on across source boundaries
  // while each source keeps its own ordered references and content hash.
  std::vector<std::shared_ptr<Reader>> limitedReaders;
  std::vector<pipelineStream> streams;
  std::vector<size_t> streamOf(sources.size(), SIZE_MAX);
  for (size_t i = 0; i < readLimit; ++i) {
    const BackupSource& source = sources[i];
    if (!source.ReusedChunks.empty() || !source.Reader) continue;
    limitedReaders.push_back(ratelimit::NewLimitedReader(ctx, *source.Reader, options.Limiter));
    ChunkerOptions chunking = options.Chunking;
    chunking.ExpectedSize = source.SizeBytes;
    streamOf[i] = streams.size();
    streams.push_back(pipelineStream{limitedReaders.back().get(), chunking, static_cast<int64_t>(i)});
  }
  auto outcomes = runPipeline.processAll(ctx, streams);
  if (!outcomes) return abortWith(outcomes.error());

  std::vector<repository::ManifestEntry> entries;
  entries.reserve(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    const BackupSource& source = sources[i];
    if (!source.ReusedChunks.empty()) {
      if (i == readLimit && reuseError) return abortWith(*reuseError);
      if (!reused[i]) return abortWith(ctx.Err().value_or(ErrCanceled));  // cancelled before its check
      entries.push_back(std::move(*reused[i]));
      continue;
    }
    repository::ManifestEntry entry;
    entry.Path = source.Path;
    entry.EntryType = source.EntryType;
    entry.ModifiedAt = source.ModifiedAt;
    entry.Mode = source.Mode;
    if (source.Reader) {
      streamOutcome& outcome = (*outcomes)[streamOf[i]];
      if (outcome.error) {
        return abortWith(
            Wrap(*outcome.error, "die quelle {} konnte nicht gesichert werden: %w", Quote(source.Path)));
      }
      if (!outcome.complete) return abortWith(ctx.Err().value_or(ErrCanceled));  // never started
      for (const auto& ref : outcome.references) entry.SizeBytes += ref.LogicalLength;
      entry.Chunks = std::move(outcome.references);
      entry.ContentHash = std::move(outcome.contentHash);
    } else {
      entry.LinkTarget = source.LinkTarget;
    }
    entries.push_back(std::move(entry));
  }
  if (auto err = ctx.Err()) return abortWith(*err);

  repository::Manifest manifest;
  manifest.ChainID = options.ChainID;
  manifest.ParentBackupID = options.ParentBackupID;
  manifest.BackupType = options.BackupType;
  manifest.Source = options.Source;
  manifest.Entries = std::move(entries);
  const auto [compressionName, encryptionName] = runTransformer->AlgorithmNames();
  manifest.CompressionAlgorithm = compressionName;
  manifest.EncryptionKeyVersion = keyVersion;
  manifest.CreatedByVersion = options.CreatedByVersion;
  if (!encryptionName.empty()) {
    manifest.Source.Attributes =
        mergeAttributes(options.Source.Attributes, {{kEncryptionAttribute, encryptionName}});
  }

  // A failed commit is not followed by an abort: its journal, now in the state "committing", stays as the
  // trace of the attempt (the manifest may already be in place when only the final directory flush failed).
  committing = true;
  if (auto st = writer->Commit(ctx, &manifest); !st) {
    // The commit first makes the chunks' directories durable; a failure there is reported for the first
    // source that needed the directory, as its own chunk write would have been, and ends the session.
    if (const auto* flush = As<repository::ChunkFlushFailure>(st.error())) {
      const auto& path = sources[static_cast<size_t>(flush->Tag)].Path;
      return abortWith(Wrap(st.error(), "die quelle {} konnte nicht gesichert werden: %w", Quote(path)));
    }
    return Fail(st.error());
  }

  const Progress final = reporter->ReportFinal();
  logger_->Info(
      "backup abgeschlossen",
      {logging::A("backup_id", options.BackupID), logging::A("bytes_verarbeitet", final.BytesProcessed),
       logging::A("bytes_abgelegt", final.BytesWritten), logging::A("chunks_neu", final.ChunksWritten),
       logging::A("chunks_dedupliziert", final.ChunksDeduplicated),
       logging::A("dauer", FormatDuration(std::chrono::steady_clock::now() - started))});

  BackupResult result;
  result.BackupID = options.BackupID;
  result.Progress = final;
  result.EntryCount = static_cast<int64_t>(sources.size());
  result.Encrypted = options.Encrypt;
  result.CompressionAlgorithm = compressionName;
  result.Duration = std::chrono::steady_clock::now() - started;
  return result;
}

}  // namespace holdrim::backupengine
