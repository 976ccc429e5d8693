// Which entries of a manifest a restore refuses, told from the manifest alone: paths that would leave the
// target or are no paths at all, a path that occurs twice, an entry type nobody writes, an entry below a
// symbolic link or a file of the same backup, a link without a usable target, and a file whose chunk list
// cannot be its content (a length or stored length no restore accepts, offsets with a gap or an overlap,
// lengths that do not add up to its size). `restore` refuses exactly these entries before it writes
// anything, and `verify` reports exactly these as damage, so that the two never disagree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "repository/manifest.h"

namespace holdrim::repository {

// "der pfad führt aus dem zielverzeichnis hinaus"
extern const Error ErrPathEscapes;

// The largest plain chunk a restore accepts (1 GiB; no chunker setting comes near it), and the largest
// stored block: such a chunk behind its marker byte, sealed with a 12-byte nonce and a 16-byte tag.
inline constexpr int64_t kMaximumChunkLength = int64_t{1} << 30;
inline constexpr int64_t kMaximumStoredBlockLength = kMaximumChunkLength + 1 + 12 + 16;

// The elements of a manifest path. ErrPathEscapes (wrapped, naming the reason) for an empty or absolute
// path and for an empty, "." or ".." element; also for a NUL byte, which would cut the name short.
Result<std::vector<std::string>> SplitEntryPath(std::string_view path);

// Kinds of EntryRefusal, fixed words for JSON readers.
inline const std::string RefusalPath = "path";                     // SplitEntryPath refuses the path
inline const std::string RefusalEntryType = "entry_type";          // not "file", "directory" or "symlink"
inline const std::string RefusalDuplicatePath = "duplicate_path";  // an earlier entry has the same path
inline const std::string RefusalBelowSymlink = "below_symlink";    // a path element is a link of the backup
inline const std::string RefusalBelowFile = "below_file";          // a path element is a file of the backup
inline const std::string RefusalLinkTarget = "link_target";        // empty, or with a NUL byte
inline const std::string RefusalChunkLayout = "chunk_layout";      // identifier, length, offset of a chunk
inline const std::string RefusalSize = "size";                     // the chunk lengths give another size
inline const std::string RefusalPathOrder = "path_order";  // an entry stream's path not after the one before

// One refused entry, with the first reason found.
struct EntryRefusal {
  size_t Index = 0;  // in the manifest's entries
  std::string Kind;
  // ErrPathEscapes (wrapped) for the kinds "path" and "below_symlink", ErrManifestCorrupted (wrapped) for
  // the others.
  Error Problem{""};
  std::string ChunkID;  // "chunk_layout": the chunk whose reference is wrong, when its identifier is sound
};

// The refused entries of the manifest in their order. Later entries with the path of an earlier one are
// refused, the first is kept; an entry below a link or file counts as refused whatever the order of the two
// in the manifest. Chunk references are checked for files only (a restore reads no others).
std::vector<EntryRefusal> CheckManifestEntries(const Manifest& manifest);

// The same check for the entries of an entry stream, handed in one at a time in the stream's order, which
// is ascending byte order of the paths: an entry below a link or a file comes after it, with at most names
// that extend the link's or file's name by bytes below "/" in between. So the check remembers only the links
// and files whose paths begin the last path, a few paths whatever the number of entries, and refuses exactly
// what CheckManifestEntries refuses in a manifest of the same entries; a path that is not after the one
// before it is refused as "path_order" (and leaves the check as it was).
class EntryStreamCheck {
 public:
  // The refusal of the next entry (its Index as given), or nullopt.
  std::optional<EntryRefusal> Check(const ManifestEntry& entry, size_t index);

 private:
  struct nonDirectory {
    std::string path;
    bool link = false;
  };
  std::string previous_;
  bool first_ = true;
  std::vector<nonDirectory> chain_;  // each a prefix of the next, the last a prefix of previous_
};

// A chunk file's length against the stored length a reference recorded (0: none recorded). Fails with the
// text that `verify` and `restore` both report.
Status CheckStoredLength(const ChunkReference& reference, int64_t fileLength);

}  // namespace holdrim::repository
