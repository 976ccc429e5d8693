/*
 * Exercises the chunk pipeline without a repository: streams are cut into chunks, transformed and
 * stored by several workers, and the references must still come back in stream order. An in-memory
 * sink takes the place of the store and can delay, fail or cancel at a chosen call, which lets the
 * tests steer the timing between workers. Sink and progress reporter belong to the fixture and
 * outlive the single runs, so their counts add up unless a test resets them. The last tests cover
 * the rules for worker counts and queue depth and the use of one transformer by several threads.
 */
#include "backupengine/internal/pipeline.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "backupengine/random_bytes.h"
#include "platform/crypto/hash.h"

namespace holdrim::backupengine {
namespace {

using namespace std::chrono_literals;

// An in-memory chunk store that can be slowed down and made to fail, with the same rules as the real one:
// an existing chunk is never rewritten and is reported as not newly written.
class MemorySink final : public chunkSink {
 public:
  // Workers call the sink concurrently, so each access to the map during a run takes the lock.
  Result<bool> hasChunk(const Context&, std::string_view id) override {
    std::lock_guard lock(mu_);
    return chunks_.contains(std::string(id));
  }
  Result<std::string> storedDigestOf(const Context&, std::string_view id) override {
    std::lock_guard lock(mu_);
    auto it = chunks_.find(std::string(id));
    if (it == chunks_.end()) return Fail("fehlt");
    return crypto::Sha256Hex(it->second);
  }
  // The order of steps matters: count the call, run the hooks and the delay, look at the context,
  // and only then insert. A call that fails or is cancelled therefore leaves nothing in the map.
  Result<repository::StoredChunk> storeChunk(const Context& ctx, std::string_view id,
                                             std::span<const std::byte> block, int64_t plainLength,
                                             const repository::ChunkWriteOptions&) override {
    // fetch_add returns the old value, so the first call has number 0 and a hook testing for 3
    // acts on the fourth.
    const int call = stores_.fetch_add(1);
    if (onStoreOfLength_) {
      // The hooks run before the lock is taken, so one that sleeps or waits holds up only its own
      // worker.
      if (auto err = onStoreOfLength_(plainLength)) return Fail(*err);
    }
    // Spreads the calls over 0 to 1999 microseconds without randomness: call 1 sleeps 1919, call 2
    // 1838 and call 3 1757, so calls made later tend to finish earlier.
    if (jitter_) std::this_thread::sleep_for(std::chrono::microseconds((call * 7919) % 2000));
    if (onStore_) {
      if (auto err = onStore_(call)) return Fail(*err);
    }
    // Checked after the hooks, so a hook that cancels the context makes its own call fail.
    if (auto err = ctx.Err()) return Fail(*err);
    std::lock_guard lock(mu_);
    // try_emplace leaves an existing block alone. The digest is taken from the block in the map,
    // so a worker that lost the race reports the digest of what is really stored, together with
    // false.
    auto [it, inserted] = chunks_.try_emplace(std::string(id), block.begin(), block.end());
    return repository::StoredChunk{crypto::Sha256Hex(it->second), inserted};
  }
  void noteDeduplicated(int64_t n) override {
    notedChunks_.fetch_add(1);
    notedBytes_.fetch_add(n);
  }

  void Put(const std::string& id, std::vector<std::byte> block) { chunks_[id] = std::move(block); }
  size_t Count() {
    std::lock_guard lock(mu_);
    return chunks_.size();
  }
  // Returns a copy, which the caller can use after the lock is released.
  std::vector<std::byte> Get(const std::string& id) {
    std::lock_guard lock(mu_);
    return chunks_.at(id);
  }

