// The restore of a tree: the files, directories and symbolic links of one backup (or of the paths asked
// for) written below a target directory, with their modes and modification times.
//
// The target is written without ever leaving it, whatever the manifest's paths say: every path is walked
// element by element from open directory descriptors, and no symbolic link below the target is followed.
// Before anything is written, the entries go through the repository's entry check (the one the check of a
// repository applies as well); an entry it refuses is reported and left out: as skipped when its path would
// leave the target, as failed otherwise.
//
// The entries are read one at a time, twice: once to count what the restore takes in (which also reads an
// entry stream to its checked end before anything is written), and once to restore them. Beside one entry
// the restore keeps the directories it finishes at the end, the files of the group being written (their
// entries and temporary names), and the chunks on their way: a few dozen batches of at most 256 KiB of
// plain bytes each, or of one larger chunk.
//
// Every file is written under a temporary name in its directory, checked against its content hash and its
// size, and given its name only once it matched and the data of all files of its group (thousands of files,
// written one after the other) reached the disk, so a name never holds a partial or unchecked file, also
// after a crash. A file that fails (a damaged chunk, a full disk, any
// write error) is reported, emptied at once so that its space goes to the files after it, and removed; the
// other objects are restored. Existing files and links are kept unless Overwrite. What a restore that was cut
// short left in the target (temporary names, directories it made but did not finish) is put right by the
// next one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "repository/repository.h"

namespace holdrim::backupengine {

struct TreeRestoreOptions {
  std::string BackupID;
  std::string Target;                 // made, with its parents, when it is missing
  std::vector<std::string> Includes;  // paths of the backup, each with what lies below it; empty: all
  bool Overwrite = false;             // replace existing files and links, and finish existing directories
  // Files written before their data is flushed and they get their names, together; 0: the restore's own
  // figure (thousands). The restore keeps what it needs of the files of one such group only.
  int64_t FilesPerGroup = 0;
};

// An object that was not restored, and why.
struct TreeRestoreProblem {
  std::string Path;  // as the manifest names it
  Error Problem;
};

struct TreeRestoreResult {
  std::string BackupID;  // as its manifest names it
  int64_t Files = 0;
  int64_t Bytes = 0;  // of the files restored
  int64_t Directories = 0;
  int64_t Links = 0;
  int64_t Kept = 0;              // files and links that were there already
  int64_t LeftoversRemoved = 0;  // temporary objects of restores that no longer run
  std::vector<TreeRestoreProblem> Failed;
  std::vector<TreeRestoreProblem> Skipped;  // their paths would leave the target
  int64_t NotRestored() const { return static_cast<int64_t>(Failed.size() + Skipped.size()); }
};

// What a caller learns while the restore runs. The calls come from several threads, each kind one at a
// time; they must not block for long.
class TreeRestoreObserver {
 public:
  virtual ~TreeRestoreObserver() = default;
  // The entries are chosen and the target is open; nothing is written yet. The bytes of the files to
  // restore and the number of entries chosen.
  virtual void Started(int64_t /*totalBytes*/, int64_t /*totalObjects*/) {}
  // Plain bytes written into a file, and the length they had stored.
  virtual void BytesWritten(int64_t /*plainBytes*/, int64_t /*storedBytes*/) {}
  // An object is dealt with: restored, kept as it was, or (a file) failed.
  virtual void ObjectDone() {}
  // An object that is not restored, as it is known; `skipped` when its path would leave the target.
  virtual void NotRestored(const TreeRestoreProblem& /*problem*/, bool /*skipped*/) {}
  // At the end, when the restore removed leftovers of restores that no longer run.
  virtual void LeftoversRemoved(int64_t /*count*/) {}
};

// Restores the backup below the target. Objects that fail are in the result; the call fails only before
// anything is written or for the run as a whole. Errors: those of ReadManifest; those of NewChunkReader;
// those of ManifestEntryReader (entry_reader.h) for an entry stream that cannot be read, is damaged or cut
// short (before anything is written); "der pfad %q kommt im backup %s nicht vor" for an include that
// matches no entry; "das zielverzeichnis %q konnte nicht angelegt werden: %w" and "das zielverzeichnis
// konnte nicht geöffnet werden: %w"; the context's error when it was cancelled (no file of the group being
// written gets its name then); "die wiederhergestellten daten konnten nicht dauerhaft gesichert werden: %w"
// when the final flush fails. No exception leaves it. The
// observer may be null.
Result<TreeRestoreResult> RestoreTree(const Context& ctx, repository::LocalRepositoryPtr repository,
                                      std::shared_ptr<const repository::SecretSealer> secrets,
                                      const TreeRestoreOptions& options, TreeRestoreObserver* observer);

}  // namespace holdrim::backupengine
