#include "agent/incremental.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "agent/internal/incremental.h"

namespace holdrim::agent {

const Error ErrNoCompleteParent = Error("für diese quelle gibt es kein vollständiges elternbackup");

namespace {

ChangeDecision decide(const DiscoveredEntry& entry, std::string_view kind, std::string reason) {
  ChangeDecision d;
  d.Entry = entry;
  d.Kind = std::string(kind);
  d.Reason = std::move(reason);
  return d;
}

bool isFile(const ChangeDecision& d) {
  return d.Entry.EntryType == EntryTypeFile;
}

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
  if (e.EntryType != p.EntryType) {
    return decide(e, ChangeModified,
                  fmt::format("Die Art des Objekts wechselte von {} zu {}.", p.EntryType, e.EntryType));
  }
  if (e.EntryType == EntryTypeSymlink) {
    if (e.LinkTarget == p.LinkTarget) return decide(e, ChangeUnchanged, "");
    return decide(
        e, ChangeModified,
        fmt::format("Das Verweisziel wechselte von {} zu {}.", Quote(p.LinkTarget), Quote(e.LinkTarget)));
  }
  if (e.EntryType == EntryTypeDirectory) {
    if (e.Mode == p.Mode) return decide(e, ChangeUnchanged, "");
    return decide(e, ChangeMetadataOnly, fmt::format("Die Rechte wechselten von {} zu {}.", p.Mode, e.Mode));
  }
  if (e.SizeBytes != p.SizeBytes) {
    return decide(e, ChangeModified,
                  fmt::format("Die Größe wechselte von {} auf {} Byte.", p.SizeBytes, e.SizeBytes));
  }
  if (e.ModifiedAt != p.ModifiedAt) {
    return decide(e, ChangeModified,
                  fmt::format("Der Änderungszeitpunkt wechselte von {} auf {}.", FormatRFC3339(p.ModifiedAt),
                              FormatRFC3339(e.ModifiedAt)));
  }
  if (!IsZeroTime(s) && !(e.ModifiedAt < s)) {
    return decide(
        e, ChangeModified,
        "Der Änderungszeitpunkt liegt nicht vor dem Beginn des Elternbackups; der Inhalt könnte sich "
        "unbemerkt geändert haben.");
  }
  if (p.Chunks.empty() && p.SizeBytes > 0) {
    return decide(e, ChangeModified, "Das Elternbackup enthält für dieses Objekt keine Blockverweise.");
  }
  ChangeDecision d =
      e.Mode == p.Mode ? decide(e, ChangeUnchanged, "")
                       : decide(e, ChangeMetadataOnly,
                                fmt::format("Der Inhalt ist unverändert, die Rechte wechselten von {} zu {}.",
                                            p.Mode, e.Mode));
  d.ParentEntry = p;
  return d;
}

ChangeSet DetectChanges(const std::vector<DiscoveredEntry>& entries, const repository::Manifest* parent) {
  ChangeSet changes;
  changes.Decisions.reserve(entries.size());
  if (parent == nullptr) {
    for (const auto& e : entries) {
      changes.Decisions.push_back(decide(e, ChangeAdded, "Es gibt kein Elternbackup zum Vergleichen."));
    }
    return changes;
  }
  changes.ParentBackupID = parent->BackupID;
  changes.ParentStartedAt = parent->StartedAt;

  std::unordered_map<std::string_view, const repository::ManifestEntry*> byPath;
  byPath.reserve(parent->Entries.size());
  for (const auto& p : parent->Entries) byPath[p.Path] = &p;  // a later entry of the same path wins

  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size());
  for (const auto& e : entries) {
    seen.insert(e.RelativePath);
    auto it = byPath.find(e.RelativePath);
    if (it != byPath.end()) {
      changes.Decisions.push_back(compareAgainstParent(*it->second, parent->StartedAt, e));
    } else {
      changes.Decisions.push_back(decide(e, ChangeAdded, "Das Objekt kam im Elternbackup nicht vor."));
    }
  }
  for (const auto& p : parent->Entries) {
    if (!seen.contains(p.Path)) changes.DeletedPaths.push_back(p.Path);
  }
  return changes;
}

}  // namespace holdrim::agent
