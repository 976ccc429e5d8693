#include "backupengine/internal/pipeline.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "backupengine/chunker.h"
#include "backupengine/engine.h"
#include "common/bounded_queue.h"
#include "common/scope.h"
#include "platform/crypto/hash.h"

namespace holdrim::backupengine {

namespace {

constexpr int kMaximumDefaultWorkers = 8;
constexpr int kDefaultQueueDepth = 4;

struct streamState;

struct pipelineJob {
  streamState* stream = nullptr;  // lives until every job of the stream has ended
  int64_t sequence = 0;
  int64_t offset = 0;
  ChunkBuffer data;          // the job's own copy of the chunk's bytes
  bool wholeStream = false;  // the chunk is the whole stream: its identifier is the content hash
  size_t budgeted = 0;       // bytes taken from the run's budget for this job
};

// Bounds the bytes of chunk copies in flight. One job is always admitted when nothing else is in
// flight, so a chunk larger than the whole budget still passes. Only the reading thread takes from the
// budget, so a release wakes that one thread at most.
class byteBudget {
 public:
  explicit byteBudget(size_t limit) : limit_(limit) {}
  // Waits for room; false when cancelled first (nothing is taken).
  bool acquire(size_t n) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return cancelled_ || used_ == 0 || used_ + n <= limit_; });
    if (cancelled_) return false;
    used_ += n;
    return true;
  }
  void release(size_t n) {
    std::lock_guard lock(mutex_);
    used_ -= n;
    room_.notify_one();
  }
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    room_.notify_all();
  }

 private:
  const size_t limit_;
  std::mutex mutex_;
  std::condition_variable room_;
  size_t used_ = 0;
  bool cancelled_ = false;
};

// Lets at most `count` holders compute at the same time; the others wait here, not on the processors.
class computeSlots {
 public:
  explicit computeSlots(int count) : free_(count) {}
  void acquire() {
    std::unique_lock lock(mutex_);
    available_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    ++free_;
    available_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable available_;
  int free_;
};

// Workers beyond the computing ones, which wait on the flushes of their chunk writes. Concurrent flushes
// are grouped by the file system into shared journal commits, so many small chunks (one per small file)
// cost little more than one flush each round.
constexpr int kFlushWaiters = 24;

// Stack of one worker. Most of a run's workers only wait, and every stack counts against the process's
// address-space limit, which the default of 8 MiB per thread would exhaust under a tight limit.
constexpr size_t kWorkerStackBytes = size_t{1} << 20;

// A thread with a stack of kWorkerStackBytes, joined when destroyed.
class workerThread {
 public:
  explicit workerThread(std::function<void()> body)
      : body_(std::make_unique<std::function<void()>>(std::move(body))) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
    const int rc = pthread_create(&thread_, &attributes, &workerThread::run, body_.get());
    pthread_attr_destroy(&attributes);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
  }
  ~workerThread() { pthread_join(thread_, nullptr); }
  workerThread(const workerThread&) = delete;
  workerThread& operator=(const workerThread&) = delete;

 private:
  static void* run(void* body) {
    (*static_cast<std::function<void()>*>(body))();
    return nullptr;
  }
  std::unique_ptr<std::function<void()>> body_;
  pthread_t thread_{};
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
                                                           int64_t plainLength,
                                                           const repository::ChunkWriteOptions& options) {
  return backupWriter_.WriteTransformedChunk(ctx, chunkID, storedBlock, plainLength, options);
}

