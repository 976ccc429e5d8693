// The check of a repository of format 2 (check.h): the manifests and the catalog as in format 1, then every
// entry stream read once through the entry check with every chunk noted for the chunk store's check
// (repository/pack_check.h), which finds them in the index and compares the index with the packs (and with
// ReadData reads every pack); then, only when a chunk has a problem or the content is read, the streams once
// more: the objects of the chunks with problems, and the content hash of every object.
#include <fmt/format.h>
#include <sched.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "backupengine/entry_stream.h"
#include "backupengine/internal/check.h"
#include "backupengine/internal/chunk_buffers.h"
#include "common/ordered_pipeline.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/sealer.h"
#include "repository/entry_check.h"
#include "repository/pack_check.h"

namespace holdrim::backupengine {
namespace {

// The threads that read packs side by side: the processors this process may run on (a taskset counts), at
// most 8: each holds a window of its pack and the block it opens, and more do not read faster.
int packThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 2, 8);
}

bool isCancellation(const Error& err) {
  return Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded);
}

// Opens stored blocks in either form a repository may hold: sealed with its data key (when it has one and
// the secret store opens it) and unsealed.
class blockOpener {
 public:
  static Result<std::shared_ptr<blockOpener>> New(
      repository::LocalRepository& repository,
      const std::shared_ptr<const repository::SecretSealer>& secrets) {
    auto out = std::make_shared<blockOpener>();
    auto plain = NewRestoreTransformer(CompressionBalanced, {});
    if (!plain) return Fail(plain.error());
    out->plain_ = std::move(*plain);
    if (secrets) {
      auto key = repository.LoadDataKey(Context::Background(), *secrets);
      if (key) {
        crypto::SecretBytes dataKey(std::move(*key));
        auto sealed = NewRestoreTransformer(CompressionBalanced, dataKey.Bytes());
        if (!sealed) return Fail(sealed.error());
        out->sealed_ = std::move(*sealed);
      } else if (!IsNotExistError(key.error())) {
        return Fail(Wrap(key.error(), "der datenschlüssel des repositorys konnte nicht geöffnet werden: %w"));
      }
    }
    return out;
  }

  Result<repository::OpenedBlock> Open(std::span<const std::byte> stored) const {
    thread_local std::vector<std::byte> scratch;
    const ChunkTransformer* first = sealed_ ? sealed_.get() : plain_.get();
    const ChunkTransformer* second = sealed_ ? plain_.get() : nullptr;
    auto restored = first->RestoreView(stored, scratch);
    if (!restored && second) {
      if (auto other = second->RestoreView(stored, scratch)) restored = other;
    }
    if (!restored) return Fail(restored.error());
    return repository::OpenedBlock{crypto::Sha256(*restored), restored->size()};
  }

 private:
  ChunkTransformerPtr plain_;
  ChunkTransformerPtr sealed_;
};

// The chunk store's calls come from its reading threads; the check's observer hears them one at a time.
class packObserver final : public repository::PackCheckObserver {
 public:
  explicit packObserver(CheckObserver& observer) : observer_(observer) {}
  void PacksStarted(int64_t totalBytes, int64_t packs) override {
    std::lock_guard guard(mutex_);
    observer_.ContentCheckStarted(totalBytes, packs);
  }
  void PackBytesRead(int64_t bytes) override {
    std::lock_guard guard(mutex_);
    observer_.ContentRead(bytes);
  }
  void PackChecked() override {
    std::lock_guard guard(mutex_);
    observer_.ObjectHashed();
  }

 private:
  std::mutex mutex_;
  CheckObserver& observer_;
};

// One chunk of an object of several chunks, read for its content hash; the last one carries what the object
// must add up to.
struct contentPiece {
  std::shared_ptr<ChunkBuffers> buffers;
  std::span<const std::byte> plain;
  std::string problem;  // why the chunk could not be read
  std::string chunk;
  bool last = false;
  uint32_t backup = 0;
  std::string path;
  std::string contentHash;
  int64_t size = 0;
};

class packedCheck {
 public:
  packedCheck(const Context& ctx, const repository::LocalRepositoryPtr& repository,
              const std::shared_ptr<const repository::SecretSealer>& secrets, const CheckOptions& options,
              CheckObserver& observer)
      : ctx_(ctx), repository_(repository), secrets_(secrets), options_(options), observer_(observer) {}

  Result<CheckResult> Run();

