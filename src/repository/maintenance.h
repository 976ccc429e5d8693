// Taking backups out of a repository and giving back the space nothing refers to any more: forgetting
// backups (their catalog entries and manifests) and pruning (chunks no manifest refers to, and what
// interrupted sessions left behind).
//
// Both need a writable handle, whose writer lock keeps every other writer out for the whole run. Their
// steps are ordered so that a crash or a power loss at any point leaves at worst chunks nobody refers to, or
// a manifest the catalog no longer lists (the journal "journals/forget.json" names it, and the next forget
// or prune removes it); never a backup that refers to a missing chunk:
//   forget: journal (flushed), catalog without the backups (flushed), manifests removed (their directory
//           flushed), journal removed;
//   prune:  an interrupted forget finished, the manifests' directory flushed, every manifest read, then
//           chunks removed that none of them refers to; in format 2 the new packs durable, then the new
//           index, then the old index files removed, then the old packs.
// A reader of the repository (restore, verify) working meanwhile may meet a chunk that is gone and fails with
// ErrChunkNotFound (in format 2 once it has read the index again and the chunk is in none of its files); it
// never gets other bytes than those stored: packs and index files are named by their content.
//
// A backup whose retention date has not passed is never removed; on an immutable repository the immutable
// flag is cleared only on files that are removed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/text.h"
#include "repository/inspect.h"
#include "repository/local.h"
#include "repository/manifest.h"

namespace holdrim::repository {

// What forgetting one backup would meet.
struct ForgetCandidate {
  std::string BackupID;
  bool InCatalog = false;
  bool HasManifest = false;
  TimePoint CompletedAt = ZeroTime();
  // The latest of the dates recorded for the backup (manifest and catalog); on an immutable repository
  // without such a date, its completion plus the repository's retention period. Absent: no retention.
  std::optional<TimePoint> RetainedUntil;
  // RetainedUntil lies after the handle's clock: the backup may not be removed yet.
  bool Retained = false;
};

// The candidates for the identifiers, in their order (duplicates once). Fails with ErrInvalidBackupID, or
// ErrBackupNotFound ("%w (kennung %s)") for an identifier that neither the catalog nor a manifest knows.
Result<std::vector<ForgetCandidate>> CheckForget(const Context& ctx, LocalRepository& repository,
                                                 const std::vector<std::string>& backupIDs);

struct ForgetResult {
  std::vector<std::string> Removed;         // in the order asked
  std::vector<std::string> EarlierRemoved;  // manifests an interrupted forget had left, removed first
};

// Removes the backups: first from the catalog, then their manifests. Fails before anything changes with
// the errors of CheckForget, or with ErrBackupRetained ("%w: %s bis %s", one line per retained backup)
// when any of them is retained. Needs a writable handle.
Result<ForgetResult> ForgetBackups(const Context& ctx, LocalRepository& repository,
                                   const std::vector<std::string>& backupIDs);

// What prune needs from the backup engine on format 2: the data chunks a backup's entries refer to. The
// entries lie in the backup's entry stream, whose chunks only the engine's transformer can open.
class EntryReferences {
 public:
  virtual ~EntryReferences() = default;
  // Calls `each` with the identifier of every data chunk the manifest's entries refer to, repeats included,
  // and stops at the first error of `each`. Fails when the entries cannot be read whole (a stream chunk that
  // is missing or damaged, no key for an encrypted backup); prune then removes nothing.
  virtual Status ForEachDataChunk(const Context& ctx, const Manifest& manifest,
                                  const std::function<Status(std::string_view identifier)>& each) = 0;
};

struct PruneOptions {
  bool DryRun = false;  // count what would go; change nothing
  // Format 2: a pack whose unused share (bytes no backup needs, of its size) exceeds this percentage is
  // rewritten: its used blocks are copied into new packs and it goes. 100 rewrites nothing; a pack that holds
  // nothing used goes whatever the value.
  double MaxUnusedPercent = 5;
  // Format 2: reads the entries of the backups; without it prune of format 2 is refused.
  std::shared_ptr<EntryReferences> References;
  // Format 2: the chunks the backups refer to (33 bytes per distinct chunk) and the records of the new index
  // (48 bytes per chunk) are kept in memory up to half of this each; beyond it in sorted runs in a temporary
  // file.
  size_t MemoryBytes = size_t{96} << 20;
  // The directory of that temporary file; empty: TMPDIR, else /tmp. The file's name is removed as soon as it
  // is open, so nothing is left of it.
  std::string TemporaryDirectory;
};

struct PruneResult {
  int64_t ManifestsRead = 0;
  // Format 1: chunk files present and referenced, and removed. Format 2: chunks the new index names, and
  // chunks an index named that no backup refers to any more (their blocks go with their packs).
  int64_t ChunksKept = 0;
  int64_t ChunksRemoved = 0;  // with DryRun: would be removed
  // Format 1: the bytes of the chunk files removed. Format 2: the bytes of the packs removed or rewritten,
  // less those of the packs written in their place.
  int64_t ChunkBytesFreed = 0;
  int64_t ReferencedChunksMissing = 0;  // damage; verify names the backups concerned
  std::vector<SessionLeftover> LeftoversRemoved;
  int64_t LeftoverBytesFreed = 0;           // files only; working directories count nothing
  std::vector<std::string> EarlierRemoved;  // manifests an interrupted forget had left, removed first