void repositorySink::noteDeduplicated(int64_t plainLength) {
  backupWriter_.NoteDeduplicatedChunk(plainLength);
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

// The expected mean chunk length for the options: the minimum plus the mean distance to a boundary after
// it, at most the maximum. Sizes the byte budget so that it holds about as many chunks as the queues do.
size_t expectedChunkLength(const ChunkerOptions& options) {
  const int64_t minimum = options.MinimumSize > 0 ? options.MinimumSize : kDefaultMinimumChunkSize;
  int64_t maximum = options.MaximumSize > 0 ? options.MaximumSize : kDefaultMaximumChunkSize;
  maximum = std::max(maximum, minimum);
  const uint64_t mask = options.BoundaryMask != 0 ? options.BoundaryMask : kDefaultBoundaryMask;
  const int64_t spread = static_cast<int64_t>(std::min<uint64_t>(mask, uint64_t{1} << 40)) + 1;
  return static_cast<size_t>(std::min(maximum, minimum + spread));
}

// What the tasks know of one stream while the run goes on.
struct streamState {
  int64_t position = 0;             // the stream's place in the run
  int64_t tag = 0;                  // handed with its chunk writes
  std::atomic<bool> failed{false};  // a worker failed it: its further chunks are dropped
  // Jobs handed to the workers and not yet ended; the stream is done when its reading returned and this is 0.
  std::atomic<int64_t> outstanding{0};
  // Written by the reading thread.
  std::optional<Error> readerError;
  bool started = false;
  bool readToEnd = false;
  int64_t chunkCount = 0;
  // The content hash, fed chunk by chunk in stream order by the workers (not for a one-chunk stream, whose
  // identifier is its content hash): `hashedUpTo`, under the turn mutex, is the sequence whose turn it is.
  std::unique_ptr<crypto::Sha256Stream> contentHash;
  int64_t hashedUpTo = 0;
  // Under the results mutex.
  std::optional<Error> workerError;
  std::vector<pipelineResult> kept;
  std::string wholeStreamHash;
};

// A held compute slot, given back when the holder leaves.
class heldSlot {
 public:
  explicit heldSlot(computeSlots& slots) : slots_(slots) { slots_.acquire(); }
  ~heldSlot() { release(); }
  heldSlot(const heldSlot&) = delete;
  heldSlot& operator=(const heldSlot&) = delete;
  void release() {
    if (held_) slots_.release();
    held_ = false;
  }
  void acquire() {
    if (!held_) slots_.acquire();
    held_ = true;
  }

 private:
  computeSlots& slots_;
  bool held_ = true;
};

constexpr int64_t kNothingGivenUp = std::numeric_limits<int64_t>::max();

}  // namespace

// The state of one run: the calling thread reads the streams, the workers process their chunks, the
// results are kept per stream and each stream's content hash is fed in order; the outcomes are taken in
// the order the streams were read. No exception may leave a task: it would end the process with the session
// open and the lock held. A task that throws (an allocation failure under a memory limit) fails the stream
// it worked on, like a worker error. Copying an existing error allocates nothing, so this works when memory
// is short.
class pipelineRun::impl {
 public:
  impl(const pipeline& owner, const Context& ctx, size_t meanChunk)
      : owner_(owner),
        ctx_(ctx),
        runContext_(ctx.WithCancel()),
        budget_(static_cast<size_t>(owner.queueDepth_ + owner.workerCount_) * std::max<size_t>(meanChunk, 1)),
        jobs_(static_cast<size_t>(owner.queueDepth_)),
        slots_(owner.workerCount_) {}

  // Starts the tasks; false (with the reason) when the system refuses the computing workers.
  Status start();
  // Ends every task: the run context is cancelled unless every stream was taken, the queue closed, the
  // workers joined. The streams' states go only afterwards.
  void stop();

  void read(const pipelineStream& stream, int64_t position);
  bool givenUp(int64_t position) const { return position >= limit_.load(); }
  void giveUpAfter(int64_t position);
  size_t pending() const { return streams_.size(); }
  bool oldestDone() const { return streams_.front()->outstanding.load() == 0; }
  streamOutcome takeOldest();

