// The records of the index files in force as one stream in ascending order of their lookup keys, read in
// large pieces from every file at once (a merge of files that are each sorted already), so that prune and
// verify go through an index of any size in one pass with a few buffers. Keys come in the form of the
// repository's keys: the records of index files written before the repository had a data key name chunks by
// their identifier, and are keyed here and sorted in bounded memory (internal/sorted_runs.h) before they
// join the merge. Pack numbers count into one list of every pack the files name, each pack once. Internal to
// the package.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "repository/chunk_index.h"
#include "repository/internal/sorted_runs.h"

namespace holdrim::repository::internal {

class indexMerge {
 public:
  struct record {
    LookupKey key{};    // in the form of the keys the merge was opened with
    uint32_t pack = 0;  // into packs()
    uint32_t offset = 0;
    uint32_t storedLength = 0;
    uint32_t plainLength = 0;
  };

  // A record as 48 bytes that sort by its key (for recordSorter), and back.
  using packed = recordSorter<48, 32>::record;
  static packed pack(const record& r);
  static record unpack(const packed& p);

  // The files (those in force, opened with `keys`), which must outlive the merge.
  static Result<std::unique_ptr<indexMerge>> Open(const Context& ctx,
                                                  const std::vector<const IndexFile*>& files,
                                                  const ChunkKeys& keys, const sortOptions& sort);
  // The files in force of the set, read with `keys` (the set's own).
  static Result<std::unique_ptr<indexMerge>> Open(const Context& ctx, const IndexSet& set,
                                                  const ChunkKeys& keys, const sortOptions& sort);
  ~indexMerge();

  // Every pack the files name, each once, in the order the files name them.
  const std::vector<PackID>& packs() const { return packs_; }
  // The records of all files (a chunk two files name comes twice, one right after the other).
  uint64_t recordCount() const { return records_; }

  // The next record; false at the end. Damage of a file (order, samples, pack numbers) is its error.
  Result<bool> next(const Context& ctx, record& out);
  // Reads from the start again.
  Status rewind(const Context& ctx);

 private:
  indexMerge() = default;
  struct source;
  Status fill(const Context& ctx, source& s);
  Result<bool> advance(const Context& ctx, source& s);

  std::vector<PackID> packs_;
  uint64_t records_ = 0;
  std::vector<std::unique_ptr<source>> sources_;
  std::vector<size_t> heap_;  // sources with a current record, smallest key first
  std::unique_ptr<recordSorter<48, 32>> converted_;
};

}  // namespace holdrim::repository::internal
