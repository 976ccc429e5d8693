#include "backupengine/pipeline.h"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "backupengine/engine.h"
#include "platform/crypto/hash.h"

namespace holdrim::backupengine {

namespace {

constexpr int kMaximumDefaultWorkers = 8;
constexpr int kDefaultQueueDepth = 4;

// A queue of fixed capacity between tasks. `close` ends it for the takers once it is empty; `cancel`
// releases every waiting giver (their item is dropped) and, for takers that ask for it, every waiting taker.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Waits for room; false when the queue was cancelled first (the item is not queued).
  bool push(T&& item) {
    std::unique_lock lock(mutex_);
    notFull_.wait(lock, [&] { return cancelled_ || items_.size() < capacity_; });
    if (cancelled_) return false;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // The next item; nothing once the queue is closed and empty, or (with stopOnCancel) once cancelled.
  std::optional<T> pop(bool stopOnCancel) {
    std::unique_lock lock(mutex_);
    notEmpty_.wait(lock, [&] { return !items_.empty() || closed_ || (stopOnCancel && cancelled_); });
    if (items_.empty() || (stopOnCancel && cancelled_)) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    notEmpty_.notify_all();
  }

  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<T> items_;
  bool closed_ = false;
  bool cancelled_ = false;
};

struct pipelineJob {
  int64_t sequence = 0;
  int64_t offset = 0;
  ChunkBuffer data;  // the job's own copy of the chunk's bytes
};

struct pipelineResult {
  int64_t sequence = 0;
  repository::ChunkReference reference;
  bool wasNew = false;
  std::optional<Error> processingError;
};

pipelineResult failed(int64_t sequence, Error err) {
  pipelineResult r;
  r.sequence = sequence;
  r.processingError = std::move(err);
  return r;
}

}  // namespace

Result<bool> repositorySink::hasChunk(const Context& ctx, std::string_view chunkID) {
  return targetRepository_.HasChunk(ctx, chunkID);
}

Result<std::string> repositorySink::storedDigestOf(const Context& ctx, std::string_view chunkID) {
  return targetRepository_.StoredDigestOfChunk(ctx, chunkID);
}

Result<repository::StoredChunk> repositorySink::storeChunk(const Context& ctx, std::string_view chunkID,
                                                           std::span<const std::byte> storedBlock,
                                                           int64_t plainLength) {
  return backupWriter_.WriteTransformedChunk(ctx, chunkID, storedBlock, plainLength);
}

void repositorySink::noteDeduplicated(int64_t plainLength) {
  backupWriter_.NoteDeduplicatedChunk(plainLength);
}

namespace {
// What is left when even the text of an unknown exception cannot be had.
const Error ErrUnexpectedFailure("unerwarteter interner fehler");
}  // namespace

Error errorOfCurrentException() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return ErrOutOfMemory;
  } catch (const std::exception& e) {
    try {
      return Error(fmt::format("unerwarteter interner fehler: {}", e.what()));
    } catch (...) {
      return ErrOutOfMemory;  // only an allocation can fail here
    }
  } catch (...) {
    return ErrUnexpectedFailure;
  }
}

int defaultWorkerCountFor(unsigned logicalProcessors) {
  return std::clamp(static_cast<int>(std::min<unsigned>(logicalProcessors, 1024)), 1, kMaximumDefaultWorkers);
}

// The processors this process may run on (its affinity mask), so that a run restricted to fewer
// processors also starts fewer workers; the machine's count only when the mask cannot be read.
int defaultWorkerCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return defaultWorkerCountFor(static_cast<unsigned>(CPU_COUNT(&set)));
  }
  return defaultWorkerCountFor(std::thread::hardware_concurrency());
}

Result<int> validateWorkerCount(int requested) {
  if (requested < 0) return Fail(fmt::format("die zahl der arbeiter muss positiv sein, war {}", requested));
  if (requested == 0) return defaultWorkerCount();
  return requested;
}

int resolveQueueDepth(int requested) {
  return requested >= 1 ? requested : kDefaultQueueDepth;
}

namespace {

// Hashes one chunk, skips it when the repository holds it, otherwise transforms and stores it.
pipelineResult processSingleChunk(const Context& ctx, const ChunkTransformer& transformer, chunkSink& sink,
                                  ProgressReporter& reporter, pipelineJob&& job) {
  const int64_t n = static_cast<int64_t>(job.data.size());
  pipelineResult result;
  result.sequence = job.sequence;
  repository::ChunkReference& ref = result.reference;
  ref.Identifier = crypto::Sha256Hex(job.data.Plain());
  ref.LogicalOffset = job.offset;
  ref.LogicalLength = n;

  auto present = sink.hasChunk(ctx, ref.Identifier);
  if (!present) return failed(job.sequence, present.error());
  if (*present) {
    // A chunk already in the repository is never transformed.
    reporter.recordDeduplicatedChunk(n);
    auto digest = sink.storedDigestOf(ctx, ref.Identifier);
    if (!digest) return failed(job.sequence, digest.error());
    sink.noteDeduplicated(n);
    ref.StoredDigest = std::move(*digest);
    return result;
  }

  bool compressed = false;
  StoredBlock block = transformer.TransformBuffer(std::move(job.data), compressed);
  auto stored = sink.storeChunk(ctx, ref.Identifier, block.Bytes(), n);
  if (!stored) return failed(job.sequence, stored.error());
  ref.StoredLength = static_cast<int64_t>(block.Bytes().size());
  ref.StoredDigest = std::move(stored->StoredDigest);
  result.wasNew = stored->NewlyWritten;
  if (stored->NewlyWritten) {
    reporter.recordWrittenChunk(n, ref.StoredLength);
    if (!compressed) reporter.recordIncompressibleChunk();
  } else {
    // Stored meanwhile by another worker or run; the session already counted it as deduplicated.
    reporter.recordDeduplicatedChunk(n);
  }
  return result;
}

}  // namespace

