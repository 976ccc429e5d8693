// The backup pipeline (internal to the package): turns the byte stream of one source into its ordered
// chunk references. One reader task cuts and numbers chunks, worker tasks hash each chunk, skip chunks the
// repository already holds and transform and store the rest, a closing task closes the result queue once
// all workers ended, and the calling thread collects the results back into stream order. The first error
// wins and cancels the rest; every task has ended when `process` returns.
#pragma once

#include <cstdint>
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
  virtual Result<repository::StoredChunk> storeChunk(const Context& ctx, std::string_view chunkID,
                                                     std::span<const std::byte> storedBlock,
                                                     int64_t plainLength) = 0;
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
                                             std::span<const std::byte> storedBlock,
                                             int64_t plainLength) override;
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

// Turns the exception being handled into an error value: ErrOutOfMemory for a failed allocation, otherwise
// "unerwarteter interner fehler: <what>". Call only inside a catch block; never throws.
Error errorOfCurrentException() noexcept;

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

  // The chunk references of the stream in stream order (empty for an empty stream). Errors in this order
  // of precedence: the first worker error, unchanged; the reader's error; the caller's cancellation.
  Result<std::vector<repository::ChunkReference>> process(const Context& ctx, Reader& reader,
                                                          const ChunkerOptions& options);

 private:
  const ChunkTransformer& transformer_;
  chunkSink& sink_;
  int workerCount_;
  int queueDepth_;
  ProgressReporter& progressReporter_;
};

}  // namespace holdrim::backupengine