 private:
  Status structure();
  Status readStreams();
  Status readStreamsAgain();
  // Reads the backup's entries through its stream and the entry check; calls `each` with every entry and
  // its refusal. A stream that cannot be read whole is damage of every object of the backup.
  Status forEachEntry(uint32_t backup,
                      const std::function<Status(const repository::ManifestEntry&, bool refused)>& each,
                      bool reportRefusals);
  std::string problemText(const std::string& id, const repository::ChunkProblem& p) const;

  const Context& ctx_;
  const repository::LocalRepositoryPtr& repository_;
  const std::shared_ptr<const repository::SecretSealer>& secrets_;
  const CheckOptions& options_;
  CheckObserver& observer_;
  checkReport report_;
  repository::RepositoryContents contents_;
  std::unique_ptr<repository::ChunkStoreCheck> store_;
  std::shared_ptr<blockOpener> opener_;
  std::unique_ptr<packObserver> packObserver_;
  std::vector<bool> streamBroken_;
};

Status packedCheck::structure() {
  auto contents = repository::InspectRepository(ctx_, *repository_);
  if (!contents) return Fail(contents.error());
  contents_ = std::move(*contents);
  if (Status st = inspectBackups(ctx_, *repository_, contents_.ManifestIDs, options_.BackupID, report_);
      !st) {
    return st;
  }
  catalogLeftovers left;
  if (Status st = checkCatalog(*repository_, contents_, options_.BackupID, report_, left); !st) return st;
  reportLeftovers(*repository_, contents_, left, options_.BackupID, report_);
  return {};
}

Status packedCheck::forEachEntry(uint32_t bi,
                                 const std::function<Status(const repository::ManifestEntry&, bool)>& each,
                                 bool reportRefusals) {
  backupState& b = report_.backups[bi];
  const repository::Manifest& m = *b.stored.Manifest;
  if (!m.EntryStream) return {};
  auto buffers = std::make_shared<ChunkBuffers>();
  EntryStreamReader stream(*m.EntryStream, [reader = b.reader, buffers](
                                               const Context& ctx, const repository::ChunkReference& ref) {
    return reader->Read(ctx, ref, *buffers);
  });
  repository::EntryStreamCheck check;
  std::map<std::string, size_t> byText;  // refusals of one text form one finding
  repository::ManifestEntry entry;
  for (size_t index = 0;; ++index) {
    auto more = stream.Next(ctx_, entry);
    if (!more) {
      if (isCancellation(more.error())) return Fail(more.error());
      if (reportRefusals) {
        b.damage.push_back({"entry_stream", more.error().Text(), "", {}, m.EntryCount()});
        streamBroken_[bi] = true;
      }
      return {};
    }
    if (!*more) return {};
    const auto refusal = check.Check(entry, index);
    if (refusal && reportRefusals) {
      std::string text = refusal->Problem.Text();
      auto [it, fresh] = byText.try_emplace(text, b.damage.size());
      if (fresh) b.damage.push_back({refusal->Kind, std::move(text), refusal->ChunkID, {}, -1});
      b.damage[it->second].Objects.push_back(entry.Path);
    }
    if (auto st = each(entry, refusal.has_value()); !st) return st;
  }
}