  // The flag and the hooks are plain members read by the workers, so they must be set before a run
  // starts and left alone until it ends.
  bool jitter_ = false;
  std::function<std::optional<Error>(int)> onStore_;
  std::function<std::optional<Error>(int64_t plainLength)> onStoreOfLength_;
  // Counts attempts, including those that fail, and is reset by tests whose hooks depend on call
  // numbers.
  std::atomic<int> stores_{0};
  std::atomic<int> notedChunks_{0};
  std::atomic<int64_t> notedBytes_{0};

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::byte>> chunks_;
};

// A stream that never ends.
class EndlessReader final : public Reader {
 public:
  // Fills the whole buffer every time and never reports an end, so a run over it returns only when
  // something else stops the pipeline.
  Result<size_t> Read(std::span<std::byte> buf) override {
    for (auto& b : buf) b = static_cast<std::byte>(rng_());
    return buf.size();
  }

 private:
  std::mt19937 rng_{4};
};

// Delivers all its data and then reports an error where other readers would report the end. It
// does not own the bytes, so they must outlive it.
class FailingReader final : public Reader {
 public:
  FailingReader(std::span<const std::byte> data) : data_(data) {}
  Result<size_t> Read(std::span<std::byte> buf) override {
    if (pos_ == data_.size()) return Fail("lesefehler auf dem gerät");
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  std::span<const std::byte> data_;
  size_t pos_ = 0;
};

// With at most 8192 bytes per chunk, 300 KiB gives at least 38 chunks and 400 KiB at least 50.
const ChunkerOptions kSmallChunks{.MinimumSize = 1024, .MaximumSize = 8192, .BoundaryMask = 0x7FF};

// The transformer has no key. Because the sink is shared by all runs of a test, a second run finds
// the chunks of the first.
struct PipelineTest : testing::Test {
  ChunkTransformerPtr transformer = *NewChunkTransformer("fast", {});
  MemorySink sink;
  std::unique_ptr<ProgressReporter> reporter = NewProgressReporter(nullptr, 0ns);

