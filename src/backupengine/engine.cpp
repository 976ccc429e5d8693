#include "backupengine/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <numeric>
#include <optional>

#include "backupengine/entry_stream.h"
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

// Sources taken and not yet handed on as entries: enough for the reading to go on across many small files
// while an earlier large one is still being stored, few enough that their entries cost nothing to speak of.
constexpr size_t kSourcesInWork = 1024;
// The tag of entry stream chunks: no source of the run needed them.
constexpr int64_t kEntryStreamTag = -1;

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

Status Engine::reuseChunks(const Context& ctx, ProgressReporter& reporter, BackupSource& source,
                           repository::ManifestEntry& entry) const {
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
  entry.LinkTarget = std::move(source.LinkTarget);
  entry.Chunks = std::move(source.ReusedChunks);
  entry.ContentHash = std::move(source.ContentHash);
  return {};
}

namespace {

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
  // not make the chunks durable has begun nothing; the guard then ends the session as any other failure does.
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

// Where the finished entries of a run go, in order.
class entrySink {
 public:
  virtual ~entrySink() = default;
  virtual Status add(const Context& ctx, repository::ManifestEntry&& entry) = 0;
  // Puts what was gathered into the manifest; no entry is taken afterwards.
  virtual Status finish(const Context& ctx, repository::Manifest& manifest) = 0;
  // The path of the entry at a position of the run, when the sink still knows it.
  virtual std::optional<std::string> pathAt(const repository::Manifest& manifest, int64_t position) const = 0;
};

// Format 1: the manifest's own list. The whole backup's entries are in memory until the commit.
class entryListSink final : public entrySink {
 public:
  Status add(const Context&, repository::ManifestEntry&& entry) override {
    entries_.push_back(std::move(entry));
    return {};
  }
  Status finish(const Context&, repository::Manifest& manifest) override {
    manifest.Entries = std::move(entries_);
    return {};
  }
  std::optional<std::string> pathAt(const repository::Manifest& manifest, int64_t position) const override {
    if (position < 0 || static_cast<size_t>(position) >= manifest.Entries.size()) return std::nullopt;
    return manifest.Entries[static_cast<size_t>(position)].Path;
  }

 private:
  std::vector<repository::ManifestEntry> entries_;
};

// The entry stream's chunks go through the session as stream chunks.
class sessionStreamChunks final : public StreamChunkSink {
 public:
  sessionStreamChunks(repository::Writer& writer, repository::LocalRepository& repository)
      : writer_(writer), repository_(repository) {}
  Result<bool> HasStreamChunk(const Context& ctx, std::string_view identifier) override {
    return repository_.HasChunk(ctx, identifier);
  }
  Result<bool> StoreStreamChunk(const Context& ctx, std::string_view identifier,
                                std::span<const std::byte> storedBlock, int64_t plainLength) override {
    repository::ChunkWriteOptions options;
    options.Tag = kEntryStreamTag;
    options.Kind = repository::ChunkKind::Stream;
    auto stored = writer_.WriteTransformedChunk(ctx, identifier, storedBlock, plainLength, options);
    if (!stored) return Fail(stored.error());
    return stored->NewlyWritten;
  }

 private:
  repository::Writer& writer_;
  repository::LocalRepository& repository_;
};

// Format 2: the entry stream, written as the entries come; nothing of it stays in memory but the chunker's
// window. The stream needs its paths in ascending byte order.
class entryStreamSink final : public entrySink {
 public:
  entryStreamSink(const ChunkTransformer& transformer, repository::Writer& writer,
                  repository::LocalRepository& repository)
      : chunks_(writer, repository), writer_(transformer, chunks_) {}
  Status add(const Context& ctx, repository::ManifestEntry&& entry) override {
    if (writer_.EntryCount() > 0 && !(previous_ < entry.Path)) {
      return Fail(Wrap(ErrInvalidEntry,
                       "%w (pfad {}): der pfad folgt nicht in aufsteigender reihenfolge auf {}",
                       Quote(entry.Path), Quote(previous_)));
    }
    if (auto st = writer_.Add(ctx, entry); !st) return st;
    previous_ = std::move(entry.Path);
    return {};
  }
  Status finish(const Context& ctx, repository::Manifest& manifest) override {
    auto stream = writer_.Finish(ctx);
    if (!stream) return Fail(stream.error());
    manifest.EntryStream = std::move(*stream);
    return {};
  }
  std::optional<std::string> pathAt(const repository::Manifest&, int64_t) const override {
    return std::nullopt;
  }

