// The directory flushes that a session's chunk writes still owe. A new chunk's own directory gained its
// name, and a fan-out directory made for it gained its entry in the parent; neither is flushed by the
// write, so that the many chunk writes of a run share their directory flushes: each directory is flushed
// once, with many flushes side by side, when the session commits (or ends otherwise). Internal to the
// package.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/filesystem.h"

namespace holdrim::repository::internal {

class owedDirectoryFlushes {
 public:
  struct Failure {
    int64_t Tag = 0;
    Error Cause;  // in the words the chunk write would have used had it flushed the directory itself
  };
  // A chunk's own directory, which gained the chunk's name.
  void AddChunkDirectory(const std::string& directory, int64_t tag);
  // A parent that gained the directory `created` (made for a chunk).
  void AddCreatedDirectory(const std::string& parent, const std::string& created, int64_t tag);
  size_t Size() const;
  // Flushes every owed directory, up to `parallelism` at a time (the file system groups concurrent
  // flushes); afterwards nothing is owed. The failure with the lowest tag, if any; among equal tags the
  // directory that sorts first (a parent before its child), as when the writes had flushed them in turn.
  std::optional<Failure> FlushAll(FileSystem& fs, int parallelism);

 private:
  struct owed {
    std::string created;  // empty for a chunk's own directory
    int64_t tag = 0;
  };
  void add(const std::string& directory, const std::string& created, int64_t tag);
  mutable std::mutex mutex_;
  std::map<std::string, owed> directories_;
};

}  // namespace holdrim::repository::internal