  // Builds a fresh pipeline for each call but uses the fixture's current sink and reporter, so a
  // test can replace the reporter between calls.
  Result<std::vector<repository::ChunkReference>> Run(std::span<const std::byte> data, int workers = 4,
                                                      const Context& ctx = Context::Background(),
                                                      ChunkerOptions options = kSmallChunks) {
    MemoryReader r(data);
    pipeline p(*transformer, sink, workers, 4, *reporter);
    return p.process(ctx, r, options);
  }
};

TEST_F(PipelineTest, ReferencesComeBackInStreamOrder) {
  sink.jitter_ = true;  // workers finish out of order
  auto data = RandomBytes(300 * 1024, 1);
  // Some compressible stretches, so both markers occur.
  std::fill(data.begin() + 50000, data.begin() + 90000, std::byte{'a'});
  auto refs = Run(data, 4);
  ASSERT_TRUE(refs) << refs.error().Text();
  ASSERT_GT(refs->size(), 30u);
  // Each reference must start where the previous one ended. With the final comparison against the
  // data size this rules out gaps, overlaps and a missing tail.
  int64_t offset = 0;
  for (const auto& ref : *refs) {
    ASSERT_EQ(ref.LogicalOffset, offset);
    const auto plain = std::span(data).subspan(offset, ref.LogicalLength);
    EXPECT_EQ(ref.Identifier, crypto::Sha256Hex(plain));
    const auto block = sink.Get(ref.Identifier);
    // Zero for a chunk that another worker had already stored when this one looked.
    if (ref.StoredLength != 0) {
      EXPECT_EQ(ref.StoredLength, static_cast<int64_t>(block.size()));
    }
    EXPECT_EQ(ref.StoredDigest, crypto::Sha256Hex(block));
    auto back = transformer->Restore(block);
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::equal(back->begin(), back->end(), plain.begin(), plain.end()));
    offset += ref.LogicalLength;
  }
  EXPECT_EQ(offset, static_cast<int64_t>(data.size()));
  const Progress p = reporter->Snapshot();
  EXPECT_EQ(p.BytesProcessed, offset);
  // The run of 'a' gives some identical chunks, which are stored once.
  EXPECT_EQ(p.ChunksWritten + p.ChunksDeduplicated, static_cast<int64_t>(refs->size()));
  // When two workers store the same chunk, only the insertion counts as written, so this number
  // matches the distinct chunks in the sink.
  EXPECT_EQ(static_cast<size_t>(p.ChunksWritten), sink.Count());
  EXPECT_GT(p.ChunksIncompressible, 0);
  // Strictly between zero and all: the random parts do not compress, the run of equal bytes does.
  EXPECT_LT(p.ChunksIncompressible, p.ChunksWritten);
}

TEST_F(PipelineTest, EmptyStreamStoresNothing) {
  auto refs = Run({});
  ASSERT_TRUE(refs);
  // An empty stream has no references at all, rather than one to an empty chunk.
  EXPECT_TRUE(refs->empty());
  EXPECT_EQ(sink.Count(), 0u);
}

TEST_F(PipelineTest, ChunksAlreadyPresentAreNotStoredAgain) {
  const auto data = RandomBytes(100 * 1024, 2);
  auto first = Run(data);
  ASSERT_TRUE(first);
  const int storesBefore = sink.stores_.load();
  // A new reporter starts at zero, so the numbers below belong to the second run alone.
  reporter = NewProgressReporter(nullptr, 0ns);
  auto second = Run(data);
  ASSERT_TRUE(second);
  // No further call at all: chunks that are present are recognised before the store is asked to
  // write.
  EXPECT_EQ(sink.stores_.load(), storesBefore);
  ASSERT_EQ(second->size(), first->size());
  for (size_t i = 0; i < first->size(); ++i) {
    EXPECT_EQ((*second)[i].Identifier, (*first)[i].Identifier);
    EXPECT_EQ((*second)[i].StoredDigest, (*first)[i].StoredDigest);
    // Nothing was written for these chunks, so their references carry a stored length of 0, while
    // the digest is looked up from the sink.
    EXPECT_EQ((*second)[i].StoredLength, 0);
  }
  EXPECT_EQ(sink.notedChunks_.load(), static_cast<int>(first->size()));
  // Deduplicated bytes are counted by plain length, so they add up to the 102400 bytes of the
  // input and not to the smaller or larger stored size.
  EXPECT_EQ(sink.notedBytes_.load(), static_cast<int64_t>(data.size()));
  const Progress p = reporter->Snapshot();
  EXPECT_EQ(p.ChunksDeduplicated, static_cast<int64_t>(first->size()));
  EXPECT_EQ(p.BytesDeduplicated, static_cast<int64_t>(data.size()));
  EXPECT_EQ(p.ChunksWritten, 0);
}

TEST_F(PipelineTest, IdenticalChunksWithinOneStreamAreStoredOnce) {
  // Fixed-size chunks of 4 KiB: the stream holds the same chunk eight times.
  const auto piece = RandomBytes(4096, 3);
  std::vector<std::byte> data;
  for (int i = 0; i < 8; ++i) data.insert(data.end(), piece.begin(), piece.end());
  // Equal lower and upper limits force a cut every 4096 bytes, so 32768 bytes become eight equal
  // chunks.
  auto refs = Run(data, 4, Context::Background(), {.MinimumSize = 4096, .MaximumSize = 4096});
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 8u);
  for (const auto& ref : *refs) EXPECT_EQ(ref.Identifier, (*refs)[0].Identifier);
  EXPECT_EQ(sink.Count(), 1u);
  const Progress p = reporter->Snapshot();
  // Several workers may find the chunk absent and try to store it at once. The sink accepts one
  // insertion, and the others must be counted as deduplicated, which gives 1 and 7.
  EXPECT_EQ(p.ChunksWritten, 1);
  EXPECT_EQ(p.ChunksDeduplicated, 7);
}

TEST_F(PipelineTest, FirstWorkerErrorWins) {
  const Error storeFailed("der datenträger ist voll");
  sink.onStore_ = [&](int call) -> std::optional<Error> {
    // Calls 0 to 2 succeed and the fourth one fails.
    if (call == 3) return storeFailed;
    if (call > 3) {
      // Later failures arrive clearly after the first one.
      std::this_thread::sleep_for(30ms);
      return Error("eine spätere störung");
    }
    return std::nullopt;
  };
  const auto data = RandomBytes(400 * 1024, 4);
  for (int workers : {1, 3}) {
    // The hook goes by call numbers, so the count has to start again. Chunks stored by the
    // previous pass are found present and make no call, but with at least 50 chunks enough calls
    // remain to reach number 3.
    sink.stores_ = 0;
    auto refs = Run(data, workers);
    ASSERT_FALSE(refs);
    EXPECT_TRUE(refs.error().SameAs(storeFailed)) << refs.error().Text();
  }
  // An endless stream ends as well: the reader stops at its next wait.
  sink.stores_ = 0;
  EndlessReader endless;
  pipeline p(*transformer, sink, 2, 4, *reporter);
  auto refs = p.process(Context::Background(), endless, kSmallChunks);
  // Getting here at all shows that a failing worker also stops the reading side, since the stream
  // itself has no end.
  ASSERT_FALSE(refs);
  EXPECT_TRUE(refs.error().SameAs(storeFailed));
}

// One run over several streams: a later stream that fails first neither hides an earlier stream that fails
// after it nor stops it; an earlier stream that succeeds after the failure is complete, with its own
// references and content hash.
TEST_F(PipelineTest, StreamsFailInOrderWhateverFinishesFirst) {
  const Error early("fehler der ersten quelle");
  const Error late("fehler der zweiten quelle");
  // Single-chunk streams (below the minimum chunk size), told apart by their lengths.
  const auto first = RandomBytes(1000, 21);
  const auto second = RandomBytes(1001, 22);
  const auto third = RandomBytes(20000, 23);
  // The failing pass has to come first. It leaves the chunk of the first stream unstored, so the
  // second pass calls the store for it again; the other way round the chunk would already be
  // present and the hook would not be asked.
  for (bool firstFails : {true, false}) {
    SCOPED_TRACE(firstFails ? "die erste quelle scheitert danach" : "die erste quelle gelingt danach");
    // A promise can be fulfilled only once, so each pass needs its own.
    std::promise<void> secondFailed;
    std::shared_future<void> secondHasFailed = secondFailed.get_future().share();
    sink.onStoreOfLength_ = [&](int64_t n) -> std::optional<Error> {
      if (n == 1001) {
        secondFailed.set_value();
        return late;
      }
      if (n == 1000) {
        // The first stream finishes only after the second one failed.
        EXPECT_EQ(secondHasFailed.wait_for(10s), std::future_status::ready);
        if (firstFails) return early;
      }
      return std::nullopt;
    };
    MemoryReader r0(first), r1(second), r2(third);
    const std::vector<pipelineStream> streams{
        {&r0, kSmallChunks, 0}, {&r1, kSmallChunks, 1}, {&r2, kSmallChunks, 2}};
    pipeline p(*transformer, sink, 1, 4, *reporter);
    auto outcomes = p.processAll(Context::Background(), streams);
    ASSERT_TRUE(outcomes) << outcomes.error().Text();
    ASSERT_EQ(outcomes->size(), 3u);
    const streamOutcome& o0 = (*outcomes)[0];
    const streamOutcome& o1 = (*outcomes)[1];
    ASSERT_TRUE(o1.error);
    EXPECT_TRUE(o1.error->SameAs(late));
    // A failed stream is marked incomplete, so a caller cannot take its partial references for a
    // whole file.
    EXPECT_FALSE(o1.complete);
    if (firstFails) {
      ASSERT_TRUE(o0.error);
      EXPECT_TRUE(o0.error->SameAs(early)) << o0.error->Text();
      EXPECT_FALSE(o0.complete);
    } else {
      EXPECT_FALSE(o0.error) << o0.error->Text();
      ASSERT_TRUE(o0.complete);
      ASSERT_EQ(o0.references.size(), 1u);
      EXPECT_EQ(o0.references[0].Identifier, crypto::Sha256Hex(first));
      EXPECT_EQ(o0.contentHash, crypto::Sha256Hex(first));
    }
  }
}

// Streams of one run keep their own order and content hash, whether they are empty, one chunk or many.
TEST_F(PipelineTest, EveryStreamKeepsItsOwnOrderAndHash) {
  sink.jitter_ = true;
  std::vector<std::vector<std::byte>> data;
  for (size_t i = 0; i < 24; ++i) {
    const size_t sizes[] = {0, 500, 1024, 3000, 40000};
    // Adding i varies the lengths around the minimum of 1024: i = 0 is empty, i = 1 has 501 bytes,
    // i = 2 has 1026 and i = 4 has 40004.
    data.push_back(RandomBytes(sizes[i % 5] + i, 100 + i));
  }
  // The streams keep raw pointers to the readers. Holding each reader in its own allocation keeps
  // those pointers valid while this vector grows.
  std::vector<std::unique_ptr<MemoryReader>> readers;
  std::vector<pipelineStream> streams;
  for (size_t i = 0; i < data.size(); ++i) {
    readers.push_back(std::make_unique<MemoryReader>(data[i]));
    streams.push_back({readers.back().get(), kSmallChunks, static_cast<int64_t>(i)});
  }
  pipeline p(*transformer, sink, 3, 2, *reporter);
  auto outcomes = p.processAll(Context::Background(), streams);
  ASSERT_TRUE(outcomes) << outcomes.error().Text();
  for (size_t i = 0; i < data.size(); ++i) {
    const streamOutcome& o = (*outcomes)[i];
    ASSERT_TRUE(o.complete) << i;
    EXPECT_EQ(o.contentHash, crypto::Sha256Hex(data[i])) << i;
    int64_t offset = 0;
    std::vector<std::byte> joined;
    for (const auto& ref : o.references) {
      EXPECT_EQ(ref.LogicalOffset, offset) << i;
      offset += ref.LogicalLength;
      auto plain = transformer->Restore(sink.Get(ref.Identifier));
      ASSERT_TRUE(plain);
      joined.insert(joined.end(), plain->begin(), plain->end());
    }
    // Comparing the joined bytes shows that no stream received a chunk of its neighbour, which
    // offsets alone would not reveal.
    EXPECT_EQ(joined, data[i]) << i;
  }
}

TEST_F(PipelineTest, ReadErrorKeepsQueuedChunksStored) {
  const auto data = RandomBytes(64 * 1024, 5);
  // The reader hands out 64 KiB before it fails, four times the expected size given below, so the
  // failure comes well after the announced end.
  FailingReader reader(data);
  pipeline p(*transformer, sink, 2, 4, *reporter);
  auto refs =
      p.process(Context::Background(), reader,
                {.MinimumSize = 1024, .MaximumSize = 8192, .BoundaryMask = 0x7FF, .ExpectedSize = 16 * 1024});
  ASSERT_FALSE(refs);
  // The pipeline puts its own text before the reader's message.
  EXPECT_EQ(refs.error().Text(), "die quelle konnte nicht gelesen werden: lesefehler auf dem gerät");
  // Every chunk the chunker produced before the failing read reached the store.
  EXPECT_GT(sink.Count(), 0u);
  // Every chunk in the sink is also counted, so the progress stays correct for a run that fails.
  EXPECT_EQ(reporter->Snapshot().ChunksWritten, static_cast<int64_t>(sink.Count()));
}

TEST_F(PipelineTest, CancellationStopsEverything) {
  const auto ctx = Context::Background().WithCancel();
  sink.onStore_ = [&](int call) -> std::optional<Error> {
    // Cancels during the third call and returns no error, so the failure comes from the context
    // check that follows in the sink.
    if (call == 2) ctx.Cancel();
    return std::nullopt;
  };
  EndlessReader endless;
  pipeline p(*transformer, sink, 3, 2, *reporter);
  auto refs = p.process(ctx, endless, kSmallChunks);
  ASSERT_FALSE(refs);
  EXPECT_TRUE(Is(refs.error(), ErrCanceled)) << refs.error().Text();

  // A context cancelled before the start.
  const auto done = Context::Background().WithCancel();
  done.Cancel();
  // This stream is finite and could be finished, so only the cancelled context can make the run
  // fail.
  auto none = Run(RandomBytes(50000, 6), 2, done);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrCanceled));
}

