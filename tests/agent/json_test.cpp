#include "agent/json.h"

#include <gtest/gtest.h>

namespace holdrim::agent {
namespace {

TEST(AgentJSON, RunResultWithChanges) {
  const TimePoint t = *ParseRFC3339("2026-02-03T04:05:06.5Z");
  DiscoveredEntry file;
  file.AbsolutePath = "/q/a.txt";
  file.RelativePath = "a.txt";
  file.EntryType = "file";
  file.SizeBytes = 3;
  file.ModifiedAt = t;
  file.Mode = "0644";
  DiscoveredEntry link = file;
  link.RelativePath = "l";
  link.EntryType = "symlink";
  link.SizeBytes = 0;
  link.LinkTarget = "a.txt";

  repository::ManifestEntry parent;
  parent.Path = "a.txt";
  parent.EntryType = "file";
  parent.SizeBytes = 3;
  parent.ModifiedAt = t;
  parent.Mode = "0644";
  parent.Chunks.push_back({"c1", 0, 3, 12, ""});
  parent.ContentHash = "h";

  ChangeSet changes;
  changes.Decisions.push_back({file, "unchanged", "", parent});
  changes.Decisions.push_back({link, "added", "Das Objekt kam im Elternbackup nicht vor.", std::nullopt});
  changes.DeletedPaths = {"alt"};
  changes.ParentBackupID = "p";
  changes.ParentStartedAt = t;

  BackupRunResult r;
  r.BackupID = "b";
  r.FilesBackedUp = 1;
  r.SymlinksRecorded = 1;
  r.Progress.BytesReused = 3;
  r.Problems.push_back({"/q/s", "Socket …", false, true});
  r.Duration = std::chrono::milliseconds(1500);
  r.BackupType = "incremental";
  ChangeSummary counted;
  for (const auto& d : changes.Decisions) counted.Count(d);
  counted.Deleted = 1;
  counted.ParentBackupID = "p";
  counted.ParentStartedAt = t;
  r.Changes = counted;
  r.ExtensionDistribution = {{".txt", 1}};

  EXPECT_EQ(
      ToJSON(r).dump(),
      R"({"backup_id":"b","files_backed_up":1,"directories_recorded":0,"symlinks_recorded":1,)"
      R"("progress":{"bytes_processed":0,"bytes_written":0,"bytes_deduplicated":0,"chunks_written":0,)"
      R"("chunks_deduplicated":0,"bytes_reused":3,"chunks_reused":0,"chunks_incompressible":0,)"
      R"("elapsed_seconds":0.0,"throughput_bytes_per_second":0.0},)"
      R"("problems":[{"path":"/q/s","reason":"Socket …","is_permission_denied":false,"is_unsupported_type":true}],)"
      R"("duration":1500000000,"backup_type":"incremental","changes":{"ParentBackupID":"p",)"
      R"("ParentStartedAt":"2026-02-03T04:05:06.5Z","Added":1,"Modified":0,"Unchanged":1,"MetadataOnly":0,)"
      R"("Deleted":1,"ChangedFiles":0,"ReusedFiles":1,"BytesToRead":0},"extension_distribution":{".txt":1}})");

  // A change set is written with every decision.
  EXPECT_EQ(
      ToJSON(changes).dump(),
      R"({"Decisions":[)"
      R"({"Entry":{"absolute_path":"/q/a.txt","relative_path":"a.txt","type":"file","size_bytes":3,)"
      R"("modified_at":"2026-02-03T04:05:06.5Z","mode":"0644"},"Kind":"unchanged","Reason":"",)"
      R"("ParentEntry":{"path":"a.txt","type":"file","size_bytes":3,"modified_at":"2026-02-03T04:05:06.5Z",)"
      R"("mode":"0644","chunks":[{"id":"c1","offset":0,"length":3,"stored_length":12}],"content_hash":"h"}},)"
      R"({"Entry":{"absolute_path":"/q/a.txt","relative_path":"l","type":"symlink","size_bytes":0,)"
      R"("modified_at":"2026-02-03T04:05:06.5Z","mode":"0644","link_target":"a.txt"},"Kind":"added",)"
      R"("Reason":"Das Objekt kam im Elternbackup nicht vor.","ParentEntry":null}],"DeletedPaths":["alt"],)"
      R"("ParentBackupID":"p","ParentStartedAt":"2026-02-03T04:05:06.5Z"})");

  // A full run leaves out the change set and an empty distribution; the problem list is never absent.
  BackupRunResult full;
  full.BackupType = "full";
  const auto j = ToJSON(full);
  EXPECT_FALSE(j.contains("changes"));
  EXPECT_FALSE(j.contains("extension_distribution"));
  EXPECT_EQ(j["problems"].dump(), "[]");
  EXPECT_EQ(ToJSON(DiscoveryResult{}).dump(),
            R"({"entries":[],"problems":[],"total_bytes":0,"skipped_by_pattern":0})");
}

}  // namespace
}  // namespace holdrim::agent
