#include "agent/incremental.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "agent/internal/incremental.h"
#include "backupengine/entry_stream.h"
#include "platform/crypto/hash.h"
#include "repository/errors.h"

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

// ---- the merge with a parent's entry stream ------------------------------------------------------------

// A parent's entry stream kept in memory: small stream chunks, so that entries span chunks; a source that
// can fail from a chosen chunk on.
struct ParentStream {
  class Chunks final : public backupengine::StreamChunkSink {
   public:
    Result<bool> HasStreamChunk(const Context&, std::string_view id) override {
      return blocks.contains(std::string(id));
    }
    Result<bool> StoreStreamChunk(const Context&, std::string_view id, std::span<const std::byte> block,
                                  int64_t) override {
      return blocks.try_emplace(std::string(id), block.begin(), block.end()).second;
    }
    std::map<std::string, std::vector<std::byte>> blocks;
  };
  class Entries final : public backupengine::ManifestEntryReader {
   public:
    Entries(backupengine::EntryStream stream, backupengine::StreamChunkSource source)
        : reader_(std::move(stream), std::move(source)) {}
    Result<bool> Next(const Context& ctx, ManifestEntry& entry) override { return reader_.Next(ctx, entry); }
    int64_t EntriesRead() const override { return reader_.EntriesRead(); }

   private:
    backupengine::EntryStreamReader reader_;
  };

  explicit ParentStream(const std::vector<ManifestEntry>& entries) {
    backupengine::ChunkerOptions small{.MinimumSize = 256, .MaximumSize = 2048, .BoundaryMask = 0xFF};
    backupengine::EntryStreamWriter writer(*transformer, chunks, small);
    for (const auto& e : entries) EXPECT_TRUE(writer.Add(Context::Background(), e));
    auto finished = writer.Finish(Context::Background());
    EXPECT_TRUE(finished) << finished.error().Text();
    stream = std::move(*finished);
  }
  // The entries, the source failing at chunk `failAt` (counted from 0) when it is not negative.
  std::unique_ptr<backupengine::ManifestEntryReader> Reader(backupengine::EntryStream record,
                                                            int failAt = -1) {
    auto source = [this, failAt, n = 0](
                      const Context&,
                      const ChunkReference& ref) mutable -> Result<std::span<const std::byte>> {
      if (failAt >= 0 && n++ >= failAt) return Fail("der block ist nicht lesbar");
      auto plain = transformer->Restore(chunks.blocks.at(ref.Identifier));
      if (!plain) return Fail(plain.error());
      plain_ = std::move(*plain);
      return std::span<const std::byte>(plain_);
    };
    return std::make_unique<Entries>(std::move(record), std::move(source));
  }

  backupengine::ChunkTransformerPtr transformer = *backupengine::NewChunkTransformer("off", {});
  Chunks chunks;
  backupengine::EntryStream stream;
  std::vector<std::byte> plain_;
};

ManifestEntry parentDirectory(std::string path) {
  ManifestEntry p;
  p.Path = std::move(path);
  p.EntryType = "directory";
  p.Mode = "0755";
  p.ModifiedAt = kParentStart - 2h;
  return p;
}

DiscoveredEntry current(const ManifestEntry& p) {
  DiscoveredEntry e;
  e.RelativePath = p.Path;
  e.AbsolutePath = "/src/" + p.Path;
  e.EntryType = p.EntryType;
  e.SizeBytes = p.SizeBytes;
  e.ModifiedAt = p.ModifiedAt;
  e.Mode = p.Mode;
  e.LinkTarget = p.LinkTarget;
  return e;
}