 private:
  // --- Work (the worker tasks) ---
  void work();
  // One job taken from the queue, with the budget it holds; `abandoned` when its stream was given up.
  struct chunkWork {
    pipelineJob job;
    size_t budgeted = 0;
    bool abandoned = false;
    void releaseBytes(byteBudget& budget) {
      budget.release(budgeted);
      budgeted = 0;
    }
  };
  pipelineResult processSingleChunk(chunkWork& work);
  pipelineResult storeNewChunk(chunkWork& work, pipelineResult result, heldSlot& slot);
  // --- Results in order ---
  void keep(streamState& s, pipelineResult&& r, bool wholeStream);
  bool hashInOrder(streamState& s, int64_t sequence, std::span<const std::byte> plain);
  // Every waiter looks again whether its stream or the run was given up.
  void wakeTurnWaiters() {
    std::lock_guard guard(turnMutex_);
    for (auto& [turn, waiter] : turnWaiters_) waiter->notify_one();
  }
  // A job of the stream has ended; the reading thread is woken when it waits for this stream.
  void jobEnded(streamState& s) {
    if (s.outstanding.fetch_sub(1) != 1) return;
    if (awaited_.load() != &s) return;
    { std::lock_guard guard(doneMutex_); }
    done_.notify_one();
  }
  void wakeReadingThread() {
    { std::lock_guard guard(doneMutex_); }
    done_.notify_one();
  }
  streamOutcome outcomeOf(streamState& s);

  const pipeline& owner_;
  const Context& ctx_;
  const Context runContext_;
  byteBudget budget_;
  BoundedQueue<pipelineJob> jobs_;
  computeSlots slots_;
  // Workers wait for their chunk's turn in its stream's content hash, each on a condition variable of its
  // own, registered under the stream and sequence it waits for: a chunk hashed wakes exactly the worker
  // whose chunk comes next, not every waiting worker.
  std::mutex turnMutex_;
  std::map<std::pair<const streamState*, int64_t>, std::condition_variable*> turnWaiters_;
  // The reading thread waits here for the oldest stream to be done.
  std::mutex doneMutex_;
  std::condition_variable done_;
  std::atomic<streamState*> awaited_{nullptr};
  // Streams at this position or later are given up: an earlier one failed.
  std::atomic<int64_t> limit_{kNothingGivenUp};
  std::mutex resultsMutex_;
  // The streams read and not yet taken, oldest first; and those taken while jobs of theirs were still
  // queued (only after a cancellation), kept until the workers have ended.
  std::deque<std::unique_ptr<streamState>> streams_;
  std::vector<std::unique_ptr<streamState>> retired_;
  std::optional<Context::Registration> onCancel_;
  std::vector<std::unique_ptr<workerThread>> workers_;
  bool stopped_ = false;
};

Status pipelineRun::impl::start() {
  // The end of the run context releases every task waiting on the queue, the budget or a turn, and the
  // reading thread waiting for a stream.
  onCancel_.emplace(runContext_.OnDone([this] {
    jobs_.Cancel();
    budget_.cancel();
    wakeTurnWaiters();
    wakeReadingThread();
  }));
  const int threads = owner_.workerCount_ + kFlushWaiters;
  workers_.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    try {
      workers_.push_back(std::make_unique<workerThread>([this] { work(); }));
    } catch (const std::system_error& e) {
      // The computing workers are needed; fewer waiting ones only mean fewer flushes side by side.
      if (i >= owner_.workerCount_) break;
      stop();
      return Fail(fmt::format("die arbeitsschritte konnten nicht gestartet werden: {}", e.what()));
    }
  }
  return {};
}

void pipelineRun::impl::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Streams still in work are given up; a run whose streams were all taken ends its tasks by closing the
  // queue alone.
  if (!streams_.empty()) runContext_.Cancel();
  jobs_.Close();
  workers_.clear();  // joins
}

void pipelineRun::impl::giveUpAfter(int64_t position) {
  int64_t current = limit_.load();
  while (position + 1 < current && !limit_.compare_exchange_weak(current, position + 1)) {
  }
  wakeTurnWaiters();  // also those of a stream that failed itself
}

