/*
 * Checks the progress reporter by feeding it chunk records and comparing the totals it hands out
 * in a Progress. The record calls add to counters shared by the callers; Snapshot and ReportFinal
 * read them out, and an optional callback receives the totals during a record call once its
 * interval has passed. The tests cover plain counting, the throttling of the callback, recording
 * from several threads at once, and the JSON form of Progress with the order of its keys.
 */
#include "backupengine/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace holdrim::backupengine {
namespace {

using namespace std::chrono_literals;

TEST(ProgressReporterTest, CountsWithoutCallback) {
  auto r = NewProgressReporter(nullptr, 0ns);
  r->recordWrittenChunk(100, 60);
  r->recordWrittenChunk(50, 51);
  r->recordIncompressibleChunk();
  r->recordDeduplicatedChunk(30);
  r->recordReusedChunk(1000);
  r->recordReusedChunk(24);
  const Progress p = r->ReportFinal();
  // 100 + 50 written and 30 deduplicated make 180. The second argument of a written chunk feeds
  // BytesWritten instead, 60 + 51 = 111, and may exceed the first.
  EXPECT_EQ(p.BytesProcessed, 180);  // reused bytes are not processed
  EXPECT_EQ(p.BytesWritten, 111);
  EXPECT_EQ(p.BytesDeduplicated, 30);
  EXPECT_EQ(p.ChunksWritten, 2);
  EXPECT_EQ(p.ChunksDeduplicated, 1);
  EXPECT_EQ(p.BytesReused, 1024);
  EXPECT_EQ(p.ChunksReused, 2);
  EXPECT_EQ(p.ChunksIncompressible, 1);
  EXPECT_GE(p.ElapsedSeconds, 0);
  if (p.ElapsedSeconds > 0) {
    EXPECT_DOUBLE_EQ(p.ThroughputBytesPerSecond, 180 / p.ElapsedSeconds);
  } else {
    EXPECT_EQ(p.ThroughputBytesPerSecond, 0);
  }
}

TEST(ProgressReporterTest, FreshSnapshotNeverDividesByZero) {
  auto r = NewProgressReporter(nullptr, 0ns);
  const Progress p = r->Snapshot();
  EXPECT_TRUE(std::isfinite(p.ThroughputBytesPerSecond));
  EXPECT_EQ(p.ThroughputBytesPerSecond, 0);  // nothing processed yet
}

TEST(ProgressReporterTest, CallbackIsThrottledToTheDefaultInterval) {
  std::vector<Progress> seen;
  // Taken before the reporter exists, so the reporter is never older than the time since made. A
  // loop that ends within 450 ms must therefore have stayed silent; on a slower machine that check
  // is skipped.
  const auto made = std::chrono::steady_clock::now();
  auto r = NewProgressReporter([&](Progress p) { seen.push_back(p); }, 0ns);
  for (int i = 0; i < 1000; ++i) r->recordWrittenChunk(1, 1);
  if (std::chrono::steady_clock::now() - made < 450ms) {
    EXPECT_TRUE(seen.empty());
  }
  std::this_thread::sleep_until(made + 520ms);
  r->recordIncompressibleChunk();  // never reports by itself
  EXPECT_TRUE(seen.empty());
  r->recordDeduplicatedChunk(5);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ChunksWritten, 1000);
  EXPECT_EQ(seen[0].BytesProcessed, 1005);
  EXPECT_EQ(seen[0].ChunksIncompressible, 1);
  r->recordReusedChunk(5);  // within the next interval: nothing
  EXPECT_EQ(seen.size(), 1u);
  const Progress final = r->ReportFinal();  // regardless of the interval
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], final);
}

TEST(ProgressReporterTest, ConcurrentRecordingAddsUpAndReportsFromWorkers) {
  std::atomic<int> calls{0};
  // An interval of 1ns has passed at practically every call, so callbacks run while the workers
  // are recording; calls is atomic for that reason.
  auto r = NewProgressReporter([&](Progress) { calls.fetch_add(1); }, 1ns);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        r->recordWrittenChunk(3, 2);
        r->recordDeduplicatedChunk(1);
        r->recordIncompressibleChunk();
      }
    });
  }
  for (auto& t : threads) t.join();
  const Progress p = r->Snapshot();
  // Each round processes 3 + 1 bytes, so 4 threads of 2000 rounds make 32000.
  EXPECT_EQ(p.BytesProcessed, 4 * 2000 * 4);
  EXPECT_EQ(p.ChunksWritten, 8000);
  EXPECT_EQ(p.ChunksDeduplicated, 8000);
  EXPECT_EQ(p.ChunksIncompressible, 8000);
  EXPECT_GT(calls.load(), 0);
}

TEST(ProgressTest, JsonKeys) {
  // The values are positional, so the expected JSON also depends on the order in which Progress
  // declares its fields.
  Progress p{1, 2, 3, 4, 5, 6, 7, 8, 1.5, 0.25};
  const nlohmann::json j = p;
  // nlohmann::json sorts its keys by name, while ordered_json further down keeps the order of
  // insertion.
  EXPECT_EQ(j.dump(),
            R"({"bytes_deduplicated":3,"bytes_processed":1,"bytes_reused":6,"bytes_written":2,)"
            R"("chunks_deduplicated":5,"chunks_incompressible":8,"chunks_reused":7,"chunks_written":4,)"
            R"("elapsed_seconds":1.5,"throughput_bytes_per_second":0.25})");
  EXPECT_EQ(j.get<Progress>(), p);
  const nlohmann::ordered_json ordered = p;
  EXPECT_EQ(ordered.dump(),
            R"({"bytes_processed":1,"bytes_written":2,"bytes_deduplicated":3,"chunks_written":4,)"
            R"("chunks_deduplicated":5,"bytes_reused":6,"chunks_reused":7,"chunks_incompressible":8,)"
            R"("elapsed_seconds":1.5,"throughput_bytes_per_second":0.25})");
  // No key is left out for a zero value.
  EXPECT_EQ(nlohmann::json(Progress{}).size(), 10u);
}

}  // namespace
}  // namespace holdrim::backupengine
