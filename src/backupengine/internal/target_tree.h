// Internal to package backupengine: the target directory of a tree restore, written without ever leaving
// it, whatever a manifest's paths say: a path is split into elements and walked one element at a time
// relative to open directory descriptors; no element may be empty, "." or "..", no path may be absolute,
// and no symbolic link is ever followed below the target (openat with O_NOFOLLOW), neither one that was
// there before nor one the restore made.
//
// What a restore that was cut short left behind is put right by the next one:
// - Temporary names carry the process number and its start time (".holdrim-restore-<pid>-<start>-<n>").
//   The first time a restore uses a directory that was there before, it removes the temporary files,
//   links and (empty) directories of that form whose process no longer runs; those of a running restore,
//   the process number alive with the same start time, are left alone.
// - A directory the restore makes carries the extended attribute "user.holdrim.restore" with the backup's
//   identifier until it gets its own mode and times at the end (it is made under a temporary name, marked
//   and only then renamed into place, so no directory of the restore is ever unmarked before it is
//   finished). A later restore of the same backup takes a directory with that mark as one it made itself
//   and finishes it, with or without Overwrite; every other existing directory is the operator's. On a
//   file system without extended attributes directories are made unmarked.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "repository/entry_check.h"

namespace holdrim::backupengine {

using repository::ErrPathEscapes;

// Permission bits of a manifest's four octal digits; set-user, set-group and sticky bits are never
// restored (the file agent does not record them). `fallback` when the text is empty or not octal.
mode_t permissionBits(std::string_view mode, mode_t fallback);

class TargetTree {
 public:
  // Opens the target directory, creating it (and its parents) when missing. `backupID` names the backup
  // in the marks of the directories the restore makes.
  static Result<std::unique_ptr<TargetTree>> Open(const std::string& path, const std::string& backupID);
  ~TargetTree();
  TargetTree(const TargetTree&) = delete;
  TargetTree& operator=(const TargetTree&) = delete;

  // The open directory that holds the last element of `elements`, valid until the next call. Missing
  // directories on the way are made (mode 0700 until their own mode is applied) and remembered as made by
  // this restore. ErrPathEscapes when an element on the way is a symbolic link.
  Result<int> Parent(const std::vector<std::string>& elements);
  // Makes sure the path is a directory; true when this restore made it (now, on the way to an entry below
  // it, or in a cut-short run of the same backup). ErrPathEscapes when a symbolic link stands in its place.
  Result<bool> Directory(const std::vector<std::string>& elements);
  // Whether the restore made this directory (joined path), as Directory tells it.
  bool Made(const std::string& path) const { return made_.contains(path); }
  // Whether this run made the directory (joined path, "" for the target: never) and so knows what is in it:
  // only what the run put there and what others wrote since.
  bool MadeByThisRun(const std::string& path) const { return fresh_.contains(path); }
  // The directories the restore made (joined paths).
  const std::set<std::string>& MadeDirectories() const { return made_; }
  // Takes the mark off a directory the restore made, once it is finished. A mark that cannot be removed (a
  // user other than root, a mode without write permission) only means that a later restore of the same
  // backup finishes the directory once more.
  static void Unmark(int directory);

  // A new name for a temporary object in a directory, unique among all restores that run.
  std::string TemporaryName();
  // Temporary objects of restores that no longer run, removed so far.
  int64_t LeftoversRemoved() const { return leftoversRemoved_; }

  // Flushes every file system that a directory of the tree lies on (the target may hold mount points).
  Status SyncFileSystems();

 private:
  TargetTree(int root, std::string path, std::string backupID);
  Result<int> openChild(int parent, const std::string& name, const std::string& shown, bool create);
  // A new directory `name` in `parent`, marked; its descriptor, or -1 when the name exists already.
  Result<int> makeDirectory(int parent, const std::string& name, const std::string& shown);
  // Takes a directory that was there already as made when it carries this backup's mark.
  void adoptIfMarked(int directory, const std::string& shown);
  void removeLeftovers(int directory);
  bool processGone(int64_t pid, int64_t start);
  void remember(int fd);

  int root_;
  std::string path_;
  std::string backupID_;
  std::vector<std::pair<std::string, int>> open_;  // the directories of the path walked last
  std::set<std::string> made_;
  std::set<std::string> fresh_;                             // made by this run
  std::set<std::string> cleaned_;                           // rid of leftovers already, or made by this run
  std::set<dev_t> withoutMarks_;                            // file systems that keep no extended attributes
  std::map<int64_t, std::optional<int64_t>> runningSince_;  // start times by process number
  std::map<dev_t, int> fileSystems_;                        // one descriptor per file system, for syncfs
  int64_t startTime_ = 0;                                   // of this process, in clock ticks after boot
  uint64_t nextTemporary_ = 0;
  std::string temporaryPrefix_;  // of every temporary name of this process
  int64_t leftoversRemoved_ = 0;
};

}  // namespace holdrim::backupengine