// Cuts one stream into jobs, each a copy of its chunk taken from the byte budget.
void pipelineRun::impl::read(const pipelineStream& stream, int64_t position) {
  streams_.push_back(std::make_unique<streamState>());
  streamState& s = *streams_.back();
  s.position = position;
  s.tag = stream.tag;
  if (auto err = runContext_.Err()) {
    s.readerError = *err;
    return;
  }
  if (givenUp(position)) return;
  s.started = true;
  // A job pushed is counted before it can end; one the queue refused is taken back.
  const auto push = [&](pipelineJob&& job) {
    s.outstanding.fetch_add(1);
    if (jobs_.Push(std::move(job))) return true;
    s.outstanding.fetch_sub(1);
    return false;
  };
  try {
    auto chunker = NewChunker(*stream.reader, stream.options);
    while (true) {
      if (auto err = runContext_.Err()) {
        s.readerError = *err;
        return;
      }
      if (s.failed || givenUp(position)) return;  // this stream or an earlier one failed
      auto chunk = chunker->Next();
      if (!chunk) {
        if (Is(chunk.error(), ErrEOF)) {
          s.readToEnd = true;
        } else {
          s.readerError = chunk.error();
          giveUpAfter(position);
        }
        return;
      }
      const bool whole = chunk->Sequence == 0 && chunker->Exhausted();
      if (!whole && !s.contentHash) s.contentHash = std::make_unique<crypto::Sha256Stream>();
      const size_t n = chunk->Data.size();
      if (!budget_.acquire(n)) {
        s.readerError = runContext_.Err().value_or(ErrCanceled);
        return;
      }
      ScopeExit giveBack([&] { budget_.release(n); });
      pipelineJob job{&s, chunk->Sequence, chunk->Offset, ChunkBuffer::CopyOf(chunk->Data), whole, n};
      s.chunkCount += 1;
      if (!push(std::move(job))) {
        s.readerError = runContext_.Err().value_or(ErrCanceled);
        return;
      }
      giveBack.Dismiss();  // the job holds the bytes now
    }
  } catch (...) {
    s.readerError = errorOfCurrentException();
    s.readToEnd = false;
    giveUpAfter(position);
  }
}

streamOutcome pipelineRun::impl::takeOldest() {
  std::unique_ptr<streamState> state = std::move(streams_.front());
  streams_.pop_front();
  streamState& s = *state;
  if (s.outstanding.load() != 0) {
    awaited_.store(&s);
    std::unique_lock lock(doneMutex_);
    done_.wait(lock, [&] { return s.outstanding.load() == 0 || runContext_.Done(); });
    lock.unlock();
    awaited_.store(nullptr);
  }
  streamOutcome outcome = outcomeOf(s);
  // Jobs of the stream may still lie in the queue of a cancelled run; the state stays until the workers
  // have ended.
  if (s.outstanding.load() != 0) retired_.push_back(std::move(state));
  return outcome;
}

streamOutcome pipelineRun::impl::outcomeOf(streamState& s) {
  streamOutcome o;
  o.started = s.started;
  std::lock_guard guard(resultsMutex_);
  if (s.workerError) {
    o.error = std::move(s.workerError);
  } else if (s.readerError) {
    o.error = std::move(s.readerError);
  } else if (s.started && (!s.readToEnd || s.outstanding.load() != 0 ||
                           static_cast<int64_t>(s.kept.size()) != s.chunkCount)) {
    // Stopped or dropped: by the caller's cancellation, or because an earlier stream failed.
    o.error = ctx_.Err().value_or(ErrCanceled);
  }
  if (o.error || !s.started) return o;
  std::sort(s.kept.begin(), s.kept.end(),
            [](const pipelineResult& a, const pipelineResult& b) { return a.sequence < b.sequence; });
  o.references.reserve(s.kept.size());
  for (auto& r : s.kept) o.references.push_back(std::move(r.reference));
  if (!s.wholeStreamHash.empty()) {
    o.contentHash = std::move(s.wholeStreamHash);
  } else if (s.contentHash) {
    o.contentHash = s.contentHash->FinalHex();
  } else {
    o.contentHash = crypto::Sha256Hex(std::span<const std::byte>());  // the empty stream
  }
  o.complete = true;
  return o;
}

