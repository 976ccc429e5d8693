// Change detection for incremental backups: finds the parent backup of a source (the most recently
// completed one in the catalog) and classifies every discovered object against the parent's manifest
// entry of the same path. Unchanged files hand over the parent's entry so that its chunks are taken over
// instead of reading the file. "Unchanged" trusts size and modification time, guarded by the rule that
// the modification time must lie before the parent backup started.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/discovery.h"
#include "common/context.h"
#include "common/error.h"
#include "common/text.h"
#include "repository/repository.h"

namespace holdrim::agent {

// Kinds of change.
inline constexpr std::string_view ChangeAdded = "added";
inline constexpr std::string_view ChangeModified = "modified";
inline constexpr std::string_view ChangeUnchanged = "unchanged";
inline constexpr std::string_view ChangeMetadataOnly = "metadata_only";

struct ChangeDecision {
  DiscoveredEntry Entry;  // the object as discovered now
  std::string Kind;
  std::string Reason;  // empty for "unchanged"
  // The parent's entry, set only when the content is unchanged and can be taken over.
  std::optional<repository::ManifestEntry> ParentEntry;
};

struct ChangeSet {
  std::vector<ChangeDecision> Decisions;  // one per discovered entry, in their order
  std::vector<std::string> DeletedPaths;  // parent paths not discovered now, in the parent's order
  std::string ParentBackupID;             // empty without parent
  TimePoint ParentStartedAt = ZeroTime();

  // Counting file decisions only: to read, taken over, and the bytes to read.
  int ChangedFileCount() const;
  int ReusedFileCount() const;
  int64_t BytesToRead() const;
};

// "für diese quelle gibt es kein vollständiges elternbackup"
extern const Error ErrNoCompleteParent;

// The most recently completed backup of the source identifier in the catalog, read and verified.
Result<repository::Manifest> FindParentBackup(const Context& ctx, repository::LocalRepository& repository,
                                              std::string_view sourceID);

// Classifies the entries against the parent (none: every entry is "added").
ChangeSet DetectChanges(const std::vector<DiscoveredEntry>& entries, const repository::Manifest* parent);

}  // namespace holdrim::agent