// A parent tree, deep and wide, with names whose order in bytes differs from their order as text: "-" and
// "." sort before "/", "Z" before "a", "é" after "z", a byte that is not UTF-8 after all of them. Sorted in
// byte order, as a backup's entries are.
std::vector<ManifestEntry> parentTree() {
  const TimePoint before = kParentStart - 1h;
  std::vector<ManifestEntry> entries;
  const std::vector<std::string> names = {"a", "a-c", "a.b", "Z", "z", "\xc3\xa9", "\xff"};
  for (const auto& d : names) {
    entries.push_back(parentDirectory(d));
    for (const auto& f : names) entries.push_back(parentFile(d + "/" + f, 3, before));
  }
  std::string deep = "tief";
  for (int i = 0; i < 80; ++i) {
    entries.push_back(parentDirectory(deep));
    entries.push_back(parentFile(deep + "/f", 10 + i, before));
    deep += "/" + std::to_string(i);
  }
  entries.push_back(parentDirectory("breit"));
  for (int i = 0; i < 3000; ++i)
    entries.push_back(parentFile("breit/" + std::to_string(i * 7919 % 3001), 1 + i % 5, before));
  ManifestEntry link;
  link.Path = "verweis";
  link.EntryType = "symlink";
  link.LinkTarget = "a";
  entries.push_back(link);
  std::sort(entries.begin(), entries.end(),
            [](const ManifestEntry& a, const ManifestEntry& b) { return a.Path < b.Path; });
  return entries;
}

// Added, removed, changed and renamed entries of a deep and wide tree against its parent's entry stream:
// every decision and every deleted path as a map from path to parent entry gives them (an oracle that holds
// the whole parent), with the merge holding one parent entry at a time.
TEST(ChangeMerge, TreeAgainstItsParentsEntryStream) {
  const std::vector<ManifestEntry> parent = parentTree();
  ParentStream stream(parent);
  ASSERT_GT(stream.stream.Chunks.size(), 20u);

  std::vector<DiscoveredEntry> now;
  for (size_t i = 0; i < parent.size(); ++i) {
    DiscoveredEntry e = current(parent[i]);
    if (e.EntryType == "file" && i % 7 == 0) continue;                         // removed
    if (e.EntryType == "file" && i % 11 == 0) e.SizeBytes += 1;                // changed
    if (e.EntryType == "file" && i % 13 == 0) e.Mode = "0600";                 // permissions only
    if (e.EntryType == "file" && i % 17 == 0) e.RelativePath += ".umbenannt";  // renamed
    if (e.EntryType == "directory" && i % 5 == 0) e.Mode = "0700";
    if (i % 19 == 0) {
      DiscoveredEntry added = e;
      added.RelativePath += "-neu";
      added.EntryType = "file";
      now.push_back(added);
    }
    now.push_back(e);
  }
  now.push_back(current(parentFile("\xff\xfe", 4, kParentStart - 1h)));  // added at the very end
  std::sort(now.begin(), now.end(), [](const DiscoveredEntry& a, const DiscoveredEntry& b) {
    return a.RelativePath < b.RelativePath;
  });

  std::map<std::string, const ManifestEntry*> byPath;
  for (const auto& p : parent) byPath[p.Path] = &p;
  std::set<std::string> seen;
  for (const auto& e : now) seen.insert(e.RelativePath);
  std::vector<std::string> wantDeleted;
  for (const auto& p : parent) {
    if (!seen.contains(p.Path)) wantDeleted.push_back(p.Path);
  }

  auto reader = stream.Reader(stream.stream);
  std::vector<std::string> deleted;
  ChangeMerge merge(*reader, "eltern", kParentStart,
                    [&](const ManifestEntry& p) { deleted.push_back(p.Path); });
  ChangeSummary want;
  for (const auto& e : now) {
    auto got = merge.Classify(Context::Background(), e);
    ASSERT_TRUE(got) << got.error().Text();
    auto it = byPath.find(e.RelativePath);
    const ChangeDecision expected =
        it == byPath.end() ? ChangeDecision{e, "added", "Das Objekt kam im Elternbackup nicht vor.", {}}
                           : compareAgainstParent(*it->second, kParentStart, e);
    EXPECT_EQ(got->Kind, expected.Kind) << e.RelativePath;
    EXPECT_EQ(got->Reason, expected.Reason) << e.RelativePath;
    ASSERT_EQ(got->ParentEntry.has_value(), expected.ParentEntry.has_value()) << e.RelativePath;
    if (got->ParentEntry) {
      EXPECT_EQ(got->ParentEntry->Chunks.size(), expected.ParentEntry->Chunks.size()) << e.RelativePath;
      EXPECT_EQ(got->ParentEntry->ContentHash, expected.ParentEntry->ContentHash) << e.RelativePath;
    }
    want.Count(expected);
  }
  ASSERT_TRUE(merge.Finish(Context::Background()));
  EXPECT_EQ(deleted, wantDeleted);
  const ChangeSummary& got = merge.Summary();
  EXPECT_EQ(got.ParentBackupID, "eltern");
  EXPECT_EQ(got.Deleted, static_cast<int64_t>(wantDeleted.size()));
  EXPECT_EQ(std::tie(got.Added, got.Modified, got.Unchanged, got.MetadataOnly, got.ChangedFiles,
                     got.ReusedFiles, got.BytesToRead),
            std::tie(want.Added, want.Modified, want.Unchanged, want.MetadataOnly, want.ChangedFiles,
                     want.ReusedFiles, want.BytesToRead));
  EXPECT_GT(got.Added, 0);
  EXPECT_GT(got.Modified, 0);
  EXPECT_GT(got.MetadataOnly, 0);
  EXPECT_GT(got.Unchanged, 0);

  // An unchanged tree takes every file over: nothing to read, nothing deleted.
  auto again = stream.Reader(stream.stream);
  ChangeMerge same(*again, "eltern", kParentStart);
  for (const auto& p : parent) ASSERT_TRUE(same.Classify(Context::Background(), current(p)));
  ASSERT_TRUE(same.Finish(Context::Background()));
  EXPECT_EQ(same.Summary().ChangedFiles, 0);
  EXPECT_EQ(same.Summary().BytesToRead, 0);
  EXPECT_EQ(same.Summary().Deleted, 0);
  EXPECT_EQ(same.Summary().Unchanged, static_cast<int64_t>(parent.size()));
}

