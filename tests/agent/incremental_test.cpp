#include "agent/incremental.h"

#include <gtest/gtest.h>

#include "agent/internal/incremental.h"

namespace holdrim::agent {
namespace {

using namespace std::chrono_literals;
using repository::ChunkReference;
using repository::Manifest;
using repository::ManifestEntry;

const TimePoint kParentStart = *ParseRFC3339("2026-05-01T12:00:00Z");

DiscoveredEntry file(std::string path, int64_t size, TimePoint mtime, std::string mode = "0644") {
  DiscoveredEntry e;
  e.RelativePath = path;
  e.AbsolutePath = "/src/" + path;
  e.EntryType = "file";
  e.SizeBytes = size;
  e.ModifiedAt = mtime;
  e.Mode = std::move(mode);
  return e;
}

ManifestEntry parentFile(std::string path, int64_t size, TimePoint mtime, std::string mode = "0644",
                         bool withChunks = true) {
  ManifestEntry p;
  p.Path = std::move(path);
  p.EntryType = "file";
  p.SizeBytes = size;
  p.ModifiedAt = mtime;
  p.Mode = std::move(mode);
  if (withChunks && size > 0) p.Chunks.push_back(ChunkReference{std::string(64, 'a'), 0, size, size, ""});
  p.ContentHash = std::string(64, 'c');
  return p;
}

TEST(CompareAgainstParent, Rules) {
  const TimePoint before = kParentStart - 10min;
  const TimePoint after = kParentStart + 1s;

  DiscoveredEntry dir;
  dir.RelativePath = "d";
  dir.EntryType = "directory";
  dir.Mode = "0755";
  dir.ModifiedAt = after;
  ManifestEntry parentDir;
  parentDir.Path = "d";
  parentDir.EntryType = "directory";
  parentDir.Mode = "0755";
  parentDir.ModifiedAt = before;

  DiscoveredEntry link;
  link.RelativePath = "l";
  link.EntryType = "symlink";
  link.LinkTarget = "b";
  ManifestEntry parentLink;
  parentLink.Path = "l";
  parentLink.EntryType = "symlink";
  parentLink.LinkTarget = "a";

  ManifestEntry dirAsFile = parentFile("d", 3, before);
  ManifestEntry parentDir0700 = parentDir;
  parentDir0700.Mode = "0700";

  struct Case {
    const char* name;
    ManifestEntry parent;
    DiscoveredEntry current;
    std::string kind;
    std::string reason;
    bool takesOver;
  } cases[] = {
      {"unchanged file", parentFile("f", 5, before), file("f", 5, before), "unchanged", "", true},
      {"modified after parent start", parentFile("f", 5, after), file("f", 5, after), "modified",
       "Der Änderungszeitpunkt liegt nicht vor dem Beginn des Elternbackups; der Inhalt könnte sich "
       "unbemerkt "
       "geändert haben.",
       false},
      {"only permissions", parentFile("f", 5, before, "0644"), file("f", 5, before, "0600"), "metadata_only",
       "Der Inhalt ist unverändert, die Rechte wechselten von 0644 zu 0600.", true},
      {"empty file", parentFile("f", 0, before), file("f", 0, before), "unchanged", "", true},
      {"no chunk references", parentFile("f", 10, before, "0644", false), file("f", 10, before), "modified",
       "Das Elternbackup enthält für dieses Objekt keine Blockverweise.", false},
      {"size", parentFile("f", 5, before), file("f", 7, before), "modified",
       "Die Größe wechselte von 5 auf 7 Byte.", false},
      {"time", parentFile("f", 5, before), file("f", 5, before + 1500ms), "modified",
       "Der Änderungszeitpunkt wechselte von 2026-05-01T11:50:00Z auf 2026-05-01T11:50:01Z.", false},
      {"time to the nanosecond", parentFile("f", 5, before), file("f", 5, before + 1ns), "modified",
       "Der Änderungszeitpunkt wechselte von 2026-05-01T11:50:00Z auf 2026-05-01T11:50:00Z.", false},
      {"file became directory", dirAsFile, dir, "modified",
       "Die Art des Objekts wechselte von file zu directory.", false},
      {"link target", parentLink, link, "modified", "Das Verweisziel wechselte von \"a\" zu \"b\".", false},
      {"directory time only", parentDir, dir, "unchanged", "", false},
      {"directory mode", parentDir0700, dir, "metadata_only", "Die Rechte wechselten von 0700 zu 0755.",
       false},
  };
  for (const auto& c : cases) {
    const ChangeDecision d = compareAgainstParent(c.parent, kParentStart, c.current);
    EXPECT_EQ(d.Kind, c.kind) << c.name;
    EXPECT_EQ(d.Reason, c.reason) << c.name;
    EXPECT_EQ(d.ParentEntry.has_value(), c.takesOver) << c.name;
    EXPECT_EQ(d.Entry.RelativePath, c.current.RelativePath) << c.name;
    if (c.takesOver) {
      EXPECT_EQ(d.ParentEntry->Chunks.size(), c.parent.Chunks.size()) << c.name;
    }
  }

  // Without a parent start time the modification-time guard does not apply.
  EXPECT_EQ(compareAgainstParent(parentFile("f", 5, after), ZeroTime(), file("f", 5, after)).Kind,
            "unchanged");
}

TEST(DetectChanges, WithoutParentEverythingIsAdded) {
  const ChangeSet set = DetectChanges({file("a", 1, kParentStart), file("b", 2, kParentStart)}, nullptr);
  ASSERT_EQ(set.Decisions.size(), 2u);
  for (const auto& d : set.Decisions) {
    EXPECT_EQ(d.Kind, "added");
    EXPECT_EQ(d.Reason, "Es gibt kein Elternbackup zum Vergleichen.");
  }
  EXPECT_TRUE(set.DeletedPaths.empty());
  EXPECT_TRUE(set.ParentBackupID.empty());
  EXPECT_TRUE(IsZeroTime(set.ParentStartedAt));
  EXPECT_EQ(set.ChangedFileCount(), 2);
  EXPECT_EQ(set.BytesToRead(), 3);
}

TEST(DetectChanges, AgainstParent) {
  const TimePoint before = kParentStart - 1h;
  Manifest parent;
  parent.BackupID = "eltern";
  parent.StartedAt = kParentStart;
  parent.Entries = {parentFile("gone", 1, before),  parentFile("same", 100, before),
                    parentFile("grown", 5, before), parentFile("twice", 1, before),
                    parentFile("twice", 9, before), parentFile("also-gone", 1, before)};

  const ChangeSet set = DetectChanges({file("grown", 6, before), file("new", 50, before),
                                       file("same", 100, before), file("twice", 9, before)},
                                      &parent);
  EXPECT_EQ(set.ParentBackupID, "eltern");
  EXPECT_EQ(set.ParentStartedAt, kParentStart);
  ASSERT_EQ(set.Decisions.size(), 4u);
  EXPECT_EQ(set.Decisions[0].Kind, "modified");
  EXPECT_EQ(set.Decisions[1].Kind, "added");
  EXPECT_EQ(set.Decisions[1].Reason, "Das Objekt kam im Elternbackup nicht vor.");
  EXPECT_EQ(set.Decisions[2].Kind, "unchanged");
  EXPECT_EQ(set.Decisions[3].Kind, "unchanged");  // the later parent entry of the same path counts
  EXPECT_EQ(set.DeletedPaths, (std::vector<std::string>{"gone", "also-gone"}));
  EXPECT_EQ(set.ChangedFileCount(), 2);
  EXPECT_EQ(set.ReusedFileCount(), 2);
  EXPECT_EQ(set.BytesToRead(), 56);
}

}  // namespace
}  // namespace holdrim::agent