 private:
  sessionStreamChunks chunks_;
  EntryStreamWriter writer_;
  std::string previous_;
};

// Whether the repository keeps a backup's entries as an entry stream (format 2 and later).
bool writesEntryStream(const repository::LocalRepository& repository) {
  return repository.FormatVersion() >= repository::FormatVersionPacks;
}

// A list of sources as a stream, in its order or in ascending byte order of the paths.
class listSources final : public BackupSourceStream {
 public:
  listSources(const std::vector<BackupSource>& sources, bool byPath) : sources_(sources) {
    order_.resize(sources.size());
    std::iota(order_.begin(), order_.end(), size_t{0});
    if (byPath) {
      std::stable_sort(order_.begin(), order_.end(),
                       [&](size_t a, size_t b) { return sources[a].Path < sources[b].Path; });
    }
  }
  Result<bool> Next(const Context&, BackupSource& source) override {
    if (next_ == order_.size()) return false;
    source = sources_[order_[next_++]];
    return true;
  }
  int64_t CountHint() const override { return static_cast<int64_t>(sources_.size()); }

 private:
  const std::vector<BackupSource>& sources_;
  std::vector<size_t> order_;
  size_t next_ = 0;
};

// A source taken and not yet handed on: its entry, complete unless its content is still in the pipeline,
// or the failure the run ends with once the sources before it are handed on.
struct pendingEntry {
  repository::ManifestEntry entry;
  bool streamed = false;
  std::optional<Error> error;
};

}  // namespace

struct Engine::backupRun {
  const Engine& engine;
  const Context& ctx;
  BackupSourceStream& sources;
  const BackupOptions& options;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  ChunkTransformerPtr transformer;
  std::string keyVersion;
  int workerCount = 0;
  std::unique_ptr<ProgressReporter> reporter;
  std::optional<sessionGuard> session;
  std::unique_ptr<entrySink> entries;
  std::unique_ptr<repositorySink> chunks;
  std::unique_ptr<pipeline> pipe;
  std::unique_ptr<pipelineRun> reading;  // ends its tasks before the sink and the session go
  std::deque<pendingEntry> window;
  int64_t taken = 0;  // sources taken so far; the next one's position
  bool stop = false;  // a source failed: nothing more is taken

  Result<BackupResult> run();
  Status openTransformer();
  Status beginSession();
  Status startReading();
  void take(BackupSource& source);
  Status handOn(bool all);
  Status handOnOldest();
  repository::Manifest buildManifest() const;
  Status commit(repository::Manifest& manifest);
  BackupResult finish();
};

Result<BackupResult> Engine::Backup(const Context& ctx, BackupSourceStream& sources,
                                    BackupOptions options) const {
  return backup(ctx, sources, std::move(options));
}

Result<BackupResult> Engine::Backup(const Context& ctx, const std::vector<BackupSource>& sources,
                                    BackupOptions options) const {
  if (sources.empty()) return Fail("es wurde keine quelle zum sichern angegeben");
  if (!repository_) return Fail("es ist kein repository geöffnet");
  try {
    listSources stream(sources, writesEntryStream(*repository_));
    return backup(ctx, stream, std::move(options));
  } catch (...) {
    return Fail(errorOfCurrentException());
  }
}

