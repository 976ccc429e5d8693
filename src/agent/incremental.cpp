#include "agent/incremental.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "agent/internal/incremental.h"
#include "repository/errors.h"

namespace holdrim::agent {

const Error ErrNoCompleteParent = Error("für diese quelle gibt es kein vollständiges elternbackup");

namespace {

ChangeDecision decide(DiscoveredEntry entry, std::string_view kind, std::string reason) {
  ChangeDecision d;
  d.Entry = std::move(entry);
  d.Kind = std::string(kind);
  d.Reason = std::move(reason);
  return d;
}

bool isFile(const ChangeDecision& d) {
  return d.Entry.EntryType == EntryTypeFile;
}

// The kind and reason of the current entry e against the parent's entry p of the same path (parent start
// s); true when the content is unchanged and can be taken over. The first rule that applies decides.
bool judge(const repository::ManifestEntry& p, TimePoint s, const DiscoveredEntry& e, std::string_view& kind,
           std::string& reason) {
  kind = ChangeModified;
  if (e.EntryType != p.EntryType) {
    reason = fmt::format("Die Art des Objekts wechselte von {} zu {}.", p.EntryType, e.EntryType);
    return false;
  }
  if (e.EntryType == EntryTypeSymlink) {
    if (e.LinkTarget == p.LinkTarget) {
      kind = ChangeUnchanged;
      return false;
    }
    reason = fmt::format("Das Verweisziel wechselte von {} zu {}.", Quote(p.LinkTarget), Quote(e.LinkTarget));
    return false;
  }
  if (e.EntryType == EntryTypeDirectory) {
    if (e.Mode == p.Mode) {
      kind = ChangeUnchanged;
      return false;
    }
    kind = ChangeMetadataOnly;
    reason = fmt::format("Die Rechte wechselten von {} zu {}.", p.Mode, e.Mode);
    return false;
  }
  if (e.SizeBytes != p.SizeBytes) {
    reason = fmt::format("Die Größe wechselte von {} auf {} Byte.", p.SizeBytes, e.SizeBytes);
    return false;
  }
  if (e.ModifiedAt != p.ModifiedAt) {
    reason = fmt::format("Der Änderungszeitpunkt wechselte von {} auf {}.", FormatRFC3339(p.ModifiedAt),
                         FormatRFC3339(e.ModifiedAt));
    return false;
  }
  if (!IsZeroTime(s) && !(e.ModifiedAt < s)) {
    reason =
        "Der Änderungszeitpunkt liegt nicht vor dem Beginn des Elternbackups; der Inhalt könnte sich "
        "unbemerkt geändert haben.";
    return false;
  }
  if (p.Chunks.empty() && p.SizeBytes > 0) {
    reason = "Das Elternbackup enthält für dieses Objekt keine Blockverweise.";
    return false;
  }
  if (e.Mode == p.Mode) {
    kind = ChangeUnchanged;
  } else {
    kind = ChangeMetadataOnly;
    reason = fmt::format("Der Inhalt ist unverändert, die Rechte wechselten von {} zu {}.", p.Mode, e.Mode);
  }
  return true;
}

ChangeDecision decideAgainstParent(const repository::ManifestEntry& p, TimePoint s, DiscoveredEntry e) {
  std::string_view kind;
  std::string reason;
  const bool takesOver = judge(p, s, e, kind, reason);
  ChangeDecision d = decide(std::move(e), kind, std::move(reason));
  if (takesOver) d.ParentEntry = p;
  return d;
}

// A list's entries in ascending byte order of their paths, the later of two with the same path only.
class orderedListReader final : public backupengine::ManifestEntryReader {
 public:
  explicit orderedListReader(const std::vector<repository::ManifestEntry>& entries) {
    order_.reserve(entries.size());
    for (const auto& e : entries) order_.push_back(&e);
    std::stable_sort(order_.begin(), order_.end(),
                     [](const repository::ManifestEntry* a, const repository::ManifestEntry* b) {
                       return a->Path < b->Path;
                     });
    // Of equal paths the last in the list wins, which the stable sort put last.
    std::vector<const repository::ManifestEntry*> unique;
    unique.reserve(order_.size());
    for (size_t i = 0; i < order_.size(); ++i) {
      if (i + 1 < order_.size() && order_[i + 1]->Path == order_[i]->Path) continue;
      unique.push_back(order_[i]);
    }
    order_ = std::move(unique);
  }
  Result<bool> Next(const Context&, repository::ManifestEntry& entry) override {
    if (next_ == order_.size()) return false;
    entry = *order_[next_++];
    return true;
  }
  int64_t EntriesRead() const override { return static_cast<int64_t>(next_); }