// A parent whose entries cannot be read to their checked end fails the merge, at the latest when it is
// finished, and the failure stays: a stream cut short, a chunk that cannot be read, entries out of order.
TEST(ChangeMerge, ParentCutShortOrDamagedFailsCleanly) {
  const std::vector<ManifestEntry> parent = parentTree();
  ParentStream stream(parent);
  backupengine::EntryStream cutShort = stream.stream;
  cutShort.Length -= cutShort.Chunks.back().Length;
  cutShort.Chunks.pop_back();
  Manifest unordered;
  unordered.BackupID = "eltern";
  unordered.Entries = {parentFile("b", 1, kParentStart - 1h), parentFile("a", 1, kParentStart - 1h)};
  struct Case {
    const char* name;
    std::unique_ptr<backupengine::ManifestEntryReader> reader;
    bool corrupted;
    std::string text;
  } cases[] = {
      {"cut short", stream.Reader(cutShort), true, ""},
      {"unreadable chunk", stream.Reader(stream.stream, 5), false, "der block ist nicht lesbar"},
      {"out of order",
       backupengine::NewManifestEntryReader(std::make_shared<const Manifest>(unordered), nullptr), true,
       "die einträge des elternbackups eltern folgen nicht in aufsteigender reihenfolge ihrer pfade (\"a\" "
       "nach \"b\")"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeMerge merge(*c.reader, "eltern", kParentStart);
    std::optional<Error> failure;
    for (const auto& p : parent) {
      auto got = merge.Classify(Context::Background(), current(p));
      if (!got) {
        failure = got.error();
        break;
      }
    }
    if (!failure) {
      auto st = merge.Finish(Context::Background());
      ASSERT_FALSE(st);
      failure = st.error();
    }
    EXPECT_EQ(Is(*failure, repository::ErrManifestCorrupted), c.corrupted) << failure->Text();
    if (!c.corrupted) {
      EXPECT_EQ(
          failure->Text().rfind("die einträge des elternbackups eltern konnten nicht gelesen werden: ", 0),
          0u)
          << failure->Text();
    }
    if (!c.text.empty()) EXPECT_NE(failure->Text().find(c.text), std::string::npos) << failure->Text();
    // Final: the merge gives nothing more.
    EXPECT_FALSE(merge.Classify(Context::Background(), current(parentFile("zzz", 1, kParentStart))));
    EXPECT_FALSE(merge.Finish(Context::Background()));
  }
}

}  // namespace
}  // namespace holdrim::agent