Status packedCheck::readStreams() {
  repository::ChunkStoreCheckOptions options;
  options.ReadData = options_.ReadData;
  options.AllPacks = options_.BackupID.empty();
  options.Threads = packThreads();
  packObserver_ = std::make_unique<packObserver>(observer_);
  options.Observer = packObserver_.get();
  if (options_.ReadData) {
    auto opener = blockOpener::New(*repository_, secrets_);
    if (!opener) return Fail(opener.error());
    opener_ = std::move(*opener);
    options.Open = [opener = opener_](std::span<const std::byte> stored) { return opener->Open(stored); };
  }
  auto store = repository::ChunkStoreCheck::New(ctx_, *repository_, std::move(options));
  if (!store) return Fail(store.error());
  store_ = std::move(*store);
  streamBroken_.assign(report_.backups.size(), false);
  auto refer = [&](std::string_view identifier, int64_t length) -> Status {
    auto id = crypto::DigestFromHex(identifier);
    if (!id) return {};  // the entry check refuses its entry
    return store_->Refer(*id, static_cast<uint64_t>(std::max<int64_t>(length, 0)));
  };
  for (uint32_t bi = 0; bi < report_.backups.size(); ++bi) {
    backupState& b = report_.backups[bi];
    if (!b.usable || !b.stored.Manifest->EntryStream) continue;
    auto reader = NewChunkReader(repository_, secrets_, *b.stored.Manifest);
    if (!reader) return Fail(Wrap(reader.error(), "das backup {} kann nicht gelesen werden: %w", b.id));
    b.reader = std::move(*reader);
    for (const auto& c : b.stored.Manifest->EntryStream->Chunks) {
      if (auto st = refer(c.Identifier, c.Length); !st) return st;
    }
    auto st = forEachEntry(
        bi,
        [&](const repository::ManifestEntry& e, bool refused) -> Status {
          // A refused entry is damage already and never read; its chunks count as referenced all the same.
          (void)refused;
          for (const auto& c : e.Chunks) {
            if (auto st = refer(c.Identifier, c.LogicalLength); !st) return st;
          }
          return {};
        },
        true);
    if (!st) return st;
  }
  if (auto st = store_->Run(ctx_); !st) return st;
  report_.result.StoreDamage = store_->Findings();
  report_.result.ChunksChecked = store_->ReferencedChunks();
  report_.result.PacksRead = store_->PacksRead();
  report_.result.BytesRead = store_->BytesRead();
  if (options_.BackupID.empty()) {
    report_.result.UnreferencedBlocks = store_->UnreferencedBlocks();
    report_.result.UnreferencedBytes = store_->UnreferencedBytes();
  }
  return {};
}

std::string packedCheck::problemText(const std::string& id, const repository::ChunkProblem& p) const {
  if (p.Kind == repository::ProblemChunkMissing) {
    return Wrap(repository::ErrChunkNotFound, "%w (kennung {}): {}", id, p.Text).Text();
  }
  if (p.Kind == repository::ProblemChunkLength) return fmt::format("der chunk {}: {}", id, p.Text);
  return Wrap(repository::ErrChunkCorrupted, "%w (kennung {}): {}", id, p.Text).Text();
}

