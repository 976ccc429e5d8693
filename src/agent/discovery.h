// Discovery of the objects a backup covers: a walk over a directory tree (or a single file) that gives
// every file, directory and symbolic link in byte order of their relative paths, applies include and
// exclude patterns and a size limit, and records every object it cannot take as a problem instead of
// stopping. No file content is read. The walk gives its entries one at a time and holds one sorted listing
// per directory level, never the tree; `Discover` collects them for callers that want the whole list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/filesystem.h"
#include "common/text.h"

namespace holdrim::agent {

// The kinds of objects discovery takes.
inline constexpr std::string_view EntryTypeFile = "file";
inline constexpr std::string_view EntryTypeDirectory = "directory";
inline constexpr std::string_view EntryTypeSymlink = "symlink";

// One object to back up.
struct DiscoveredEntry {
  std::string AbsolutePath;
  std::string RelativePath;  // relative to the walked root, separated by "/"
  std::string EntryType;     // "file", "directory" or "symlink"
  int64_t SizeBytes = 0;     // 0 for directories and links
  TimePoint ModifiedAt{};    // UTC
  std::string Mode;          // the nine permission bits as four octal digits, e.g. "0644"
  std::string LinkTarget;    // the target as stored in a symbolic link
  uint64_t Device = 0;       // identity of the object seen, so that a later open can tell a replaced file
  uint64_t Inode = 0;
};

// An object that could not be taken.
struct DiscoveryProblem {
  std::string Path;  // absolute path
  std::string Reason;
  bool IsPermissionDenied = false;
  bool IsUnsupportedType = false;  // sockets, pipes, devices: nothing to back up, no data lost

  bool IsDataLoss() const { return !IsUnsupportedType; }
};

struct DiscoveryResult {
  std::vector<DiscoveredEntry> Entries;    // sorted by RelativePath (byte order)
  std::vector<DiscoveryProblem> Problems;  // in the order met
  int64_t TotalBytes = 0;                  // sum of the file sizes
  int SkippedByPattern = 0;
  // Absolute paths at which objects of DiscoveryOptions::LeaveOut were met and left out, in the order met.
  std::vector<std::string> LeftOut;

  int FileCount() const;
  int DataLossProblemCount() const;
  bool HasProblems() const { return !Problems.empty(); }
  int PermissionProblemCount() const;
};

// An object by its identity on the file system, whatever name leads to it.
struct ObjectIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  bool operator==(const ObjectIdentity&) const = default;
};

struct DiscoveryOptions {
  // When not empty, only non-directory objects matching one of these are taken.
  std::vector<std::string> IncludePatterns;
  // Objects matching one of these are left out; a matching directory is not entered.
  std::vector<std::string> ExcludePatterns;
  bool IncludeDirectories = false;
  // Files larger than this become problems; 0 or less means no limit.
  int64_t MaximumFileSize = 0;
  // Objects never taken, wherever the walk meets them (a directory is not entered): the repository a
  // backup writes into, when it lies inside a source. Each place met is noted in DiscoveryResult::LeftOut.
  std::vector<ObjectIdentity> LeaveOut;
  // Leave out every object whose name is not UTF-8 and whose legacy form in a manifest (what readers
  // without the name's bytes see) is the path of another object: beside a name that is UTF-8 and spelled
  // like that form, or, below a directory whose own name is not UTF-8, after the earlier of the two in byte
  // order. Such an object becomes a problem that loses data, naming it, and a directory is not entered. A
  // directory counts as taken here, recorded or not. The backup runner asks for it, so that no two entries
  // of a backup share a "path".
  bool LeaveOutNameCollisions = false;
};

// "das zu sichernde verzeichnis existiert nicht"
extern const Error ErrSourceNotFound;
// "die quelle ist leer": an empty root, which would otherwise name the working directory.
extern const Error ErrEmptySource;

// A walk under way: its entries one at a time, in ascending byte order of their relative paths ("a-c"
// before "a/b"), the order Discover's list has. A directory's own entry comes before what lies below it,
// which is expanded in place once the names of its level that sort before "name/" are given; so the walk
// holds, per directory level from the root down to the one being read, that level's sorted listing and
// nothing of the levels done. Everything that is not an entry is counted in Summary as the walk meets it.
class DiscoveryWalk {
 public:
  class Impl;
  explicit DiscoveryWalk(std::unique_ptr<Impl> impl);
  ~DiscoveryWalk();
  DiscoveryWalk(const DiscoveryWalk&) = delete;
  DiscoveryWalk& operator=(const DiscoveryWalk&) = delete;

  // The next entry into `entry` (its storage reused); false after the last. Nothing below the roots stops
  // the walk: what cannot be taken is a problem.
  bool Next(DiscoveredEntry& entry);
  // What the walk met so far besides its entries: problems in the order met, the bytes of the files given,
  // the objects skipped by pattern, the places left out. Its Entries stay empty.
  const DiscoveryResult& Summary() const;
  DiscoveryResult& Summary();

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts a walk over `root`, with the errors of Discover for a root that cannot be used.
Result<std::unique_ptr<DiscoveryWalk>> NewDiscoveryWalk(std::string_view root, DiscoveryOptions options,
                                                        FileSystem& fs = *RealFileSystem());
// Starts a walk over several roots, with the errors of DiscoverRoots; every root is checked before the walk
// starts.
Result<std::unique_ptr<DiscoveryWalk>> NewDiscoveryWalkOfRoots(const std::vector<std::string>& roots,
                                                               DiscoveryOptions options,
                                                               FileSystem& fs = *RealFileSystem());

// Walks `root`. An error means the root itself could not be used (ErrEmptySource for an empty one);
// everything below it that cannot be taken is a problem in the result.
Result<DiscoveryResult> Discover(std::string_view root, DiscoveryOptions options,
                                 FileSystem& fs = *RealFileSystem());

// Walks several roots for one backup: each root's objects lie below the root's last path element, and a
// directory root is itself recorded under that name (a single root is walked as Discover does). Two roots
// with the same last element, or the file system's root among several, fail before anything is walked.
Result<DiscoveryResult> DiscoverRoots(const std::vector<std::string>& roots, DiscoveryOptions options,
                                      FileSystem& fs = *RealFileSystem());

}  // namespace holdrim::agent