TEST(WorkerCountTest, DefaultFollowsTheProcessorsThisProcessMayUse) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = -1;
  // Looks for a processor this process is allowed to use; number 0 may be outside the set in a
  // container.
  for (int i = 0; i < CPU_SETSIZE && first < 0; ++i) {
    if (CPU_ISSET(i, &saved)) first = i;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const int restricted = defaultWorkerCount();
  // The saved set is put back before the value is judged, so a failed expectation does not leave
  // later tests on one processor.
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(restricted, 1);
  EXPECT_EQ(defaultWorkerCount(), defaultWorkerCountFor(static_cast<unsigned>(CPU_COUNT(&saved))));
}

TEST(WorkerCountTest, Rules) {
  // The default follows small processor counts, as 3 stays 3, but gives 8 for 16. An unknown count
  // of 0 still yields one worker.
  EXPECT_EQ(defaultWorkerCountFor(16), 8);
  EXPECT_EQ(defaultWorkerCountFor(1), 1);
  EXPECT_EQ(defaultWorkerCountFor(0), 1);
  EXPECT_EQ(defaultWorkerCountFor(3), 3);
  // Zero asks for the default. An explicit 32 is taken as it is, above what the default gives for
  // 16 processors.
  EXPECT_EQ(*validateWorkerCount(0), defaultWorkerCount());
  EXPECT_EQ(*validateWorkerCount(32), 32);
  auto negative = validateWorkerCount(-1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Text(), "die zahl der arbeiter muss positiv sein, war -1");
  // Zero and negative depths fall back to 4, unlike a negative worker count, which is an error.
  EXPECT_EQ(resolveQueueDepth(0), 4);
  EXPECT_EQ(resolveQueueDepth(-3), 4);
  EXPECT_EQ(resolveQueueDepth(2), 2);
}