 private:
  std::vector<const repository::ManifestEntry*> order_;
  size_t next_ = 0;
};

}  // namespace

int ChangeSet::ChangedFileCount() const {
  int n = 0;
  for (const auto& d : Decisions) n += isFile(d) && !d.ParentEntry ? 1 : 0;
  return n;
}

int ChangeSet::ReusedFileCount() const {
  int n = 0;
  for (const auto& d : Decisions) n += isFile(d) && d.ParentEntry ? 1 : 0;
  return n;
}

int64_t ChangeSet::BytesToRead() const {
  int64_t n = 0;
  for (const auto& d : Decisions) {
    if (isFile(d) && !d.ParentEntry) n += d.Entry.SizeBytes;
  }
  return n;
}

Result<repository::Manifest> FindParentBackup(const Context& ctx, repository::LocalRepository& repository,
                                              std::string_view sourceID) {
  auto entries = repository.ListBackups(ctx);
  if (!entries) return Fail(entries.error());

  const repository::CatalogEntry* chosen = nullptr;
  for (const auto& entry : *entries) {
    if (entry.SourceID != sourceID) continue;
    if (chosen == nullptr || entry.CompletedAt > chosen->CompletedAt) chosen = &entry;
  }
  if (chosen == nullptr) return Fail(Wrap(ErrNoCompleteParent, "%w: {}", sourceID));

  const std::string backupID = chosen->BackupID;
  auto manifest = repository.ReadManifest(ctx, backupID);
  if (!manifest) {
    return Fail(Wrap(manifest.error(), "das manifest des elternbackups {} konnte nicht gelesen werden: %w",
                     backupID));
  }
  if (!manifest->Complete) {
    return Fail(Wrap(ErrNoCompleteParent, "%w: das jüngste backup {} ist unvollständig", backupID));
  }
  return std::move(*manifest);
}

ChangeDecision compareAgainstParent(const repository::ManifestEntry& p, TimePoint s,
                                    const DiscoveredEntry& e) {
  return decideAgainstParent(p, s, e);
}

bool inPathOrder(const std::vector<repository::ManifestEntry>& entries) {
  for (size_t i = 1; i < entries.size(); ++i) {
    if (!(entries[i - 1].Path < entries[i].Path)) return false;
  }
  return true;
}

std::unique_ptr<backupengine::ManifestEntryReader> pathOrderedEntries(
    const std::vector<repository::ManifestEntry>& entries) {
  return std::make_unique<orderedListReader>(entries);
}

void ChangeSummary::Count(const ChangeDecision& d) {
  if (d.Kind == ChangeAdded) ++Added;
  if (d.Kind == ChangeModified) ++Modified;
  if (d.Kind == ChangeUnchanged) ++Unchanged;
  if (d.Kind == ChangeMetadataOnly) ++MetadataOnly;
  if (!isFile(d)) return;
  if (d.ParentEntry) {
    ++ReusedFiles;
  } else {
    ++ChangedFiles;
    BytesToRead += d.Entry.SizeBytes;
  }
}

ChangeMerge::ChangeMerge(backupengine::ManifestEntryReader& parent, std::string parentBackupID,
                         TimePoint parentStartedAt,
                         std::function<void(const repository::ManifestEntry&)> deleted)
    : parent_(&parent), deleted_(std::move(deleted)) {
  summary_.ParentBackupID = std::move(parentBackupID);
  summary_.ParentStartedAt = parentStartedAt;
}

// Makes the parent's next entry current, checking that it comes after the one before.
Status ChangeMerge::readParent(const Context& ctx) {
  auto more = parent_->Next(ctx, current_);
  if (!more) {
    return Fail(Wrap(more.error(), "die einträge des elternbackups {} konnten nicht gelesen werden: %w",
                     summary_.ParentBackupID));
  }
  haveCurrent_ = *more;
  currentMatched_ = false;
  if (!haveCurrent_) {
    parentDone_ = true;
    return {};
  }
  if (parent_->EntriesRead() > 1 && !(previousParent_ < current_.Path)) {
    return Fail(Wrap(repository::ErrManifestCorrupted,
                     "%w: die einträge des elternbackups {} folgen nicht in aufsteigender reihenfolge ihrer "
                     "pfade ({} nach {})",
                     summary_.ParentBackupID, Quote(current_.Path), Quote(previousParent_)));
  }
  previousParent_ = current_.Path;
  return {};
}

// The current parent entry is passed over: deleted unless an entry matched it.
void ChangeMerge::passParent() {
  if (!currentMatched_) {
    ++summary_.Deleted;
    if (deleted_) deleted_(current_);
  }
  haveCurrent_ = false;
}

// Passes the parent's entries that come before `path`; afterwards the current one, if any, is at `path` or
// after it.
Status ChangeMerge::advanceTo(const Context& ctx, std::string_view path) {
  while (!parentDone_) {
    if (!haveCurrent_) {
      if (auto st = readParent(ctx); !st) return st;
      continue;
    }
    if (!(current_.Path < path)) return {};
    passParent();
  }
  return {};
}

Result<ChangeDecision> ChangeMerge::Classify(const Context& ctx, DiscoveredEntry entry) {
  if (failed_) return Fail(*failed_);
  if (!first_ && entry.RelativePath < previous_) {
    failed_ =
        Error(fmt::format("die objekte folgen nicht in aufsteigender reihenfolge ihrer pfade ({} nach {})",
                          Quote(entry.RelativePath), Quote(previous_)));
    return Fail(*failed_);
  }
  first_ = false;
  previous_ = entry.RelativePath;
  if (parent_ == nullptr) {
    ChangeDecision d = decide(std::move(entry), ChangeAdded, "Es gibt kein Elternbackup zum Vergleichen.");
    summary_.Count(d);
    return d;
  }
  if (auto st = advanceTo(ctx, entry.RelativePath); !st) {
    failed_ = st.error();
    return Fail(*failed_);
  }
  ChangeDecision d;
  if (haveCurrent_ && current_.Path == entry.RelativePath) {
    currentMatched_ = true;
    d = decideAgainstParent(current_, summary_.ParentStartedAt, std::move(entry));
  } else {
    d = decide(std::move(entry), ChangeAdded, "Das Objekt kam im Elternbackup nicht vor.");
  }
  summary_.Count(d);
  return d;
}

Status ChangeMerge::Finish(const Context& ctx) {
  if (failed_) return Fail(*failed_);
  if (parent_ == nullptr) return {};
  while (!parentDone_) {
    if (haveCurrent_) passParent();
    if (auto st = readParent(ctx); !st) {
      failed_ = st.error();
      return Fail(*failed_);
    }
  }
  return {};
}

ChangeSet DetectChanges(const std::vector<DiscoveredEntry>& entries, const repository::Manifest* parent) {
  ChangeSet changes;
  changes.Decisions.resize(entries.size());
  // The merge takes the entries in path order; each decision goes back to its entry's place.
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return entries[a].RelativePath < entries[b].RelativePath; });
  std::unique_ptr<backupengine::ManifestEntryReader> parentEntries;
  ChangeMerge merge;
  if (parent != nullptr) {
    changes.ParentBackupID = parent->BackupID;
    changes.ParentStartedAt = parent->StartedAt;
    parentEntries = pathOrderedEntries(parent->Entries);
    merge = ChangeMerge(*parentEntries, parent->BackupID, parent->StartedAt);
  }
  const Context ctx = Context::Background();
  for (size_t i : order) {
    // Entries and parent in memory, in order: nothing can fail.
    changes.Decisions[i] = std::move(*merge.Classify(ctx, entries[i]));
  }
  if (parent == nullptr) return changes;
  (void)merge.Finish(ctx);
  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size());
  for (const auto& e : entries) seen.insert(e.RelativePath);
  for (const auto& p : parent->Entries) {
    if (!seen.contains(p.Path)) changes.DeletedPaths.push_back(p.Path);
  }
  return changes;
}

}  // namespace holdrim::agent