Result<BackupResult> Engine::backup(const Context& ctx, BackupSourceStream& sources,
                                    BackupOptions options) const {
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

Result<std::unique_ptr<ManifestEntryReader>> Engine::Entries(
    std::shared_ptr<const repository::Manifest> manifest) const {
  return NewManifestEntryReader(repository_, secrets_, std::move(manifest));
}

Result<BackupResult> Engine::backupRun::run() {
  // The first source before anything is set up: a backup of nothing writes nothing.
  BackupSource source;
  auto first = sources.Next(ctx, source);
  if (!first) return Fail(first.error());
  if (!*first) return Fail("es wurde keine quelle zum sichern angegeben");
  if (auto st = openTransformer(); !st) return Fail(st.error());
  if (auto st = beginSession(); !st) return Fail(st.error());
  if (auto st = startReading(); !st) return Fail(st.error());
  for (bool more = true; more && !stop;) {
    if (auto err = ctx.Err()) return Fail(*err);
    take(source);
    if (auto st = handOn(false); !st) return Fail(st.error());
    if (stop || reading->GivenUp(taken)) break;
    source = BackupSource();
    auto next = sources.Next(ctx, source);
    if (!next) return Fail(next.error());
    more = *next;
  }
  if (auto st = handOn(true); !st) return Fail(st.error());
  if (auto err = ctx.Err()) return Fail(*err);
  reading.reset();
  repository::Manifest manifest = buildManifest();
  if (auto st = entries->finish(ctx, manifest); !st) return Fail(st.error());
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
  std::vector<logging::Attr> attributes{logging::A("backup_id", options.BackupID)};
  if (const int64_t count = sources.CountHint(); count >= 0)
    attributes.push_back(logging::A("quellen", count));
  attributes.push_back(logging::A("arbeiter", workerCount));
  attributes.push_back(logging::A("kompression", options.CompressionLevel.Text()));
  attributes.push_back(logging::A("verschluesselt", options.Encrypt));
  attributes.push_back(
      logging::A("bandbreite", ratelimit::FormatBandwidthLimit(ratelimit::BytesPerSecond(options.Limiter))));
  engine.logger_->Info("backup gestartet", attributes);
  return {};
}

// The sink of the entries and the reading tasks of the pipeline, which serve every source of the run.
Status Engine::backupRun::startReading() {
  if (writesEntryStream(*engine.repository_)) {
    entries = std::make_unique<entryStreamSink>(*transformer, session->writer(), *engine.repository_);
  } else {
    entries = std::make_unique<entryListSink>();
  }
  chunks = std::make_unique<repositorySink>(session->writer(), *engine.repository_);
  pipe = std::make_unique<pipeline>(*transformer, *chunks, workerCount, resolveQueueDepth(options.QueueDepth),
                                    *reporter);
  auto started = pipelineRun::Start(*pipe, ctx, options.Chunking);
  if (!started) return Fail(started.error());
  reading = std::move(*started);
  return {};
}

// Takes one source: its entry is complete at once (taken over from the parent, or without content), or
// its content goes through the pipeline, read here while earlier sources are still being stored. A source
// taken over whose chunks are not all there ends the taking; the sources before it are finished first.
void Engine::backupRun::take(BackupSource& source) {
  const int64_t position = taken++;
  pendingEntry& pending = window.emplace_back();
  repository::ManifestEntry& entry = pending.entry;
  entry.Path = std::move(source.Path);
  entry.EntryType = std::move(source.EntryType);
  entry.ModifiedAt = source.ModifiedAt;
  entry.Mode = std::move(source.Mode);
  if (!source.ReusedChunks.empty()) {
    source.Path = entry.Path;  // named by the failure
    if (auto st = engine.reuseChunks(ctx, *reporter, source, entry); !st) {
      pending.error = st.error();
      reading->GiveUpAfter(position);
      stop = true;
    }
    return;
  }
  if (!source.Reader) {
    entry.LinkTarget = std::move(source.LinkTarget);
    return;
  }
  const auto limited = ratelimit::NewLimitedReader(ctx, *source.Reader, options.Limiter);
  ChunkerOptions chunking = options.Chunking;
  chunking.ExpectedSize = source.SizeBytes;
  reading->Read(pipelineStream{limited.get(), chunking, position}, position);
  pending.streamed = true;
  source.Reader.reset();  // read: a file is closed now
}

// Hands the finished entries at the front on, in order: those that are done, and with `all`, or while too
// many sources are in work, waiting for the oldest.
Status Engine::backupRun::handOn(bool all) {
  while (!window.empty()) {
    const pendingEntry& front = window.front();
    const bool done = front.error || !front.streamed || reading->OldestDone();
    if (!done && !all && window.size() < kSourcesInWork) return {};
    if (auto st = handOnOldest(); !st) return st;
  }
  return {};
}

Status Engine::backupRun::handOnOldest() {
  pendingEntry pending = std::move(window.front());
  window.pop_front();
  if (pending.error) return Fail(*pending.error);
  repository::ManifestEntry& entry = pending.entry;
  if (pending.streamed) {
    streamOutcome outcome = reading->TakeOldest();
    if (outcome.error) {
      if (auto err = ctx.Err()) return Fail(*err);
      return Fail(Wrap(*outcome.error, "die quelle {} konnte nicht gesichert werden: %w", Quote(entry.Path)));
    }
    if (!outcome.complete) return Fail(ctx.Err().value_or(ErrCanceled));  // never started
    for (const auto& ref : outcome.references) entry.SizeBytes += ref.LogicalLength;
    entry.Chunks = std::move(outcome.references);
    entry.ContentHash = std::move(outcome.contentHash);
  }
  return entries->add(ctx, std::move(entry));
}

repository::Manifest Engine::backupRun::buildManifest() const {
  repository::Manifest manifest;
  manifest.ChainID = options.ChainID;
  manifest.ParentBackupID = options.ParentBackupID;
  manifest.BackupType = options.BackupType;
  manifest.Source = options.Source;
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
    if (auto path = entries->pathAt(manifest, flush->Tag)) {
      return Fail(Wrap(st.error(), "die quelle {} konnte nicht gesichert werden: %w", Quote(*path)));
    }
  }
  return Fail(st.error());
}

BackupResult Engine::backupRun::finish() {
  const Progress final = reporter->ReportFinal();
  engine.logger_->Info(
      "backup abgeschlossen",
      {logging::A("backup_id", options.BackupID), logging::A("objekte", taken),
       logging::A("bytes_verarbeitet", final.BytesProcessed),
       logging::A("bytes_abgelegt", final.BytesWritten), logging::A("chunks_neu", final.ChunksWritten),
       logging::A("chunks_dedupliziert", final.ChunksDeduplicated),
       logging::A("dauer", FormatDuration(std::chrono::steady_clock::now() - started))});
  BackupResult result;
  result.BackupID = options.BackupID;
  result.Progress = final;
  result.EntryCount = taken;
  result.Encrypted = options.Encrypt;
  result.CompressionAlgorithm = transformer->AlgorithmNames().first;
  result.Duration = std::chrono::steady_clock::now() - started;
  return result;
}

}  // namespace holdrim::backupengine
