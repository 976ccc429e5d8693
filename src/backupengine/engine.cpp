#include "backupengine/engine.h"

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <optional>

#include "backupengine/internal/engine.h"
#include "backupengine/internal/pipeline.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/sealer.h"

namespace holdrim::backupengine {

const Error ErrNoSecretStore(
    "die verschlüsselung wurde angefordert, es ist aber kein schlüsselspeicher eingerichtet");
const Error ErrReusedChunkMissing("ein aus dem elternbackup übernommener block fehlt im repository");

namespace {

constexpr const char* kEncryptionAttribute = "holdrim.encryption_algorithm";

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

// The session of a run from BeginBackup on: aborted when the run leaves without committing, on every way
// out (an error, a cancellation, an exception such as a failed allocation). Aborting does not depend on the
// run's context, which may be the reason for leaving.
class sessionGuard {
 public:
  explicit sessionGuard(std::unique_ptr<repository::Writer> writer) : writer_(std::move(writer)) {}
  ~sessionGuard() {
    if (!writer_ || committing_) return;
    try {
      (void)writer_->Abort(Context::Background());
    } catch (...) {
      // Nothing more can be done; the journal stays as the trace of the session.
    }
  }
  sessionGuard(const sessionGuard&) = delete;
  sessionGuard& operator=(const sessionGuard&) = delete;

  repository::Writer& writer() { return *writer_; }
  // Hands the session to Commit. A commit that fails after it began its own work is not followed by an
  // abort: its journal, in the state "committing", stays as the trace of the attempt. A commit that could
  // not make the chunks durable has begun nothing; `undo` ends the session as any other failure does.
  Status commit(repository::Manifest& manifest) {
    committing_ = true;
    auto st = writer_->Commit(Context::Background(), &manifest);
    if (!st && As<repository::ChunkFlushFailure>(st.error()) != nullptr) committing_ = false;
    return st;
  }

 private:
  std::unique_ptr<repository::Writer> writer_;
  bool committing_ = false;
};

struct Engine::backupRun {
  const Engine& engine;
  const Context& ctx;
  const std::vector<BackupSource>& sources;
  const BackupOptions& options;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  ChunkTransformerPtr transformer;
  std::string keyVersion;
  int workerCount = 0;
  std::unique_ptr<ProgressReporter> reporter;
  std::optional<sessionGuard> session;
  // The sources taken over from the parent, checked up to the first that fails; only the sources before
  // that one are read.
  std::vector<std::optional<repository::ManifestEntry>> reused;
  size_t readLimit = 0;
  std::optional<Error> reuseError;

