// The backup pipeline (internal to the package): turns the byte streams of a run's sources into their
// ordered chunk references. The calling thread reads the streams one after another, cuts and numbers their
// chunks and hashes their content; worker tasks hash each chunk, skip chunks the repository already holds
// and transform and store the rest. The same workers serve every stream of a run, so work goes on across
// the end of one source into the next, and chunk writes of different sources wait on their flushes at the
// same time (the file system groups concurrent flushes). Only `workerCount` workers compute at a time; the
// others wait on flushes. A byte budget bounds the chunk copies in flight. A failing stream stops the
// streams after it while those before it go on, so the first failing stream in order is known at the end;
// every task has ended when `processAll` returns.
#pragma once

#include <cstdint>
#include <functional>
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
  class run;
  const ChunkTransformer& transformer_;
  chunkSink& sink_;
  int workerCount_;
  int queueDepth_;
  ProgressReporter& progressReporter_;
};

}  // namespace holdrim::backupengine