Result<std::vector<repository::ChunkReference>> pipeline::process(const Context& ctx, Reader& reader,
                                                                  const ChunkerOptions& options) {
  const Context runContext = ctx.WithCancel();
  BoundedQueue<pipelineJob> jobs(static_cast<size_t>(queueDepth_));
  BoundedQueue<pipelineResult> results(static_cast<size_t>(queueDepth_));
  // The end of the run context releases every task waiting on a queue.
  const Context::Registration onCancel = runContext.OnDone([&] {
    jobs.cancel();
    results.cancel();
  });

  // No exception may leave a task: it would end the process with the session open and the lock held. A
  // task that throws (an allocation failure under a memory limit) keeps its error here and ends the run
  // like a worker error. Copying an existing error allocates nothing, so this works when memory is short.
  std::mutex taskErrorMutex;
  std::optional<Error> taskError;
  auto failTask = [&](Error err) noexcept {
    {
      std::lock_guard guard(taskErrorMutex);
      if (!taskError) taskError = std::move(err);
    }
    runContext.Cancel();
  };

  std::optional<Error> readerError;
  auto runReader = [&] {
    try {
      auto chunker = NewChunker(reader, options);
      while (true) {
        if (auto err = runContext.Err()) {
          readerError = *err;
          break;
        }
        auto chunk = chunker->Next();
        if (!chunk) {
          if (!Is(chunk.error(), ErrEOF)) readerError = chunk.error();
          break;
        }
        pipelineJob job{chunk->Sequence, chunk->Offset, ChunkBuffer::CopyOf(chunk->Data)};
        if (!jobs.push(std::move(job))) {
          readerError = runContext.Err().value_or(ErrCanceled);
          break;
        }
      }
    } catch (...) {
      failTask(errorOfCurrentException());
    }
    jobs.close();
  };

  auto runWorker = [&] {
    try {
      while (auto job = jobs.pop(/*stopOnCancel=*/true)) {
        if (runContext.Done()) return;  // the job is dropped
        pipelineResult r =
            processSingleChunk(runContext, transformer_, sink_, progressReporter_, std::move(*job));
        if (!results.push(std::move(r))) return;
      }
    } catch (...) {
      failTask(errorOfCurrentException());
    }
  };

  std::vector<repository::ChunkReference> references;
  std::optional<Error> workerError;
  try {
    std::jthread readerTask;
    std::vector<std::jthread> workers;
    std::jthread closingTask;
    // Destroyed before the threads are joined: on any way out (also when starting a thread fails) the run
    // context ends first, so no task stays blocked on a queue that nobody serves any more.
    struct CancelOnExit {
      const Context& c;
      ~CancelOnExit() { c.Cancel(); }
    } stopAll{runContext};

    readerTask = std::jthread(runReader);
    workers.reserve(static_cast<size_t>(workerCount_));
    for (int i = 0; i < workerCount_; ++i) workers.emplace_back(runWorker);
    closingTask = std::jthread([&] {
      for (auto& w : workers) w.join();
      results.close();
    });

    std::vector<pipelineResult> kept;
    kept.reserve(64);
    while (auto r = results.pop(/*stopOnCancel=*/false)) {
      if (r->processingError) {
        if (!workerError) {
          workerError = std::move(r->processingError);
          runContext.Cancel();
        }
        continue;
      }
      kept.push_back(std::move(*r));
    }
    closingTask.join();
    readerTask.join();

    if (workerError) return Fail(*workerError);
    if (taskError) return Fail(*taskError);
    if (readerError) return Fail(*readerError);
    if (auto err = ctx.Err()) return Fail(*err);
    std::sort(kept.begin(), kept.end(),
              [](const pipelineResult& a, const pipelineResult& b) { return a.sequence < b.sequence; });
    references.reserve(kept.size());
    for (auto& r : kept) references.push_back(std::move(r.reference));
  } catch (const std::system_error& e) {
    // The system refused a thread; every task already started has ended by now.
    return Fail(fmt::format("die arbeitsschritte konnten nicht gestartet werden: {}", e.what()));
  } catch (...) {
    // The collector itself failed (an allocation); every task has ended by now.
    return Fail(errorOfCurrentException());
  }
  return references;
}

}  // namespace holdrim::backupengine
