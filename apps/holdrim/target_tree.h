// The target directory of a restore, written without ever leaving it, whatever a manifest's paths say: a
// path is split into elements and walked one element at a time relative to open directory descriptors;
// no element may be empty, "." or "..", no path may be absolute, and no symbolic link is ever followed
// below the target (openat with O_NOFOLLOW), neither one that was there before nor one the restore made.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace holdrim::cli {

// "der pfad führt aus dem zielverzeichnis hinaus"
extern const Error ErrPathEscapes;

// The elements of a manifest path. ErrPathEscapes (wrapped, naming the reason) for an absolute path and
// for an empty, "." or ".." element; also for a NUL byte, which would cut the name short.
Result<std::vector<std::string>> splitEntryPath(std::string_view path);

// Permission bits of a manifest's four octal digits; set-user, set-group and sticky bits are never
// restored (the file agent does not record them). `fallback` when the text is empty or not octal.
mode_t permissionBits(std::string_view mode, mode_t fallback);

class TargetTree {
 public:
  // Opens the target directory, creating it (and its parents) when missing.
  static Result<std::unique_ptr<TargetTree>> Open(const std::string& path);
  ~TargetTree();
  TargetTree(const TargetTree&) = delete;
  TargetTree& operator=(const TargetTree&) = delete;

  // The open directory that holds the last element of `elements`, valid until the next call. Missing
  // directories on the way are made (mode 0700 until their own mode is applied) and remembered as made by
  // this restore. ErrPathEscapes when an element on the way is a symbolic link.
  Result<int> Parent(const std::vector<std::string>& elements);
  // Makes sure the path is a directory; true when this restore made it (now or on the way to an entry below
  // it). ErrPathEscapes when a symbolic link stands in its place.
  Result<bool> Directory(const std::vector<std::string>& elements);
  // Whether the restore made this directory (joined path).
  bool Made(const std::string& path) const { return made_.contains(path); }

  // A new, exclusively created name for a temporary object in the directory.
  std::string TemporaryName();

  // Flushes every file system that a directory of the tree lies on (the target may hold mount points).
  Status SyncFileSystems();

 private:
  explicit TargetTree(int root, std::string path);
  Result<int> openChild(int parent, const std::string& name, const std::string& shown, bool create);
  void remember(int fd);

  int root_;
  std::string path_;
  std::vector<std::pair<std::string, int>> open_;  // the directories of the path walked last
  std::set<std::string> made_;
  std::map<dev_t, int> fileSystems_;  // one descriptor per file system, for syncfs
  uint64_t nextTemporary_ = 0;
};

}  // namespace holdrim::cli
