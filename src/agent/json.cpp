#include "agent/json.h"

namespace holdrim::agent {

namespace {

using nlohmann::ordered_json;

template <class T>
ordered_json list(const std::vector<T>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(ToJSON(item));
  return out;
}

// A parent entry is shown exactly as its manifest stores it.
ordered_json manifestEntry(const repository::ManifestEntry& e) {
  return ordered_json::parse(repository::EncodeManifestEntry(e));
}

}  // namespace

ordered_json ToJSON(const DiscoveredEntry& e) {
  ordered_json j;
  j["absolute_path"] = e.AbsolutePath;
  j["relative_path"] = e.RelativePath;
  j["type"] = e.EntryType;
  j["size_bytes"] = e.SizeBytes;
  j["modified_at"] = FormatRFC3339Nano(e.ModifiedAt);
  j["mode"] = e.Mode;
  if (!e.LinkTarget.empty()) j["link_target"] = e.LinkTarget;
  return j;
}

ordered_json ToJSON(const DiscoveryProblem& p) {
  ordered_json j;
  j["path"] = p.Path;
  j["reason"] = p.Reason;
  j["is_permission_denied"] = p.IsPermissionDenied;
  j["is_unsupported_type"] = p.IsUnsupportedType;
  return j;
}

ordered_json ToJSON(const DiscoveryResult& r) {
  ordered_json j;
  j["entries"] = list(r.Entries);
  j["problems"] = list(r.Problems);
  j["total_bytes"] = r.TotalBytes;
  j["skipped_by_pattern"] = r.SkippedByPattern;
  return j;
}

ordered_json ToJSON(const ChangeSet& c) {
  ordered_json decisions = ordered_json::array();
  for (const auto& d : c.Decisions) {
    ordered_json j;
    j["Entry"] = ToJSON(d.Entry);
    j["Kind"] = d.Kind;
    j["Reason"] = d.Reason;
    j["ParentEntry"] = d.ParentEntry ? manifestEntry(*d.ParentEntry) : ordered_json(nullptr);
    decisions.push_back(std::move(j));
  }
  ordered_json j;
  j["Decisions"] = std::move(decisions);
  j["DeletedPaths"] = c.DeletedPaths;
  j["ParentBackupID"] = c.ParentBackupID;
  j["ParentStartedAt"] = FormatRFC3339Nano(c.ParentStartedAt);
  return j;
}

ordered_json ToJSON(const ChangeSummary& c) {
  ordered_json j;
  j["ParentBackupID"] = c.ParentBackupID;
  j["ParentStartedAt"] = FormatRFC3339Nano(c.ParentStartedAt);
  j["Added"] = c.Added;
  j["Modified"] = c.Modified;
  j["Unchanged"] = c.Unchanged;
  j["MetadataOnly"] = c.MetadataOnly;
  j["Deleted"] = c.Deleted;
  j["ChangedFiles"] = c.ChangedFiles;
  j["ReusedFiles"] = c.ReusedFiles;
  j["BytesToRead"] = c.BytesToRead;
  return j;
}

ordered_json ToJSON(const BackupRunResult& r) {
  ordered_json j;
  j["backup_id"] = r.BackupID;
  j["files_backed_up"] = r.FilesBackedUp;
  j["directories_recorded"] = r.DirectoriesRecorded;
  j["symlinks_recorded"] = r.SymlinksRecorded;
  j["progress"] = r.Progress;
  j["problems"] = list(r.Problems);
  j["duration"] = static_cast<int64_t>(r.Duration.count());
  j["backup_type"] = r.BackupType;
  if (r.Changes) j["changes"] = ToJSON(*r.Changes);
  if (!r.ExtensionDistribution.empty()) {
    ordered_json ext = ordered_json::object();
    for (const auto& [k, v] : r.ExtensionDistribution) ext[k] = v;
    j["extension_distribution"] = std::move(ext);
  }
  return j;
}

}  // namespace holdrim::agent
