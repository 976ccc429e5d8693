// The entries of a backup, one at a time, whatever the manifest's form: a manifest of format 1 holds its
// entries itself, one of format 2 names an entry stream stored through the chunk store. Every reader of
// entries (a backup's change detection, listing, verifying, restoring, keep rules) goes through this, so
// that none holds more than one entry of a stream at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "backupengine/reader.h"
#include "common/context.h"
#include "common/error.h"
#include "repository/repository.h"

namespace holdrim::backupengine {

class ManifestEntryReader {
 public:
  virtual ~ManifestEntryReader() = default;
  // The next entry into `entry`, reusing its storage; false after the last. Entries come in the manifest's
  // order, which for an entry stream is ascending byte order of the paths. Of a stream, only a call that
  // returned false has seen it whole and checked (length, content hash, counts); errors are final and are
  // those of EntryStreamReader (entry_stream.h): a chunk that cannot be read, a stream cut short or damaged
  // (ErrManifestCorrupted). Chunk references read from a stream carry no stored length or digest.
  virtual Result<bool> Next(const Context& ctx, repository::ManifestEntry& entry) = 0;
  // The entries given so far.
  virtual int64_t EntriesRead() const = 0;
};
using ManifestEntryReaderPtr = std::unique_ptr<ManifestEntryReader>;

// The entries of the manifest: its own list (format 1; the reader keeps the manifest), or its entry stream
// read through `chunks`, a chunk reader made for this manifest (NewChunkReader).
ManifestEntryReaderPtr NewManifestEntryReader(std::shared_ptr<const repository::Manifest> manifest,
                                              ChunkReaderPtr chunks);
// The same with a chunk reader made here when the manifest has an entry stream; errors those of
// NewChunkReader (an unknown compression, an encrypted backup without a secret store or key).
Result<ManifestEntryReaderPtr> NewManifestEntryReader(repository::LocalRepositoryPtr repository,
                                                      std::shared_ptr<const repository::SecretSealer> secrets,
                                                      std::shared_ptr<const repository::Manifest> manifest);

}  // namespace holdrim::backupengine