// The streams once more: the objects of chunks with problems, and with ReadData the content of every object.
Status packedCheck::readStreamsAgain() {
  if (!store_->AnyProblem() && !options_.ReadData) return {};
  findingCollector found;
  static const std::string kEmptyHash = crypto::Sha256Hex(std::span<const std::byte>());
  std::vector<std::pair<uint32_t, std::string>> mismatched;                // content hash
  std::vector<std::tuple<uint32_t, std::string, int64_t, int64_t>> sized;  // bytes found, bytes named
  std::vector<std::tuple<uint32_t, std::string, std::string, std::string>> unreadable;
  std::set<crypto::Digest> hashedLists;

  // Each chunk in flight holds its stored and its plain bytes (up to the chunker's largest chunk each): a
  // short window keeps that small, and the reads come from the page cache the packs were read into.
  const int workers = std::min(readingThreadCount(), packThreads());
  ChunkBufferPool pool;
  std::optional<OrderedPipeline<contentPiece>> pipeline;
  std::thread consumer;
  if (options_.ReadData) {
    pipeline.emplace(workers, static_cast<size_t>(2 * workers));
    consumer = std::thread([&] {
      std::optional<crypto::Sha256Stream> hash;
      hash.emplace();
      bool broken = false;
      int64_t bytes = 0;
      while (auto piece = pipeline->Next()) {
        if (!piece->problem.empty()) {
          if (!broken) unreadable.emplace_back(piece->backup, piece->path, piece->chunk, piece->problem);
          broken = true;
        }
        if (!broken) {
          hash->Update(piece->plain);
          bytes += static_cast<int64_t>(piece->plain.size());
        }
        piece->buffers.reset();
        if (!piece->last) continue;
        if (!broken) {
          report_.result.BytesRead += bytes;
          if (bytes != piece->size) {
            sized.emplace_back(piece->backup, piece->path, bytes, piece->size);
          } else if (!piece->contentHash.empty() && hash->FinalHex() != piece->contentHash) {
            mismatched.emplace_back(piece->backup, piece->path);
          }
        }
        hash.emplace();
        broken = false;
        bytes = 0;
      }
    });
  }
  // However the reading ends, the consumer is stopped before the collections it fills are used.
  auto stopConsumer = [&] {
    if (!pipeline) return;
    pipeline->Close();
    if (consumer.joinable()) consumer.join();
  };

  Status st;
  for (uint32_t bi = 0; bi < report_.backups.size() && st; ++bi) {
    backupState& b = report_.backups[bi];
    if (!b.usable || !b.reader || streamBroken_[bi]) continue;
    const ChunkReaderPtr reader = b.reader;
    st = forEachEntry(
        bi,
        [&](const repository::ManifestEntry& e, bool refused) -> Status {
          if (refused || e.EntryType != repository::EntryTypeFile) return {};
          bool problem = false;
          for (const auto& c : e.Chunks) {
            auto id = crypto::DigestFromHex(c.Identifier);
            if (!id) continue;
            if (const auto* p = store_->ProblemOf(*id, static_cast<uint64_t>(c.LogicalLength))) {
              found.add(bi, p->Kind, problemText(c.Identifier, *p), c.Identifier, e.Path);
              problem = true;
            }
          }
          if (!options_.ReadData || problem) return {};
          if (e.Chunks.empty()) {
            if (!e.ContentHash.empty() && e.ContentHash != kEmptyHash) mismatched.emplace_back(bi, e.Path);
            return {};
          }
          if (e.Chunks.size() == 1) {
            // The content is the one chunk, whose block was hashed against its identifier.
            if (!e.ContentHash.empty() && e.ContentHash != e.Chunks[0].Identifier)
              mismatched.emplace_back(bi, e.Path);
            return {};
          }
          crypto::Sha256Stream list;
          for (const auto& c : e.Chunks) {
            list.Update(c.Identifier);
            list.Update(std::to_string(c.LogicalLength));
          }
          if (!hashedLists.insert(list.Final()).second) return {};
          ++report_.result.ObjectsHashed;
          for (size_t i = 0; i < e.Chunks.size(); ++i) {
            contentPiece item;
            item.chunk = e.Chunks[i].Identifier;
            item.last = i + 1 == e.Chunks.size();
            item.backup = bi;
            if (item.last) {
              item.path = e.Path;
              item.contentHash = e.ContentHash;
              item.size = e.SizeBytes;
            } else {
              item.path = e.Path;
            }
            const repository::ChunkReference ref = e.Chunks[i];
            pipeline->Submit([this, item = std::move(item), ref, reader, &pool]() mutable {
              if (ctx_.Err()) {
                item.problem = "abgebrochen";
                return std::move(item);
              }
              std::unique_ptr<ChunkBuffers> taken = pool.Take();
              ChunkBuffers* raw = taken.release();
              item.buffers = std::shared_ptr<ChunkBuffers>(
                  raw, [&pool](ChunkBuffers* b) { pool.Give(std::unique_ptr<ChunkBuffers>(b)); });
              auto plain = reader->ReadForContentCheck(ctx_, ref, *item.buffers);
              if (!plain) {
                item.problem = plain.error().Text();
              } else {
                item.plain = *plain;
              }
              return std::move(item);
            });
          }
          return {};
        },
        false);
  }
  stopConsumer();
  if (!st) return st;
  if (auto err = ctx_.Err()) return Fail(*err);
  for (const auto& [bi, path, chunk, why] : unreadable) found.add(bi, "chunk_damaged", why, chunk, path);
  for (const auto& [bi, path] : mismatched) {
    found.add(bi, "content_hash", "der inhalt stimmt nicht mit seiner prüfsumme im manifest überein", "",
              path);
  }
  for (const auto& [bi, path, bytes, named] : sized) {
    found.add(bi, "content_size",
              fmt::format("die chunks ergaben {} byte, das manifest nennt {}", bytes, named), "", path);
  }
  found.moveInto(report_);
  return {};
}

Result<CheckResult> packedCheck::Run() {
  if (auto st = structure(); !st) return Fail(st.error());
  if (auto st = readStreams(); !st) return Fail(st.error());
  if (auto st = readStreamsAgain(); !st) return Fail(st.error());
  CheckResult result = std::move(report_.result);
  result.Backups.reserve(report_.backups.size());
  for (auto& b : report_.backups) result.Backups.push_back({std::move(b.id), std::move(b.damage)});
  return result;
}

}  // namespace

Result<CheckResult> checkPackedRepository(const Context& ctx,
                                          const repository::LocalRepositoryPtr& repository,
                                          const std::shared_ptr<const repository::SecretSealer>& secrets,
                                          const CheckOptions& options, CheckObserver& observer) {
  packedCheck check(ctx, repository, secrets, options, observer);
  return check.Run();
}

}  // namespace holdrim::backupengine
