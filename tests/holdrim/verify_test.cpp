// holdrim verify: a clean repository passes; each kind of damage is reported with the backup and the objects
// it affects and makes the command fail; chunks nobody refers to and the leftovers of interrupted sessions
// are listed without failing it.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "backupengine/packed_backup.h"
#include "holdrim/fixture.h"

namespace holdrim::testing {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

std::string chunkPath(const std::string& repo, const std::string& id) {
  return repo + "/chunks/" + id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id;
}

std::string idOf(std::string_view content) {
  return crypto::Sha256Hex(AsBytes(content));
}

// Two backups of one source: "b1", then "b2" after one file changed and one was added. "gemeinsam.txt"
// is in both (its chunk shared), "alt.txt" only in b1's version, "neu.txt" only in b2.
class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir.path("quelle/gemeinsam.txt"), "in beiden backups");
    writeFile(dir.path("quelle/wechsel.txt"), "alt");
    writeFile(dir.path("quelle/sub/gross.bin"), randomBytes(3 << 20, 11));
    backupTree(repo, dir.path("quelle"), "b1");
    writeFile(dir.path("quelle/wechsel.txt"), "neu");
    writeFile(dir.path("quelle/neu.txt"), "nur in b2");
    backupTree(repo, dir.path("quelle"), "b2");
  }

  json verify(std::vector<std::string> extra, int expectedCode) {
    std::vector<std::string> args = {"verify", "--repository", repo, "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Outcome o = runHoldrim(args);
    EXPECT_EQ(o.code, expectedCode) << o.err << o.out;
    return parseJSON(o.out);
  }

  static json problemsOf(const json& doc, const std::string& backup) {
    for (const auto& b : doc["backups"]) {
      if (b["backup_id"] == backup) return b["problems"];
    }
    return json::array();
  }

  TempDir dir;
  std::string repo = dir.path("repo");
};

TEST_F(VerifyTest, CleanRepositoryPassesWithAndWithoutReadingData) {
  for (bool readData : {false, true}) {
    const json doc =
        verify(readData ? std::vector<std::string>{"--read-data"} : std::vector<std::string>{}, 0);
    EXPECT_EQ(doc["damaged"], false);
    EXPECT_EQ(doc["summary"]["backups"], 2);
    EXPECT_TRUE(doc["unreferenced_chunks"].empty());
    EXPECT_TRUE(doc["leftovers"].empty());
    if (readData) {
      EXPECT_GT(doc["summary"]["bytes_read"].get<int64_t>(), 3 << 20);
      // gemeinsam.txt and gross.bin are unchanged in b2: their contents are hashed once.
      EXPECT_EQ(doc["summary"]["objects_hashed"], 5);
    }
  }
  const Outcome text = runHoldrim({"verify", "--repository", repo});
  EXPECT_EQ(text.code, 0);
  EXPECT_THAT(text.out, HasSubstr("Geprüft: 2 Backups, "));
  EXPECT_THAT(text.out, HasSubstr("; keine Schäden\n"));
}

struct DamageCase {
  const char* name;
  std::function<void(const std::string& repo)> inject;
  bool readData;
  // backup -> (kind, affected objects: {"*"} for every object, none for the backup as a whole)
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> expected;
};

void editJSON(const std::string& path, const std::function<void(json&)>& edit) {
  ::chmod(path.c_str(), 0600);
  json doc = json::parse(readFile(path));
  edit(doc);
  writeFile(path, doc.dump(2), 0600);
}