void pipelineRun::impl::work() {
  while (auto job = jobs_.Pop(/*stopOnCancel=*/true)) {
    streamState& s = *job->stream;
    const bool whole = job->wholeStream;
    const int64_t sequence = job->sequence;
    const size_t budgeted = job->budgeted;
    chunkWork work{std::move(*job), budgeted};
    job.reset();
    if (!runContext_.Done() && !givenUp(s.position) && !s.failed) {
      pipelineResult r;
      try {
        r = processSingleChunk(work);
      } catch (...) {
        r = failed(sequence, errorOfCurrentException());
      }
      if (!work.abandoned) keep(s, std::move(r), whole);
    }
    work.job = pipelineJob();
    if (work.budgeted > 0) work.releaseBytes(budget_);
    jobEnded(s);  // the last touch of the stream's state
  }
}

// Hashes one chunk, skips it when the repository holds it, otherwise transforms and stores it. Only the
// waiting on the stream's turn and on the store happens outside the compute slots.
pipelineResult pipelineRun::impl::processSingleChunk(chunkWork& work) {
  const pipelineJob& job = work.job;
  const int64_t n = static_cast<int64_t>(job.data.size());
  pipelineResult result;
  result.sequence = job.sequence;
  repository::ChunkReference& ref = result.reference;
  heldSlot slot(slots_);
  ref.Identifier = crypto::Sha256Hex(job.data.Plain());
  ref.LogicalOffset = job.offset;
  ref.LogicalLength = n;
  slot.release();
  if (!job.wholeStream && !hashInOrder(*job.stream, job.sequence, job.data.Plain())) {
    work.abandoned = true;  // the stream was given up meanwhile
    return result;
  }
  slot.acquire();

  auto present = owner_.sink_.hasChunk(runContext_, ref.Identifier);
  if (!present) return failed(job.sequence, present.error());
  if (!*present) return storeNewChunk(work, std::move(result), slot);
  // A chunk already in the repository is never transformed.
  owner_.progressReporter_.recordDeduplicatedChunk(n);
  auto digest = owner_.sink_.storedDigestOf(runContext_, ref.Identifier);
  if (!digest) return failed(job.sequence, digest.error());
  owner_.sink_.noteDeduplicated(n);
  ref.StoredDigest = std::move(*digest);
  return result;
}

pipelineResult pipelineRun::impl::storeNewChunk(chunkWork& work, pipelineResult result, heldSlot& slot) {
  repository::ChunkReference& ref = result.reference;
  const int64_t n = ref.LogicalLength;
  bool compressed = false;
  StoredBlock block = owner_.transformer_.TransformBuffer(std::move(work.job.data), compressed);
  slot.release();
  ref.StoredLength = static_cast<int64_t>(block.Bytes().size());
  // Once its bytes are in the chunk file the block is freed and its budget given back, so the memory of
  // the run does not grow with the number of writes waiting on their flushes.
  auto taken = [&] {
    block = StoredBlock();
    work.releaseBytes(budget_);
  };
  repository::ChunkWriteOptions writeOptions;
  writeOptions.Tag = work.job.stream->tag;
  writeOptions.BytesTaken = taken;
  auto stored = owner_.sink_.storeChunk(runContext_, ref.Identifier, block.Bytes(), n, writeOptions);
  if (!stored) return failed(result.sequence, stored.error());
  ref.StoredDigest = std::move(stored->StoredDigest);
  result.wasNew = stored->NewlyWritten;
  if (stored->NewlyWritten) {
    owner_.progressReporter_.recordWrittenChunk(n, ref.StoredLength);
    if (!compressed) owner_.progressReporter_.recordIncompressibleChunk();
  } else {
    // Stored meanwhile by another worker or run; the session already counted it as deduplicated.
    owner_.progressReporter_.recordDeduplicatedChunk(n);
  }
  return result;
}

void pipelineRun::impl::keep(streamState& s, pipelineResult&& r, bool wholeStream) {
  std::lock_guard guard(resultsMutex_);
  if (r.processingError) {
    if (!s.workerError) s.workerError = std::move(r.processingError);
    s.failed = true;
    giveUpAfter(s.position);
    return;
  }
  if (wholeStream) s.wholeStreamHash = r.reference.Identifier;
  s.kept.push_back(std::move(r));
}