// One transformer serves all workers at once; every thread gets the bytes a single caller would.
TEST(ChunkTransformerConcurrencyTest, ConcurrentTransformsMatchSerialOnes) {
  std::vector<std::byte> key(32, std::byte{9});
  auto t = *NewChunkTransformer("balanced", key);
  std::vector<std::vector<std::byte>> inputs;
  for (int i = 0; i < 8; ++i) {
    auto d = RandomBytes(20000, 10 + i);
    // Inputs with an even index get 15000 equal bytes out of 20000 and compress well; the others
    // stay random. Both paths are thus in use at the same time.
    if (i % 2 == 0) std::fill(d.begin(), d.begin() + 15000, std::byte{'z'});
    inputs.push_back(std::move(d));
  }
  std::vector<std::vector<std::byte>> serial;
  // The blocks made by one thread are the expected values. Comparing them byte for byte requires
  // that equal input under the same key gives an equal block.
  for (const auto& in : inputs) serial.push_back(t->Transform(in).Block);
  std::vector<std::thread> threads;
  // Mismatches are only counted in the threads and judged once all have been joined.
  std::atomic<int> mismatches{0};
  for (int th = 0; th < 4; ++th) {
    threads.emplace_back([&, th] {
      for (int round = 0; round < 10; ++round) {
        // Each thread starts at a different input, and ten rounds over eight inputs take every
        // thread through all of them, the first two twice.
        const size_t i = (th + round) % inputs.size();
        bool compressed = false;
        if (t->TransformBuffer(ChunkBuffer::CopyOf(inputs[i]), compressed).ToVector() != serial[i])
          ++mismatches;
        auto back = t->Restore(serial[i]);
        if (!back || *back != inputs[i]) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace holdrim::backupengine