class Damage : public VerifyTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(Damage, IsReportedWithItsBackupAndObjects) {
  const DamageCase& c = GetParam();
  c.inject(repo);
  const json doc =
      verify(c.readData ? std::vector<std::string>{"--read-data"} : std::vector<std::string>{}, 1);
  EXPECT_EQ(doc["damaged"], true);
  for (const auto& b : doc["backups"]) {
    const std::string id = b["backup_id"];
    auto it = c.expected.find(id);
    if (it == c.expected.end()) {
      EXPECT_TRUE(b["problems"].empty()) << id << ": " << b.dump();
      continue;
    }
    ASSERT_EQ(b["problems"].size(), 1u) << b.dump();
    const json& p = b["problems"][0];
    EXPECT_EQ(p["kind"], it->second.first) << p.dump();
    if (it->second.second == std::vector<std::string>{"*"}) {
      EXPECT_TRUE(p.contains("all_objects")) << p.dump();
    } else {
      EXPECT_EQ(p["objects"].get<std::vector<std::string>>(), it->second.second) << p.dump();
    }
  }
  EXPECT_EQ(doc["summary"]["damage"], c.expected.size());
  const Outcome text =
      runHoldrim({"verify", "--repository", repo, c.readData ? "--read-data" : "--json=false"});
  EXPECT_THAT(text.err, HasSubstr("holdrim: das repository ist beschädigt: "));
  EXPECT_THAT(text.out, HasSubstr("Backup " + c.expected.begin()->first + ": beschädigt\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Damage,
    ::testing::Values(DamageCase{"FlippedByteInAChunk",
                                 [](const std::string& repo) {
                                   const std::string path = chunkPath(repo, idOf("in beiden backups"));
                                   std::string bytes = readFile(path);
                                   bytes[3] ^= 0x01;
                                   writeFile(path, bytes, 0600);
                                 },
                                 true,
                                 {{"b1", {"chunk_digest", {"gemeinsam.txt"}}},
                                  {"b2", {"chunk_digest", {"gemeinsam.txt"}}}}},
                      DamageCase{"MissingChunk",
                                 [](const std::string& repo) {
                                   std::filesystem::remove(chunkPath(repo, idOf("alt")));
                                 },
                                 false,
                                 {{"b1", {"chunk_missing", {"wechsel.txt"}}}}},
                      DamageCase{"ManifestWhoseSealFails",
                                 [](const std::string& repo) {
                                   editJSON(repo + "/manifests/b2.manifest.json",
                                            [](json& m) { m["source"]["source_name"] = "verändert"; });
                                 },
                                 false,
                                 {{"b2", {"manifest", {"*"}}}}},
                      DamageCase{"CatalogEntryWithoutManifest",
                                 [](const std::string& repo) {
                                   std::filesystem::remove(repo + "/manifests/b1.manifest.json");
                                 },
                                 false,
                                 {{"b1", {"catalog_without_manifest", {"*"}}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VerifyTest, ContentThatDoesNotMatchItsHashNamesTheObject) {
  // A backup sealed with a wrong content hash, as a faulty writer would leave it.
  HandEntry wrong{"falsch.txt", repository::EntryTypeFile, "x"};
  wrong.contentHash = std::string(64, 'a');
  commitManifest(repo, "b3", {{"ok.txt", repository::EntryTypeFile, "passt"}, wrong});
  const json doc = verify({"--read-data"}, 1);
  const json problems = problemsOf(doc, "b3");
  ASSERT_EQ(problems.size(), 1u) << doc.dump();
  EXPECT_EQ(problems[0]["kind"], "content_hash");
  EXPECT_EQ(problems[0]["objects"], json::array({"falsch.txt"}));
  // Without reading the data the structure is sound.
  verify({}, 0);
}

// Hostile manifests, sealed as any writer could seal them: verify reports each refused object from the
// structure alone (the last case only with --read-data), restore refuses exactly those objects with the same
// text, and the harmless file beside them comes back.
struct RefusedCase {
  const char* name;
  std::vector<HandEntry> entries;  // besides "gut.txt"
  std::function<void(repository::Manifest&)> edit;
  std::map<std::string, std::string> refused;  // object -> kind of its finding
  std::string text;                            // part of the text of the first refused object (by name)
  bool readData = false;
};

repository::ManifestEntry& named(repository::Manifest& m, const std::string& path) {
  return *std::find_if(m.Entries.begin(), m.Entries.end(),
                       [&](const repository::ManifestEntry& e) { return e.Path == path; });
}

const HandEntry kSix{"a.txt", repository::EntryTypeFile, "sechs!"};

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, VerifyReportsWhatRestoreRefusesWithTheSameText) {
  const RefusedCase& c = GetParam();
  TempDir dir;
  const std::string repo = dir.path("repo");
  std::vector<HandEntry> entries = {{"gut.txt", repository::EntryTypeFile, "harmlos"}};
  entries.insert(entries.end(), c.entries.begin(), c.entries.end());
  commitManifest(repo, "boese", entries, c.edit);

  std::vector<std::string> args = {"verify", "--repository", repo, "--json"};
  if (c.readData) args.push_back("--read-data");
  Outcome o = runHoldrim(args);
  EXPECT_EQ(o.code, 1) << o.err << o.out;
  const json doc = parseJSON(o.out);
  EXPECT_LT(doc["summary"]["bytes_read"].get<int64_t>(), 1 << 20);
  std::map<std::string, std::string> kinds;
  std::map<std::string, std::string> texts;
  ASSERT_EQ(doc["backups"].size(), 1u) << o.out;
  for (const auto& p : doc["backups"][0]["problems"]) {
    for (const auto& object : p["objects"]) {
      kinds[object] = p["kind"];
      texts[object] = p["text"];
    }
  }
  EXPECT_EQ(kinds, c.refused) << o.out;
  EXPECT_THAT(texts[c.refused.begin()->first], HasSubstr(c.text));
  if (c.readData) EXPECT_EQ(runHoldrim({"verify", "--repository", repo}).code, 0);

  o = runHoldrim(
      {"restore", "--repository", repo, "--backup", "boese", "--target", dir.path("ziel"), "--json"});
  EXPECT_EQ(o.code, 1) << o.err;
  const json restored = parseJSON(o.out);
  std::map<std::string, std::string> refusedByRestore;
  for (const char* list : {"failed", "skipped"}) {
    for (const auto& p : restored[list]) refusedByRestore[p["path"]] = p["error"];
  }
  ASSERT_EQ(refusedByRestore.size(), c.refused.size()) << o.out;
  for (const auto& [object, text] : refusedByRestore) {
    EXPECT_THAT(text, HasSubstr(texts[object])) << object;
  }
  EXPECT_EQ(readFile(dir.path("ziel/gut.txt")), "harmlos");
  EXPECT_FALSE(std::filesystem::exists(dir.path("ziel/a.txt")));
}

INSTANTIATE_TEST_SUITE_P(
    Manifests, Refused,
    ::testing::Values(
        RefusedCase{
            "ChunkLengthTwoToThe62",
            {kSix},
            [](repository::Manifest& m) { named(m, "a.txt").Chunks[0].LogicalLength = int64_t{1} << 62; },
            {{"a.txt", "chunk_layout"}},
            "hat die länge 4611686018427387904, erlaubt sind 0 bis 1073741824 byte"},
        RefusedCase{"SizeThatTheChunksDoNotGive",
                    {kSix},
                    [](repository::Manifest& m) { named(m, "a.txt").SizeBytes = 1'000'000'000'000; },
                    {{"a.txt", "size"}},
                    "die datei hat laut manifest 1000000000000 byte, ihre chunks ergeben 6"},
        RefusedCase{"SizeWithoutChunks",
                    {{"a.txt", repository::EntryTypeFile, ""}},
                    [](repository::Manifest& m) { named(m, "a.txt").SizeBytes = 5; },
                    {{"a.txt", "size"}},
                    "ihre chunks ergeben 0"},
        RefusedCase{"NegativeOffset",
                    {kSix},
                    [](repository::Manifest& m) { named(m, "a.txt").Chunks[0].LogicalOffset = -1; },
                    {{"a.txt", "chunk_layout"}},
                    "an stelle 1 beginnt bei byte -1, erwartet wird 0"},
        RefusedCase{"GapBetweenChunks",
                    {kSix},
                    [](repository::Manifest& m) {
                      auto& e = named(m, "a.txt");
                      e.Chunks.push_back(e.Chunks[0]);
                      e.Chunks[1].LogicalOffset = 7;
                      e.SizeBytes = 12;
                    },
                    {{"a.txt", "chunk_layout"}},
                    "an stelle 2 beginnt bei byte 7, erwartet wird 6"},
        RefusedCase{"OverlappingChunks",
                    {kSix},
                    [](repository::Manifest& m) {
                      auto& e = named(m, "a.txt");
                      e.Chunks.push_back(e.Chunks[0]);
                      e.Chunks[1].LogicalOffset = 3;
                      e.SizeBytes = 12;
                    },
                    {{"a.txt", "chunk_layout"}},
                    "an stelle 2 beginnt bei byte 3, erwartet wird 6"},
        RefusedCase{"AbsurdStoredLength",
                    {kSix},
                    [](repository::Manifest& m) { named(m, "a.txt").Chunks[0].StoredLength = -5; },
                    {{"a.txt", "chunk_layout"}},
                    "nennt -5 gespeicherte byte"},
        RefusedCase{"StoredLengthThatTheChunkFileDoesNotHave",
                    {kSix},
                    [](repository::Manifest& m) { named(m, "a.txt").Chunks[0].StoredLength += 1; },
                    {{"a.txt", "chunk_length"}},
                    "hat 7 byte, das manifest nennt 8"},
        RefusedCase{"MalformedChunkIdentifier",
                    {kSix},
                    [](repository::Manifest& m) { named(m, "a.txt").Chunks[0].Identifier = "../../x"; },
                    {{"a.txt", "chunk_layout"}},
                    "der chunk an stelle 1 hat die kennung \"../../x\" (die chunk-kennung ist ungültig"},
        RefusedCase{"PathsThatAreNoPaths",
                    {{"..", repository::EntryTypeFile, "x"},
                     {"a/../b", repository::EntryTypeFile, "x"},
                     {"/abs", repository::EntryTypeFile, "x"},
                     {"", repository::EntryTypeFile, "x"},
                     {".", repository::EntryTypeDirectory}},
                    nullptr,
                    {{"..", "path"}, {"a/../b", "path"}, {"/abs", "path"}, {"", "path"}, {".", "path"}},
                    "der pfad führt aus dem zielverzeichnis hinaus: der pfad ist leer"},
        RefusedCase{
            "DuplicatePath",
            {{"d.txt", repository::EntryTypeFile, "eins"}, {"d.txt", repository::EntryTypeFile, "zwei"}},
            nullptr,
            {{"d.txt", "duplicate_path"}},
            "das manifest ist beschädigt: der pfad kommt im backup mehrfach vor"},
        RefusedCase{"UnknownEntryType",
                    {{"rohr", "fifo"}},
                    nullptr,
                    {{"rohr", "entry_type"}},
                    "die objektart \"fifo\" ist unbekannt"},
        // The link before and after the entry below it.
        RefusedCase{"BelowALinkOfTheBackup",
                    {{"l", repository::EntryTypeSymlink, "", "/tmp"},
                     {"l/x.txt", repository::EntryTypeFile, "x"},
                     {"m/y.txt", repository::EntryTypeFile, "y"},
                     {"m", repository::EntryTypeSymlink, "", "/tmp"}},
                    nullptr,
                    {{"l/x.txt", "below_symlink"}, {"m/y.txt", "below_symlink"}},
                    "der pfad führt aus dem zielverzeichnis hinaus: \"l\" ist ein symbolischer verweis"},
        RefusedCase{"BelowAFileOfTheBackup",
                    {{"f", repository::EntryTypeFile, "datei"}, {"f/g.txt", repository::EntryTypeFile, "g"}},
                    nullptr,
                    {{"f/g.txt", "below_file"}},
                    "\"f\" ist im backup eine datei, kein verzeichnis"},
        RefusedCase{"LinkWithoutTarget",
                    {{"leer", repository::EntryTypeSymlink, "", ""}},
                    nullptr,
                    {{"leer", "link_target"}},
                    "der verweis hat kein ziel"},
        // Offsets and size agree, but the chunk holds six bytes, not seven: only its content shows it.
        RefusedCase{"ChunkShorterThanRecorded",
                    {kSix},
                    [](repository::Manifest& m) {
                      auto& e = named(m, "a.txt");
                      e.Chunks[0].LogicalLength = 7;
                      e.SizeBytes = 7;
                    },
                    {{"a.txt", "content_size"}},
                    "die chunks ergaben 6 byte, das manifest nennt 7",
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VerifyTest, StrayChunksAndSessionLeftoversAreListedButNoDamage) {
  const std::string stray = idOf("niemand verweist hierauf");
  writeFile(chunkPath(repo, stray), "egal", 0600);
  writeFile(repo + "/chunks/ab/.tmp-12345", "halb", 0600);
  std::filesystem::create_directories(repo + "/staging/b9");
  writeFile(repo + "/journals/b9.journal.json",
            R"({"session_id":"b9","backup_id":"b9","state":"open","started_at":"2026-01-02T03:04:05Z",)"
            R"("updated_at":"2026-01-02T03:04:06Z","statistics":{},"process_id":4711})",
            0600);
  // A commit cut short after the manifest was written: the catalog lacks b2, its journal says so.
  editJSON(repo + "/indexes/catalog.json", [](json& c) {
    auto& entries = c["entries"];
    entries.erase(
        std::remove_if(entries.begin(), entries.end(), [](const json& e) { return e["backup_id"] == "b2"; }),
        entries.end());
  });
  writeFile(repo + "/journals/b2.journal.json",
            R"({"session_id":"b2","backup_id":"b2","state":"committing","started_at":"2026-01-02T03:04:05Z",)"
            R"("updated_at":"2026-01-02T03:04:06Z","statistics":{},"process_id":4712})",
            0600);

  const json doc = verify({}, 0);
  EXPECT_EQ(doc["damaged"], false) << doc.dump();
  ASSERT_EQ(doc["unreferenced_chunks"].size(), 1u);
  EXPECT_EQ(doc["unreferenced_chunks"][0]["chunk_id"], stray);
  std::vector<std::string> paths;
  for (const auto& l : doc["leftovers"]) paths.push_back(l["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"chunks/ab/.tmp-12345", "journals/b2.journal.json",
                                             "journals/b9.journal.json", "staging/b9"}));
  EXPECT_THAT(doc["leftovers"][1]["text"].get<std::string>(), HasSubstr("sein katalogeintrag fehlt"));

  const Outcome text = runHoldrim({"verify", "--repository", repo});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_THAT(text.out,
              HasSubstr("Chunks, auf die kein Backup verweist (kein Schaden): 1, 4 B\n  " + stray + "\n"));
  EXPECT_THAT(text.out,
              HasSubstr("Überreste unterbrochener Vorgänge (kein Schaden):\n  chunks/ab/.tmp-12345: "));
}

// A complete backup that the catalog lacks (its commit's catalog update failed, or was cut off) is no
// damage: verify notes it, and the next writing command adds it and says so.
TEST_F(VerifyTest, BackupMissingFromTheCatalogIsANoteUntilTheNextWriterAddsIt) {
  editJSON(repo + "/indexes/catalog.json", [](json& c) {
    auto& entries = c["entries"];
    entries.erase(
        std::remove_if(entries.begin(), entries.end(), [](const json& e) { return e["backup_id"] == "b1"; }),
        entries.end());
  });
  const std::string note =
      "das backup b1 ist vollständig, sein katalogeintrag fehlt noch; der nächste schreibende vorgang "
      "(backup, forget, prune) trägt ihn nach";
  json doc = verify({}, 0);
  EXPECT_EQ(doc["damaged"], false);
  EXPECT_TRUE(problemsOf(doc, "b1").empty());
  EXPECT_EQ(doc["notes"], json::array({note}));
  const Outcome text = runHoldrim({"verify", "--repository", repo});
  EXPECT_THAT(text.out, HasSubstr("Hinweis: " + note + "\n"));

  const Outcome pruned = runHoldrim({"prune", "--repository", repo});
  ASSERT_EQ(pruned.code, 0) << pruned.err;
  EXPECT_EQ(pruned.err, "Abgeschlossene Backups, die im Katalog fehlten, wurden nachgetragen: b1\n");
  doc = verify({}, 0);
  EXPECT_TRUE(doc["notes"].empty()) << doc.dump();
  const json listed = parseJSON(runHoldrim({"backups", "--repository", repo, "--json"}).out);
  ASSERT_EQ(listed["backups"].size(), 2u);
  EXPECT_EQ(listed["backups"][0]["backup_id"], "b1");
  // Nothing more to add the next time.
  EXPECT_EQ(runHoldrim({"prune", "--repository", repo}).err, "");
}

// A lock left in the repository is a note: who holds it, and whether it is stale.
TEST_F(VerifyTest, LeftLockIsANote) {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const int64_t unused = std::stoll(readFile("/proc/sys/kernel/pid_max"));  // no process has this number
  writeFile(repo + "/repository.lock",
            json{{"process_id", unused}, {"hostname", host}, {"acquired_at", "2026-01-02T03:04:05Z"}}.dump(),
            0600);
  json doc = verify({}, 0);
  EXPECT_EQ(doc["notes"],
            json::array({fmt::format("eine verwaiste schreibsperre liegt vor (Prozess {} auf {}, seit "
                                     "2026-01-02T03:04:05Z; der prozess läuft nicht mehr); der nächste "
                                     "schreibende vorgang übernimmt sie, holdrim unlock entfernt sie",
                                     unused, host)}));
  writeFile(repo + "/repository.lock", "", 0600);
  doc = verify({}, 0);
  EXPECT_EQ(doc["notes"],
            json::array({"eine schreibsperre liegt vor (die sperrdatei ist leer: ihr halter ist "
                         "nicht zu erkennen); läuft kein schreibender vorgang mehr, hebt holdrim "
                         "unlock --force die sperre auf"}));
}

TEST_F(VerifyTest, OneBackupOnly) {
  std::filesystem::remove(chunkPath(repo, idOf("neu")));
  verify({"--backup", "b1"}, 0);
  const json doc = verify({"--backup", "b2"}, 1);
  EXPECT_EQ(doc["backups"].size(), 1u);
  const Outcome o = runHoldrim({"verify", "--repository", repo, "--backup", "../b1"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "holdrim: die backup-kennung ist ungültig: die kennung enthält unzulässige zeichen\n");
  const Outcome missing = runHoldrim({"verify", "--repository", repo, "--backup", "b7"});
  EXPECT_EQ(missing.err, "holdrim: das backup ist im repository nicht vorhanden (kennung b7)\n");
}

TEST(VerifyEncrypted, ReadingDataNeedsTheKeyRing) {
  TempDir dir;
  writeFile(dir.path("quelle/geheim.txt"), "vertraulich");
  backupTree(dir.path("repo"), dir.path("quelle"), "b1", /*encrypt=*/true);
  Outcome o = runHoldrim({"verify", "--repository", dir.path("repo"), "--read-data"},
                         {{"HOLDRIM_ENCRYPTION_KEYS", kKeyRingV1}});
  EXPECT_EQ(o.code, 0) << o.err;
  o = runHoldrim({"verify", "--repository", dir.path("repo"), "--read-data"},
                 {{"HOLDRIM_ENCRYPTION_KEYS", "v2:AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI="}});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("der übergeordnete schlüssel der version \"v1\" fehlt oder passt nicht\n"));
  // The structure needs no key.
  o = runHoldrim({"verify", "--repository", dir.path("repo")});
  EXPECT_EQ(o.code, 0) << o.err;
}

TEST(Program, VerifyExitStatusFollowsDamage) {
  TempDir dir;
  writeFile(dir.path("quelle/a.txt"), "a");
  backupTree(dir.path("repo"), dir.path("quelle"), "b1");
  Outcome o = runProgram({"verify", "--repository", dir.path("repo"), "--read-data"});
  EXPECT_EQ(o.code, 0) << o.err;
  std::filesystem::remove(chunkPath(dir.path("repo"), idOf("a")));
  o = runProgram({"verify", "--repository", dir.path("repo")});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.out,
              HasSubstr("Backup b1: beschädigt\n  der chunk ist im repository nicht vorhanden (kennung "));
  EXPECT_THAT(o.out, HasSubstr("\n    betroffen: \"a.txt\"\n"));
  EXPECT_THAT(o.err, HasSubstr("holdrim: das repository ist beschädigt: 1 Schäden in 1 Backups\n"));
}

// Format 2, encrypted: without the key ring verify says what it needs; with it a sound repository passes, and
// a pack whose bytes changed is damage of the pack and of the object whose chunk it holds, seen once the
// content is read.
TEST(VerifyPacked, DamagedPackIsReportedWithItsObjectsAndTheKeyRingIsNeeded) {
  TempDir dir;
  const std::string repo = dir.path("repo");
  ASSERT_EQ(runHoldrim({"init", "--repository", repo, "--format", "2"}).code, 0);
  {
    auto opened = repository::Open(Context::Background(), repo, false, nullptr);
    ASSERT_TRUE(opened) << opened.error().Text();
    backupengine::testing::CommitHandBackup(
        *opened, "b1",
        {{"gross.bin", randomBytes(300 << 10, 4), repository::EntryTypeFile, 64 << 10},
         {"klein.txt", "klein"}},
        true);
    ASSERT_TRUE((*opened)->Close());
  }
  const std::map<std::string, std::string> keys = {
      {"HOLDRIM_ENCRYPTION_KEYS", "v1:BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc="}};
  Outcome o = runHoldrim({"verify", "--repository", repo});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("holdrim: das repository ist verschlüsselt; dieser befehl braucht den "
                               "schlüsselbund in HOLDRIM_ENCRYPTION_KEYS: "));
  o = runHoldrim({"verify", "--repository", repo, "--read-data"}, keys);
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("; keine Schäden\n"));

  // The largest pack holds gross.bin. Its bytes are sealed under a random iv, so the byte at offset 1000 is
  // any value: it is flipped, never overwritten with a constant that it may hold already.
  std::string largest;
  for (const auto& e : std::filesystem::recursive_directory_iterator(repo + "/packs")) {
    if (e.is_regular_file() && (largest.empty() || e.file_size() > std::filesystem::file_size(largest)))
      largest = e.path();
  }
  {
    std::fstream f(largest, std::ios::binary | std::ios::in | std::ios::out);
    f.seekg(1000);
    const int was = f.get();
    ASSERT_NE(was, EOF);
    f.seekp(1000);
    f.put(static_cast<char>(was ^ 0xff));
  }
  EXPECT_EQ(runHoldrim({"verify", "--repository", repo}, keys).code, 0) << "the structure is sound";
  o = runHoldrim({"verify", "--repository", repo, "--read-data"}, keys);
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.out, HasSubstr("Pack- und Indexdateien: beschädigt\n  packs/"));
  EXPECT_THAT(o.out, HasSubstr("Backup b1: beschädigt\n"));
  EXPECT_THAT(o.out, HasSubstr("betroffen: \"gross.bin\""));
  EXPECT_THAT(o.err,
              HasSubstr("holdrim: das repository ist beschädigt: 1 Schäden in 1 Backups, 2 in Pack- und "
                        "Indexdateien"));
  const json doc = parseJSON(runHoldrim({"verify", "--repository", repo, "--read-data", "--json"}, keys).out);
  ASSERT_EQ(doc["store_damage"].size(), 2u);
  EXPECT_EQ(doc["store_damage"][0]["kind"], "pack_damaged");
  EXPECT_EQ(doc["store_damage"][1]["kind"], "block_damaged");
  EXPECT_EQ(doc["backups"][0]["problems"][0]["kind"], "chunk_damaged");
}

}  // namespace
}  // namespace holdrim::testing