// Waits for the chunk's turn and feeds it into the stream's content hash; false when the stream or the run
// was given up meanwhile (an earlier chunk may never come).
bool pipelineRun::impl::hashInOrder(streamState& s, int64_t sequence, std::span<const std::byte> plain) {
  const auto mayGoOn = [&] {
    return s.hashedUpTo == sequence || s.failed || givenUp(s.position) || runContext_.Done();
  };
  std::unique_lock lock(turnMutex_);
  if (!mayGoOn()) {
    std::condition_variable turn;
    const auto waiting = turnWaiters_.emplace(std::pair{&s, sequence}, &turn).first;
    turn.wait(lock, mayGoOn);
    turnWaiters_.erase(waiting);
  }
  if (s.hashedUpTo != sequence) return false;
  lock.unlock();
  {
    heldSlot slot(slots_);
    s.contentHash->Update(plain);
  }
  lock.lock();
  s.hashedUpTo = sequence + 1;
  // Under the lock: the waiter's condition variable lives only as long as it waits.
  if (const auto next = turnWaiters_.find({&s, sequence + 1}); next != turnWaiters_.end()) {
    next->second->notify_one();
  }
  return true;
}

// ---- pipelineRun -----------------------------------------------------------------------------------------

pipelineRun::pipelineRun(std::unique_ptr<impl> state) : impl_(std::move(state)) {}

pipelineRun::~pipelineRun() {
  if (impl_) impl_->stop();
}

Result<std::unique_ptr<pipelineRun>> pipelineRun::Start(const pipeline& owner, const Context& ctx,
                                                        const ChunkerOptions& chunking) {
  auto state = std::make_unique<impl>(owner, ctx, expectedChunkLength(chunking));
  if (auto st = state->start(); !st) return Fail(st.error());
  return std::make_unique<pipelineRun>(std::move(state));
}

void pipelineRun::Read(const pipelineStream& stream, int64_t position) {
  impl_->read(stream, position);
}
bool pipelineRun::GivenUp(int64_t position) const {
  return impl_->givenUp(position);
}
void pipelineRun::GiveUpAfter(int64_t position) {
  impl_->giveUpAfter(position);
}
size_t pipelineRun::Pending() const {
  return impl_->pending();
}
bool pipelineRun::OldestDone() const {
  return impl_->oldestDone();
}
streamOutcome pipelineRun::TakeOldest() {
  return impl_->takeOldest();
}

// ---- the pipeline's own calls ----------------------------------------------------------------------------

Result<std::vector<streamOutcome>> pipeline::processAll(const Context& ctx,
                                                        std::span<const pipelineStream> streams) {
  ChunkerOptions budgetOptions;
  size_t meanChunk = 0;
  for (const auto& s : streams) {
    if (expectedChunkLength(s.options) > meanChunk) {
      meanChunk = expectedChunkLength(s.options);
      budgetOptions = s.options;
    }
  }
  auto run = pipelineRun::Start(*this, ctx, budgetOptions);
  if (!run) return Fail(run.error());
  std::vector<streamOutcome> outcomes(streams.size());
  size_t read = 0;
  for (; read < streams.size(); ++read) {
    const auto position = static_cast<int64_t>(read);
    if ((*run)->GivenUp(position)) break;
    (*run)->Read(streams[read], position);
    if (ctx.Done()) {
      ++read;
      break;
    }
  }
  for (size_t i = 0; i < read; ++i) outcomes[i] = (*run)->TakeOldest();
  return outcomes;
}

Result<std::vector<repository::ChunkReference>> pipeline::process(const Context& ctx, Reader& reader,
                                                                  const ChunkerOptions& options) {
  try {
    const pipelineStream stream{&reader, options, 0};
    auto outcomes = processAll(ctx, std::span<const pipelineStream>(&stream, 1));
    if (!outcomes) return Fail(outcomes.error());
    streamOutcome& o = (*outcomes)[0];
    if (o.error) return Fail(*o.error);
    if (auto err = ctx.Err()) return Fail(*err);
    return std::move(o.references);
  } catch (...) {
    return Fail(errorOfCurrentException());
  }
}

}  // namespace holdrim::backupengine