  Result<BackupResult> run();
  Status openTransformer();
  Status beginSession();
  void checkReusedSources();
  Result<std::vector<streamOutcome>> readSources();
  Result<std::vector<repository::ManifestEntry>> assembleEntries(std::vector<streamOutcome>& outcomes);
  repository::Manifest buildManifest(std::vector<repository::ManifestEntry> entries) const;
  Status commit(repository::Manifest& manifest);
  BackupResult finish();
};

Result<BackupResult> Engine::Backup(const Context& ctx, const std::vector<BackupSource>& sources,
                                    BackupOptions options) const {
  if (sources.empty()) return Fail("es wurde keine quelle zum sichern angegeben");
  if (!repository_) return Fail("es ist kein repository geöffnet");
  // The package boundary: whatever the run throws (an allocation failure under a memory limit above all)
  // becomes an error value. The session guard has ended a session begun by the run by then.
  try {
    backupRun run{*this, ctx, sources, options};
    return run.run();
  } catch (...) {
    return Fail(errorOfCurrentException());
  }
}

Result<BackupResult> Engine::backupRun::run() {
  if (auto st = openTransformer(); !st) return Fail(st.error());
  if (auto st = beginSession(); !st) return Fail(st.error());
  if (auto err = ctx.Err()) return Fail(*err);
  checkReusedSources();
  auto outcomes = readSources();
  if (!outcomes) return Fail(outcomes.error());
  auto entries = assembleEntries(*outcomes);
  if (!entries) return Fail(entries.error());
  if (auto err = ctx.Err()) return Fail(*err);
  repository::Manifest manifest = buildManifest(std::move(*entries));
  if (auto st = commit(manifest); !st) return Fail(st.error());
  return finish();
}

// The data key (when encrypting) and the run's transformer. The plain key is wiped as soon as the
// transformer has derived what it keeps.
Status Engine::backupRun::openTransformer() {
  crypto::SecretBytes dataKey;
  if (options.Encrypt) {
    if (!engine.secrets_) return Fail(ErrNoSecretStore);
    auto key = engine.repository_->LoadOrCreateDataKey(ctx, *engine.secrets_);
    if (!key) return Fail(key.error());
    dataKey = crypto::SecretBytes(std::move(*key));
    auto version = engine.repository_->DataKeyVersion();
    if (!version)
      return Fail(Wrap(version.error(), "die schlüsselversion konnte nicht ermittelt werden: %w"));
    keyVersion = std::move(*version);
  }
  auto made = NewChunkTransformer(options.CompressionLevel, dataKey.Bytes());
  if (!made) return Fail(made.error());
  transformer = std::move(*made);  // closed on every way out by its destructor
  return {};
}

Status Engine::backupRun::beginSession() {
  auto workers = validateWorkerCount(options.WorkerCount);
  if (!workers) return Fail(workers.error());
  workerCount = *workers;
  reporter = NewProgressReporter(options.ProgressCallback, std::chrono::nanoseconds(0));
  auto writer = engine.repository_->BeginBackup(ctx, options.BackupID);
  if (!writer) return Fail(writer.error());
  session.emplace(std::move(*writer));
  engine.logger_->Info(
      "backup gestartet",
      {logging::A("backup_id", options.BackupID), logging::A("quellen", static_cast<int64_t>(sources.size())),
       logging::A("arbeiter", workerCount), logging::A("kompression", options.CompressionLevel.Text()),
       logging::A("verschluesselt", options.Encrypt),
       logging::A("bandbreite",
                  ratelimit::FormatBandwidthLimit(ratelimit::BytesPerSecond(options.Limiter)))});
  return {};
}

// Sources taken over from the parent are checked first, in order, up to the first that fails; only the
// sources before that one are read, so the first failing source in order is still the one reported.
void Engine::backupRun::checkReusedSources() {
  reused.assign(sources.size(), std::nullopt);
  readLimit = sources.size();
  for (size_t i = 0; i < sources.size(); ++i) {
    if (sources[i].ReusedChunks.empty()) continue;
    if (ctx.Done()) break;
    auto entry = engine.reuseChunks(ctx, *reporter, sources[i]);
    if (!entry) {
      reuseError = entry.error();
      readLimit = i;
      break;
    }
    reused[i] = std::move(*entry);
  }
}

// Every source with content to read, through one pipeline run: reading goes on across source boundaries
// while each source keeps its own ordered references and content hash. Each stream is tagged with the
// position of its source, which a failed commit names again.
Result<std::vector<streamOutcome>> Engine::backupRun::readSources() {
  std::vector<std::shared_ptr<Reader>> limitedReaders;
  std::vector<pipelineStream> streams;
  for (size_t i = 0; i < readLimit; ++i) {
    const BackupSource& source = sources[i];
    if (!source.ReusedChunks.empty() || !source.Reader) continue;
    limitedReaders.push_back(ratelimit::NewLimitedReader(ctx, *source.Reader, options.Limiter));
    ChunkerOptions chunking = options.Chunking;
    chunking.ExpectedSize = source.SizeBytes;
    streams.push_back(pipelineStream{limitedReaders.back().get(), chunking, static_cast<int64_t>(i)});
  }
  repositorySink sink(session->writer(), *engine.repository_);
  pipeline runPipeline(*transformer, sink, workerCount, resolveQueueDepth(options.QueueDepth), *reporter);
  return runPipeline.processAll(ctx, streams);
}

// The manifest entries in the order of the sources: taken over, read, or without content. The first
// source in order that failed fails the run.
Result<std::vector<repository::ManifestEntry>> Engine::backupRun::assembleEntries(
    std::vector<streamOutcome>& outcomes) {
  std::vector<repository::ManifestEntry> entries;
  entries.reserve(sources.size());
  size_t stream = 0;
  for (size_t i = 0; i < sources.size(); ++i) {
    const BackupSource& source = sources[i];
    if (!source.ReusedChunks.empty()) {
      if (i == readLimit && reuseError) return Fail(*reuseError);
      if (!reused[i]) return Fail(ctx.Err().value_or(ErrCanceled));  // cancelled before its check
      entries.push_back(std::move(*reused[i]));
      continue;
    }
    repository::ManifestEntry entry;
    entry.Path = source.Path;
    entry.EntryType = source.EntryType;
    entry.ModifiedAt = source.ModifiedAt;
    entry.Mode = source.Mode;
    if (!source.Reader) {
      entry.LinkTarget = source.LinkTarget;
    } else {
      if (i >= readLimit) return Fail(ctx.Err().value_or(ErrCanceled));  // never read
      streamOutcome& outcome = outcomes[stream++];
      if (outcome.error) {
        return Fail(
            Wrap(*outcome.error, "die quelle {} konnte nicht gesichert werden: %w", Quote(source.Path)));
      }
      if (!outcome.complete) return Fail(ctx.Err().value_or(ErrCanceled));  // never started
      for (const auto& ref : outcome.references) entry.SizeBytes += ref.LogicalLength;
      entry.Chunks = std::move(outcome.references);
      entry.ContentHash = std::move(outcome.contentHash);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

repository::Manifest Engine::backupRun::buildManifest(std::vector<repository::ManifestEntry> entries) const {
  repository::Manifest manifest;
  manifest.ChainID = options.ChainID;
  manifest.ParentBackupID = options.ParentBackupID;
  manifest.BackupType = options.BackupType;
  manifest.Source = options.Source;
  manifest.Entries = std::move(entries);
  const auto [compressionName, encryptionName] = transformer->AlgorithmNames();
  manifest.CompressionAlgorithm = compressionName;
  manifest.EncryptionKeyVersion = keyVersion;
  manifest.CreatedByVersion = options.CreatedByVersion;
  if (!encryptionName.empty()) {
    manifest.Source.Attributes =
        mergeAttributes(options.Source.Attributes, {{kEncryptionAttribute, encryptionName}});
  }
  return manifest;
}

// The commit first makes the chunks' directories durable; a failure there is reported for the first source
// that needed the directory, as its own chunk write would have been, and ends the session.
Status Engine::backupRun::commit(repository::Manifest& manifest) {
  auto st = session->commit(manifest);
  if (st) return {};
  if (const auto* flush = As<repository::ChunkFlushFailure>(st.error())) {
    const auto& path = sources[static_cast<size_t>(flush->Tag)].Path;
    return Fail(Wrap(st.error(), "die quelle {} konnte nicht gesichert werden: %w", Quote(path)));
  }
  return Fail(st.error());
}

BackupResult Engine::backupRun::finish() {
  const Progress final = reporter->ReportFinal();
  engine.logger_->Info(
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
  result.CompressionAlgorithm = transformer->AlgorithmNames().first;
  result.Duration = std::chrono::steady_clock::now() - started;
  return result;
}

}  // namespace holdrim::backupengine
