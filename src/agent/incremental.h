// Change detection for incremental backups: finds the parent backup of a source (the most recently
// completed one in the catalog) and classifies every discovered object against the parent's manifest
// entry of the same path. Unchanged files hand over the parent's entry so that its chunks are taken over
// instead of reading the file. "Unchanged" trusts size and modification time, guarded by the rule that
// the modification time must lie before the parent backup started.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/discovery.h"
#include "backupengine/entry_reader.h"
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

// What change detection found, counted: a backup run keeps no decision per object.
struct ChangeSummary {
  std::string ParentBackupID;  // empty without parent
  TimePoint ParentStartedAt = ZeroTime();
  int64_t Added = 0;
  int64_t Modified = 0;
  int64_t Unchanged = 0;
  int64_t MetadataOnly = 0;
  int64_t Deleted = 0;  // the parent's objects not discovered now
  // Counting file decisions only: to read, taken over, and the bytes to read.
  int64_t ChangedFiles = 0;
  int64_t ReusedFiles = 0;
  int64_t BytesToRead = 0;

  void Count(const ChangeDecision& decision);
};

// Change detection as a merge: the discovered entries and the parent's entries, both in ascending byte
// order of their paths, are walked side by side, so that neither is held whole. Each discovered entry is
// classified against the parent's entry of the same path as compareAgainstParent says; the parent's entries
// passed over are the deleted ones.
class ChangeMerge {
 public:
  // Without parent: every entry is "added" ("Es gibt kein Elternbackup zum Vergleichen.").
  ChangeMerge() = default;
  // Against the parent's entries, read from `parent` (which must outlive the merge). Each parent entry that
  // no discovered entry matches is told to `deleted`, when given, once the merge has passed it.
  ChangeMerge(backupengine::ManifestEntryReader& parent, std::string parentBackupID,
              TimePoint parentStartedAt, std::function<void(const repository::ManifestEntry&)> deleted = {});

  // The decision for the next discovered entry; its path must not come before the previous entry's. Errors:
  // the parent's entries cannot be read ("die einträge des elternbackups %s konnten nicht gelesen werden:
  // %w", the reader's errors, a cut-short or damaged stream among them), or they are not in ascending order
  // (ErrManifestCorrupted); an entry out of order. Every error is final.
  Result<ChangeDecision> Classify(const Context& ctx, DiscoveredEntry entry);
  // After the last entry: the rest of the parent counts as deleted, read to its end, which checks it.
  Status Finish(const Context& ctx);

  const ChangeSummary& Summary() const { return summary_; }

 private:
  Status advanceTo(const Context& ctx, std::string_view path);
  Status readParent(const Context& ctx);
  void passParent();

  backupengine::ManifestEntryReader* parent_ = nullptr;
  std::function<void(const repository::ManifestEntry&)> deleted_;
  ChangeSummary summary_;
  repository::ManifestEntry current_;  // the parent's entry at the front, when `haveCurrent_`
  std::string previousParent_;
  bool haveCurrent_ = false;
  bool currentMatched_ = false;
  bool parentDone_ = false;
  std::string previous_;  // the last discovered path
  bool first_ = true;
  std::optional<Error> failed_;
};

// "für diese quelle gibt es kein vollständiges elternbackup"
extern const Error ErrNoCompleteParent;

// The most recently completed backup of the source identifier in the catalog, read and verified.
Result<repository::Manifest> FindParentBackup(const Context& ctx, repository::LocalRepository& repository,
                                              std::string_view sourceID);

// Classifies the entries against the parent (none: every entry is "added"), in memory: the entries and
// the parent's list in any order (a later parent entry of the same path counts), the deleted paths in the
// parent's order.
ChangeSet DetectChanges(const std::vector<DiscoveredEntry>& entries, const repository::Manifest* parent);

}  // namespace holdrim::agent
