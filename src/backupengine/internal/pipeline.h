// The backup pipeline (internal to the package): turns the byte streams of a run's sources into their
// ordered chunk references. The calling thread reads the streams one after another, cuts and numbers their
// chunks and hashes their content; worker tasks hash each chunk, skip chunks the repository already holds
// and transform and store the rest. The same workers serve every stream of a run, so work goes on across
// the end of one source into the next, and chunk writes of different sources wait on their flushes at the
// same time (the file system groups concurrent flushes). Only `workerCount` workers compute at a time; the
// others wait on flushes. A byte budget bounds the chunk copies in flight. Streams are handed to a run one
// at a time (`pipelineRun::Read`) and their outcomes taken back in the same order (`TakeOldest`), so a run
// over any number of streams holds only the streams still in work. A failing stream stops the streams after
// it while those before it go on, so the first failing stream in order is known; every task has ended when
// the run is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backupengine/chunker.h"
#include "backupengine/progress.h"
#include "backupengine/transform.h"
#include "common/context.h"
#include "common/error.h"
#include "common/io.h"
#include "repository/repository.h"

namespace holdrim::backupengine {

// What the workers need from the repository side. Implementations must be safe for concurrent calls.
class chunkSink {
 public:
  virtual ~chunkSink() = default;
  virtual Result<bool> hasChunk(const Context& ctx, std::string_view chunkID) = 0;
  virtual Result<std::string> storedDigestOf(const Context& ctx, std::string_view chunkID) = 0;
  // `options` carries the stream's tag and a call for when the block's bytes are no longer needed.
  virtual Result<repository::StoredChunk> storeChunk(const Context& ctx, std::string_view chunkID,
                                                     std::span<const std::byte> storedBlock,
                                                     int64_t plainLength,
                                                     const repository::ChunkWriteOptions& options = {}) = 0;
  virtual void noteDeduplicated(int64_t plainLength) = 0;
};

// The sink over a backup session and its repository; passes everything through unchanged.
class repositorySink final : public chunkSink {
 public:
  repositorySink(repository::Writer& backupWriter, repository::LocalRepository& targetRepository)
      : backupWriter_(backupWriter), targetRepository_(targetRepository) {}
  Result<bool> hasChunk(const Context& ctx, std::string_view chunkID) override;
  Result<std::string> storedDigestOf(const Context& ctx, std::string_view chunkID) override;
  Result<repository::StoredChunk> storeChunk(const Context& ctx, std::string_view chunkID,
                                             std::span<const std::byte> storedBlock, int64_t plainLength,
                                             const repository::ChunkWriteOptions& options) override;
  void noteDeduplicated(int64_t plainLength) override;

 private:
  repository::Writer& backupWriter_;
  repository::LocalRepository& targetRepository_;
};

// 0: the number of logical processors clipped to 1..8; positive: as given; negative:
// "die zahl der arbeiter muss positiv sein, war %d".
Result<int> validateWorkerCount(int requested);
int defaultWorkerCount();
// The same rule for a given processor count (for tests).
int defaultWorkerCountFor(unsigned logicalProcessors);
// The queue depth to use: the requested one when at least 1, else 4.
int resolveQueueDepth(int requested);

// One stream of a run.
struct pipelineStream {
  Reader* reader = nullptr;  // must not be null
  ChunkerOptions options;
  int64_t tag = 0;  // handed with the stream's chunk writes, named again by a failed commit
};

// What became of one stream.
struct streamOutcome {
  // The first worker error of the stream, else its reader's error (a cancellation included).
  std::optional<Error> error;
  bool started = false;   // reading it began
  bool complete = false;  // read to its end and every chunk stored or found: references and hash are valid
  std::vector<repository::ChunkReference> references;  // in stream order
  std::string contentHash;                             // hex SHA-256 of everything read
};

class pipelineRun;

class pipeline {
 public:
  // All referenced objects must outlive the pipeline. workerCount and queueDepth must be at least 1.
  pipeline(const ChunkTransformer& transformer, chunkSink& sink, int workerCount, int queueDepth,
           ProgressReporter& progressReporter)
      : transformer_(transformer),
        sink_(sink),
        workerCount_(workerCount),
        queueDepth_(queueDepth),
        progressReporter_(progressReporter) {}

  // Every stream, read in the given order through one set of tasks; one outcome per stream. When a stream
  // fails, the streams after it are given up (they are not started, or stop) while the streams before it
  // are finished, so the first stream in order with an error is the run's first failure. A cancelled
  // context stops everything. Fails only when the tasks cannot be started.
  Result<std::vector<streamOutcome>> processAll(const Context& ctx, std::span<const pipelineStream> streams);

  // The chunk references of the stream in stream order (empty for an empty stream). Errors in this order
  // of precedence: the first worker error, unchanged; the reader's error; the caller's cancellation.
  Result<std::vector<repository::ChunkReference>> process(const Context& ctx, Reader& reader,
                                                          const ChunkerOptions& options);

 private:
  friend class pipelineRun;
  const ChunkTransformer& transformer_;
  chunkSink& sink_;
  int workerCount_;
  int queueDepth_;
  ProgressReporter& progressReporter_;
};

// One run of a pipeline over streams handed in one after another. Not safe for concurrent use: one thread
// reads the streams and takes their outcomes; the run's own tasks do the rest.
class pipelineRun {
 public:
  // Starts the run's tasks. `chunking` are the chunker options of its streams (their expected sizes aside),
  // which size the byte budget. Fails only when the tasks cannot be started.
  static Result<std::unique_ptr<pipelineRun>> Start(const pipeline& owner, const Context& ctx,
                                                    const ChunkerOptions& chunking);
  // Stops every task that still runs (their chunks are dropped) and waits until all have ended.
  ~pipelineRun();
  pipelineRun(const pipelineRun&) = delete;
  pipelineRun& operator=(const pipelineRun&) = delete;

  // Reads the stream on the calling thread and hands its chunks to the workers; returns once the stream is
  // read to its end, failed, or was given up, while its last chunks may still be in work. `position` is the
  // stream's place in the run, ascending from stream to stream (gaps allowed); a stream at a position that
  // is given up is not read. The reader is not used after the call.
  void Read(const pipelineStream& stream, int64_t position);
  // Whether streams at this position are given up: a stream before it failed, or GiveUpAfter said so.
  bool GivenUp(int64_t position) const;
  // Gives up the streams after `position` (for a failure of the caller's own at that place).
  void GiveUpAfter(int64_t position);
  // The number of streams read and not yet taken.
  size_t Pending() const;
  // Whether the oldest stream not yet taken has no chunk in work any more (its outcome is ready).
  bool OldestDone() const;
  // Waits until the oldest stream not yet taken is done and returns its outcome. Needs Pending() > 0.
  streamOutcome TakeOldest();

  class impl;
  explicit pipelineRun(std::unique_ptr<impl> state);

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace holdrim::backupengine