  // Format 2.
  int64_t PacksRemoved = 0;      // holding nothing a backup needs
  int64_t PacksRewritten = 0;    // their used blocks copied into new packs
  int64_t PackBytesRemoved = 0;  // the size of both
  int64_t PacksWritten = 0;      // new packs (with DryRun: estimated from the bytes to copy)
  int64_t PackBytesWritten = 0;
  int64_t BytesCopied = 0;  // stored bytes of the blocks copied
  // Packs that would have been removed or rewritten, kept since a backup still within its retention needs
  // them (immutable repositories).
  int64_t PacksRetained = 0;
  // Packs to be rewritten whose bytes no longer match their name, or whose table does not match the index:
  // kept as they are (verify tells more).
  std::vector<std::string> DamagedPacksKept;
  bool IndexWritten = false;       // a new index replaced the old index files
  int64_t IndexFilesRemoved = 0;   // old index files removed (superseded ones included)
  int64_t IndexFilesRetained = 0;  // old index files kept for a backup still within its retention
  // Files no backup needs any more that the object store keeps under a retention not yet run out (it
  // outlasts the backups by a slack); a later prune removes them.
  int64_t ObjectsStillLocked = 0;
  int64_t IndexBytesRemoved = 0;
};

// Format 1: removes every chunk file that no manifest refers to. Format 2: removes every pack that holds
// nothing a manifest refers to (through its entry stream, whose chunks count as referenced too), rewrites the
// packs whose unused share exceeds MaxUnusedPercent, writes a new index of every chunk referenced that
// supersedes every index file present at the start, and then removes the old index files and the chosen
// packs, in that order, each step durable before the next: a crash at any step leaves every backup whole.
// Both also remove the leftovers of sessions and cut-short writes (journals, working directories, ".tmp-"
// files, in format 2 also packs no index names and superseded index files): the writer lock this run holds
// shows that none of them belongs to a session at work. Unknown files are left alone. Refuses, removing
// nothing, while a manifest cannot be read (its chunks are unknown) or the catalog lists a backup whose
// manifest is missing. Needs a writable handle, except for a dry run.
//
// A backup whose retention date has not passed (immutable repositories) keeps every pack it needs, and the
// index files that name them: they are neither removed nor rewritten; the protection is lifted only on
// files that go, right before they go.
//
// Memory, format 1: 32 bytes per distinct referenced chunk (twice that while a manifest's references are
// merged in), plus the references of the largest manifest (its text is read through a fixed buffer): only
// the chunk lists of a manifest are read, and one damaged elsewhere keeps its chunks. Format 2: 33 bytes per
// distinct referenced chunk and 48 bytes per chunk of the new index, up to MemoryBytes, beyond it sorted runs
// on disk (repeats of a chunk become one before a run goes out); the index is read as a merge of its sorted
// files, 48 KiB per file; about 100 bytes per pack.
Result<PruneResult> Prune(const Context& ctx, LocalRepository& repository, const PruneOptions& options);

}  // namespace holdrim::repository
