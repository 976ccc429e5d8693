// holdrim forget and prune: forgetting takes backups out of the catalog and their manifests away, prune
// then removes exactly the chunks no remaining backup refers to and the leftovers of interrupted sessions; a
// hardened repository refuses to forget a backup under retention and allows it afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "backupengine/packed_backup.h"
#include "holdrim/fixture.h"

namespace holdrim::testing {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// The path where a format 1 repository keeps an unencrypted chunk with this content: the SHA-256
// of the plain bytes names the file, and its first two pairs of hex digits name two directory
// levels, so an id starting with ab12 lies in chunks/ab/12/ under its full id. It fits only
// content stored as a single chunk. The path is computed without looking at the disk, so tests can
// also use it to plant a chunk or to check that one is gone.
std::string chunkFile(const std::string& repo, std::string_view content) {
  const std::string id = crypto::Sha256Hex(AsBytes(content));
  return repo + "/chunks/" + id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id;
}

// Three backups of one source that share "gemeinsam.bin"; each has one file of its own.
class ForgetPrune : public ::testing::Test {
 protected:
  // Leaves b1, b2 and b3, made in that order, so b3 is the newest for the --keep rules. A failed
  // ASSERT in here keeps the test body from running on a half-built repository.
  void SetUp() override {
    // Format 1: prune works on its chunk files.
    ASSERT_EQ(holdrim({"init", "--format", "1"}).code, 0);
    writeFile(dir.path("quelle/gemeinsam.bin"), shared);
    for (int i = 1; i <= 3; ++i) {
      const std::string name = "eigen" + std::to_string(i) + ".txt";
      writeFile(dir.path("quelle/" + name), own(i));
      const Outcome o = holdrim({"backup", "--id", "b" + std::to_string(i), dir.path("quelle")});
      ASSERT_EQ(o.code, 0) << o.err;
      // Removed before the next round, otherwise b2 would also refer to the chunk of b1's own file
      // and forgetting b1 would free nothing.
      std::filesystem::remove(dir.path("quelle/" + name));
    }
  }
  // Puts --repository right behind the subcommand, so {"prune", "--json"} runs as prune
  // --repository <repo> --json. `args` must hold at least the subcommand, because the insertion
  // point is begin() + 1. The command sees `env` alone and not the variables of the test process.
  Outcome holdrim(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    args.insert(args.begin() + 1, {"--repository", repo});
    return runHoldrim(args, env);
  }
  std::vector<std::string> backupIDs() {
    std::vector<std::string> ids;
    // Copied into a named value: iterating directly over a member of the temporary that parseJSON
    // returns could leave the loop with a reference into a destroyed object.
    const json listedBackups = parseJSON(holdrim({"backups", "--json"}).out)["backups"];
    for (const auto& b : listedBackups) ids.push_back(b["backup_id"]);
    return ids;
  }
  // Each call also checks that the repository still verifies with status 0. It uses EXPECT because
  // ASSERT needs a function returning void, so the caller goes on after a failure.
  json verifyReadData() {
    const Outcome o = holdrim({"verify", "--read-data", "--json"});
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    return parseJSON(o.out);
  }
  // 110 bytes that differ in the number alone, small enough for one chunk. Tests recompute the
  // text to find that chunk through chunkFile after the source file has been deleted.
  static std::string own(int i) { return "nur in b" + std::to_string(i) + " " + std::string(100, 'x'); }

  // Declared before `repo`, whose initializer calls dir.path(); members are initialized in the
  // order of their declaration.
  TempDir dir;
  std::string repo = dir.path("repo");
  std::string shared = randomBytes(3 << 20, 7);
};

// Follows one repository through both steps twice, first with a named backup and then with a keep
// rule. After each step it checks the files on disk as well as what the commands report.
TEST_F(ForgetPrune, OnlyChunksNoRemainingBackupNeedsGoAndTheRestStillVerifies) {
  Outcome o = holdrim({"forget", "--backup", "b2"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("Entfernt (1):\n  b2  "));
  EXPECT_EQ(backupIDs(), (std::vector<std::string>{"b1", "b3"}));
  EXPECT_FALSE(std::filesystem::exists(repo + "/manifests/b2.manifest.json"));
  // Until prune runs, the chunk is only unreferenced.
  ASSERT_TRUE(std::filesystem::exists(chunkFile(repo, own(2))));
  // Just one, the chunk of own(2): the chunks of gemeinsam.bin are still referred to by b1 and b3.
  EXPECT_EQ(verifyReadData()["unreferenced_chunks"].size(), 1u);

  o = holdrim({"prune", "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  const json pruned = parseJSON(o.out);
  EXPECT_EQ(pruned["chunks_removed"], 1);
  // The manifests of b1 and b3; b2's was already deleted by forget.
  EXPECT_EQ(pruned["manifests_read"], 2);
  EXPECT_EQ(pruned["referenced_chunks_missing"], 0);
  EXPECT_FALSE(std::filesystem::exists(chunkFile(repo, own(2))));
  EXPECT_TRUE(std::filesystem::exists(chunkFile(repo, own(1))));
  EXPECT_TRUE(std::filesystem::exists(chunkFile(repo, own(3))));

  const json verified = verifyReadData();
  EXPECT_TRUE(verified["unreferenced_chunks"].empty());
  EXPECT_TRUE(verified["leftovers"].empty());
  EXPECT_EQ(verified["summary"]["backups"], 2);

  // A policy forgets the rest but the newest; then only the newest's chunks remain.
  o = holdrim({"forget", "--keep-last", "1"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("Behalten (1):\n  b3  "));
  // The expected text runs across the line break on purpose: it ties the reason "letzte" to the
  // end of the last kept line, directly before the list of removed backups.
  EXPECT_THAT(o.out, HasSubstr("  letzte\nEntfernt (1):\n  b1  "));
  ASSERT_EQ(holdrim({"prune"}).code, 0);
  EXPECT_FALSE(std::filesystem::exists(chunkFile(repo, own(1))));
  EXPECT_TRUE(std::filesystem::exists(chunkFile(repo, own(3))));
  EXPECT_EQ(verifyReadData()["summary"]["backups"], 1);
  // Nothing left to give back.
  EXPECT_EQ(parseJSON(holdrim({"prune", "--json"}).out)["chunks_removed"], 0);
}

TEST_F(ForgetPrune, DryRunsChangeNothingAndWrongUseIsRefused) {
  // Taken as raw bytes, so a dry run that merely rewrote the catalog with different content would
  // be noticed, even if the same backups were listed.
  const std::string catalog = readFile(repo + "/indexes/catalog.json");
  Outcome o = holdrim({"forget", "--keep-daily", "1", "--dry-run", "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  const json plan = parseJSON(o.out);
  EXPECT_EQ(plan["dry_run"], true);
  ASSERT_EQ(plan["removed"].size(), 2u);
  EXPECT_EQ(plan["kept"][0]["backup_id"], "b3");
  EXPECT_EQ(readFile(repo + "/indexes/catalog.json"), catalog);
  EXPECT_EQ(backupIDs().size(), 3u);

  // A real forget, so that the prune dry run below has one chunk to announce. The table further
  // down also relies on b1 being gone by then.
  ASSERT_EQ(holdrim({"forget", "--backup", "b1"}).code, 0);
  o = holdrim({"prune", "--dry-run"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("Probelauf: nichts wurde entfernt.\nWürde entfernen: 1 Chunks"));
  EXPECT_TRUE(std::filesystem::exists(chunkFile(repo, own(1))));

  // Mistakes in the command line end with the usage status 2, the rest with 1.
  const std::vector<std::tuple<std::vector<std::string>, int, std::string>> refused = {
      {{"forget"}, 2, "holdrim: --backup oder mindestens eine --keep-regel ist anzugeben\n"},
      {{"forget", "--backup", "b2", "--keep-last", "1"},
       2,
       "holdrim: --backup und die --keep-regeln schließen einander aus\n"},
      {{"forget", "--keep-last", "0"},
       2,
       "holdrim: die --keep-regeln behalten kein backup; einzelne backups entfernt --backup\n"},
      {{"forget", "--keep-weekly", "-1"},
       2,
       "holdrim: --keep-weekly muss eine ganze zahl ab 0 sein, war \"-1\"\n"},
      {{"forget", "b2"},
       2,
       "holdrim: unerwartetes argument \"b2\" (backups nennt --backup, etwa --backup a b)\n"},
      {{"forget", "--backup"}, 2, "holdrim: --backup: der wert fehlt\n"},
      {{"forget", "--backup", "b9"},
       1,
       "holdrim: das backup ist im repository nicht vorhanden (kennung b9)\n"},
      {{"forget", "--backup", "b1"},
       1,
       "holdrim: das backup ist im repository nicht vorhanden (kennung b1)\n"},
      {{"forget", "--backup", "b2", "b9"},
       1,
       "holdrim: das backup ist im repository nicht vorhanden (kennung b9)\n"},
      {{"forget", "--backup", "../b2"},
       1,
       "holdrim: die backup-kennung ist ungültig: die kennung enthält unzulässige zeichen\n"},
      {{"prune", "extra"}, 2, "holdrim: unerwartetes argument \"extra\"\n"},
  };
  // The rows run against the same repository, where b2 and b3 are left. The row naming b1
  // therefore fails like the one naming b9, which never existed.
  for (const auto& [args, code, err] : refused) {
    o = holdrim(args);
    EXPECT_EQ(o.code, code) << args.back();
    EXPECT_EQ(o.err, err);
  }
  // The row with b2 and b9 gives one valid and one unknown id. That b2 is still listed shows that
  // forget removes nothing when one of the named backups is missing.
  EXPECT_EQ(backupIDs(), (std::vector<std::string>{"b2", "b3"}));
}

// In the third form b1 stands before the flag and is still taken as a backup, because --backup
// appears later on the same line; "forget b2" without the flag is refused in the test above.
TEST_F(ForgetPrune, SeveralBackupsAfterOneFlagOrEachWithItsOwn) {
  // All three forms are dry runs, so each round finds the same three backups.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"forget", "--backup", "b1", "b2", "--dry-run", "--json"},
        std::vector<std::string>{"forget", "--dry-run", "--backup", "b1", "--backup", "b2", "--json"},
        std::vector<std::string>{"forget", "b1", "--json", "--backup", "b2", "--dry-run"}}) {
    const Outcome o = holdrim(args);
    ASSERT_EQ(o.code, 0) << o.err;
    const json plan = parseJSON(o.out);
    // Collected into a set, so the order in which the plan lists the backups does not matter.
    std::set<std::string> removed;
    for (const auto& r : plan["removed"]) removed.insert(r["backup_id"]);
    EXPECT_EQ(removed, (std::set<std::string>{"b1", "b2"})) << o.out;
  }
  const Outcome o = holdrim({"forget", "--backup", "b1", "b2"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(backupIDs(), std::vector<std::string>{"b3"});
}

// Plants one orphaned chunk, four leftovers and one file that belongs to neither group. The four
// are the journal, the directory staging/b9, which counts once however much it holds, and the two
// .tmp- files under manifests and chunks.
TEST_F(ForgetPrune, LeftoversOfSessionsGoUnknownFilesStay) {
  writeFile(repo + "/journals/b9.journal.json", R"({"session_id":"b9","backup_id":"b9","state":"open"})",
            0600);
  std::filesystem::create_directories(repo + "/staging/b9");
  writeFile(repo + "/staging/b9/rest", "x");
  writeFile(repo + "/manifests/.tmp-123", "halb");
  const std::string orphan = chunkFile(repo, "aus einer abgebrochenen sitzung");
  // The five bytes behind "1 Chunks (5 B)" below. They do not hash to the name of the file, so
  // prune must recognize the orphan by its name and place, without reading its content.
  writeFile(orphan, "block");
  writeFile(std::filesystem::path(orphan).parent_path().string() + "/.tmp-77", "halb");
  // Lies directly under chunks/ and has no chunk id as its name, so prune must leave it alone.
  writeFile(repo + "/chunks/notiz.txt", "gehört dem betreiber");

  const Outcome o = holdrim({"prune"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("Entfernt: 1 Chunks (5 B), 4 Überreste unterbrochener Vorgänge"));
  EXPECT_THAT(o.out, HasSubstr("  journals/b9.journal.json: journal einer unterbrochenen sitzung\n"));
  EXPECT_THAT(o.out, HasSubstr("  staging/b9: arbeitsverzeichnis einer sitzung\n"));
  for (const std::string gone : {"/journals/b9.journal.json", "/staging/b9", "/manifests/.tmp-123"}) {
    EXPECT_FALSE(std::filesystem::exists(repo + gone)) << gone;
  }
  EXPECT_FALSE(std::filesystem::exists(orphan));
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(orphan).parent_path()));  // fan-out stays
  EXPECT_TRUE(std::filesystem::exists(repo + "/chunks/notiz.txt"));
  EXPECT_EQ(verifyReadData()["summary"]["backups"], 3);
}

TEST_F(ForgetPrune, RefusesWhileTheChunksOfABackupAreUnknown) {
  // The catalog lists b2, its manifest is gone: nobody can tell which chunks it needed.
  std::filesystem::remove(repo + "/manifests/b2.manifest.json");
  Outcome o = holdrim({"prune"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err,
            "holdrim: der katalog verzeichnet backups, deren manifest fehlt (b2); solange unklar ist, welche "
            "chunks sie brauchen, wird nichts entfernt\n");
  // Forgetting the entry is the way out.
  ASSERT_EQ(holdrim({"forget", "--backup", "b2"}).code, 0);

  // The catalog still lists b3 and the file exists, but it no longer parses; this must stop prune
  // just as a missing manifest does.
  writeFile(repo + "/manifests/b3.manifest.json", "{kaputt", 0600);
  o = holdrim({"prune"});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("holdrim: das manifest b3 ist unlesbar; es wird nichts entfernt: "));
  // b2 is forgotten by now, so a prune that went ahead would have deleted this chunk. Its presence
  // shows that the refusal came before the first removal.
  EXPECT_TRUE(std::filesystem::exists(chunkFile(repo, own(2))));
  EXPECT_TRUE(std::filesystem::exists(chunkFile(repo, own(3))));
}

// Prune reads only the chunk lists of a manifest. A manifest whose chunk lists have another shape is judged
// as every reader judges it, and one that no reader can take keeps prune from removing anything; text that
// is not valid UTF-8 is read as the decoder reads it.
TEST_F(ForgetPrune, ChunkListsOfAnotherShapeAreJudgedLikeTheDecoderDoes) {
  // Makes own(2) the one removable chunk. It must survive each refused manifest and disappear in
  // the run that succeeds at the end.
  ASSERT_EQ(holdrim({"forget", "--backup", "b2"}).code, 0);
  const std::string manifestPath = repo + "/manifests/b3.manifest.json";
  const std::string original = readFile(manifestPath);
  const json stored = parseJSON(original);
  // The entry of b3 with a chunk list.
  size_t withChunks = 0;
  // Entries without content carry no "chunks", so the index of the first one that has them is
  // searched for instead of assumed.
  while (withChunks < stored["entries"].size() && !stored["entries"][withChunks].contains("chunks"))
    ++withChunks;
  ASSERT_LT(withChunks, stored["entries"].size());

  const std::vector<std::pair<std::string, std::function<void(json&)>>> refused = {
      {"the root is a list", [](json& m) { m = json::array({m}); }},
      {"entries is an object",
       [](json& m) {
         // The text stays well-formed JSON and still contains an entry; only the kind of container
         // is wrong. A reader that simply walked over the values would not notice.
         m["entries"] = json::object({{"0", m["entries"][0]}});
       }},
      {"an entry is a list",
       [&](json& m) { m["entries"][withChunks] = json::array({m["entries"][withChunks]}); }},
      {"chunks is an object",
       [&](json& m) { m["entries"][withChunks]["chunks"] = m["entries"][withChunks]["chunks"][0]; }},
      {"a reference is text", [&](json& m) { m["entries"][withChunks]["chunks"][0] = "x"; }},
      {"an identifier is a number", [&](json& m) { m["entries"][withChunks]["chunks"][0]["id"] = 7; }},
      {"an identifier is a list",
       [&](json& m) { m["entries"][withChunks]["chunks"][0]["id"] = json::array({"a"}); }},
  };
  for (const auto& [name, change] : refused) {
    SCOPED_TRACE(name);
    // Starts from the untouched manifest each time, so that a round tests one deviation and not
    // the sum of the earlier ones.
    json changed = stored;
    change(changed);
    writeFile(manifestPath, changed.dump(2), 0600);
    const Outcome o = holdrim({"prune"});
    EXPECT_EQ(o.code, 1) << o.out;
    EXPECT_THAT(o.err, HasSubstr("holdrim: das manifest b3 ist unlesbar; es wird nichts entfernt: "));
    EXPECT_TRUE(std::filesystem::exists(chunkFile(repo, own(2))));
  }

  // A path that is not valid UTF-8 and the identifier of b2's own chunk outside the chunk lists change
  // nothing about what is kept.
  json changed = stored;
  // An id in this place is plain text and no reference. If prune searched the whole manifest for
  // ids, it would keep b2's chunk and the count below would be 0.
  changed["source"]["id"] = crypto::Sha256Hex(AsBytes(own(2)));
  std::string text = changed.dump(2);
  const std::string path = stored["entries"][withChunks]["path"];
  const size_t at = text.find("\"" + path + "\"");
  ASSERT_NE(at, std::string::npos);
  // Inserted into the finished text because dump() throws on invalid UTF-8. 0xFF never occurs in
  // valid UTF-8, and at + 1 places it just behind the opening quote of the path, so the JSON
  // structure stays intact.
  text.insert(at + 1, "\xFF");
  writeFile(manifestPath, text, 0600);
  const Outcome o = holdrim({"prune", "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  const json pruned = parseJSON(o.out);
  EXPECT_EQ(pruned["chunks_removed"], 1);
  EXPECT_EQ(pruned["referenced_chunks_missing"], 0);
  EXPECT_FALSE(std::filesystem::exists(chunkFile(repo, own(2))));
  EXPECT_TRUE(std::filesystem::exists(chunkFile(repo, own(3))));
}

// ---- hardened repository ------------------------------------------------------------------------------

bool hasImmutableFlag(const std::string& path) {
  // setImmutable returns the former state, so the flag is read by clearing it and set again if it
  // was there. The file is briefly without its flag. The result is also false when the file cannot
  // be opened or the file system does not report flags.
  const bool was = TempDir::setImmutable(path, false);
  if (was) TempDir::setImmutable(path, true);
  return was;
}

// Runs the same "forget --keep-last 1" before and after the retention ends, so that time is the
// only thing that changes between keeping b1 and removing it.
TEST(Hardened, ForgetIsRefusedUnderRetentionAndAllowedAfter) {
  TempDir dir;
  const std::string repo = dir.path("repo");
  const auto holdrim = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--repository", repo});
    return runHoldrim(args);
  };
  // Three seconds have to outlast both backups and the refusals below, yet be short enough to wait
  // out.
  ASSERT_EQ(holdrim({"init", "--kind", "hardened_linux", "--retention", "3s", "--format", "1"}).code, 0);
  writeFile(dir.path("quelle/a.txt"), "erstes");
  ASSERT_EQ(holdrim({"backup", "--id", "b1", dir.path("quelle")}).code, 0);
  writeFile(dir.path("quelle/a.txt"), "zweites, länger");
  ASSERT_EQ(holdrim({"backup", "--id", "b2", dir.path("quelle")}).code, 0);
  const json listed = parseJSON(holdrim({"backups", "--json"}).out)["backups"];
  // The first entry is b1; its date is compared with the refusal message and later waited for.
  const std::string until = listed[0]["immutable_until"];
  const std::string manifest1 = repo + "/manifests/b1.manifest.json";
  const std::string manifest2 = repo + "/manifests/b2.manifest.json";
  // Setting the flag needs privileges and a file system that supports it. Later checks compare
  // with this value instead of true, so the test holds in both environments.
  const bool flagsWork = hasImmutableFlag(manifest1);

  // Named: refused, nothing changes, the message names the backup and its date.
  const std::string catalog = readFile(repo + "/indexes/catalog.json");
  Outcome o = holdrim({"forget", "--backup", "b2", "--backup", "b1"});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("holdrim: das backup unterliegt noch seiner aufbewahrungsfrist: b2 bis "));
  // The first 19 characters of an RFC 3339 time are YYYY-MM-DDTHH:MM:SS, so the comparison leaves
  // out fractions of a second and the zone.
  EXPECT_THAT(o.err, HasSubstr("das backup unterliegt noch seiner aufbewahrungsfrist: b1 bis " +
                               until.substr(0, 19)));
  EXPECT_EQ(readFile(repo + "/indexes/catalog.json"), catalog);
  EXPECT_TRUE(std::filesystem::exists(manifest1));
  // A refused forget must not have lifted the protection of a manifest it then left in place.
  EXPECT_EQ(hasImmutableFlag(manifest1), flagsWork);

  // By policy: kept and listed.
  o = holdrim({"forget", "--keep-last", "1"});
  // Status 0, unlike the refusal above: a rule that meets a retained backup skips it and reports
  // it, while naming such a backup is an error.
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("Entfernt (0):\nAufbewahrungspflichtig, nicht entfernt (1):\n  b1  "));
  EXPECT_TRUE(std::filesystem::exists(manifest1));

  // Waiting for b1's date is enough. b2 may still be under retention, since the rule keeps it
  // anyway.
  const TimePoint retainedUntil = *ParseRFC3339(until);
  while (Now() <= retainedUntil) std::this_thread::sleep_for(std::chrono::milliseconds(100));

  o = holdrim({"forget", "--keep-last", "1"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("Entfernt (1):\n  b1  "));
  EXPECT_FALSE(std::filesystem::exists(manifest1));
  // Only what went lost its flag.
  EXPECT_EQ(hasImmutableFlag(manifest2), flagsWork);
  const std::string ownChunk = chunkFile(repo, "erstes");
  // Forget leaves the chunks protected; it is prune that has to lift the flag of this one before
  // deleting it.
  EXPECT_EQ(hasImmutableFlag(ownChunk), flagsWork);
  o = holdrim({"prune", "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(parseJSON(o.out)["chunks_removed"], 1);
  EXPECT_FALSE(std::filesystem::exists(ownChunk));
  EXPECT_EQ(hasImmutableFlag(chunkFile(repo, "zweites, länger")), flagsWork);
  EXPECT_EQ(holdrim({"verify", "--read-data"}).code, 0);
}

// Format 2: three backups made as the engine makes them, sharing one file; each session's packs hold its
// own file beside what it stored of the shared one. After b1 and b2 are forgotten, b2's pack holds nothing
// needed and goes, b1's holds the shared file beside its own and is rewritten.
class PrunePacked : public ::testing::Test {
 protected:
  // Writes the backups through the repository directly and closes it before the command line
  // program opens it again for forget.
  void SetUp() override {
    ASSERT_EQ(holdrim({"init", "--format", "2"}).code, 0);
    auto opened = repository::Open(Context::Background(), repo, false, nullptr);
    ASSERT_TRUE(opened) << opened.error().Text();
    const std::string shared = randomBytes(600 << 10, 1);
    for (int i = 1; i <= 3; ++i) {
      backupengine::testing::CommitHandBackup(
          *opened, "b" + std::to_string(i),
          {{"gemeinsam.bin", shared, repository::EntryTypeFile, 64 << 10},
           {"eigen.bin", randomBytes(100 << 10, 10 + i), repository::EntryTypeFile, 64 << 10}},
          i == 3);
    }
    ASSERT_TRUE((*opened)->Close());
    ASSERT_EQ(holdrim({"forget", "--backup", "b1", "b2"}, keys).code, 0);
  }
  // The environment is empty unless given, so a test can run a command without the key ring; those
  // that need it pass `keys`.
  Outcome holdrim(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    args.insert(args.begin() + 1, {"--repository", repo});
    return runHoldrim(args, env);
  }
  std::vector<std::string> files(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(repo + "/" + dir)) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    // Directory iteration has no defined order; sorting lets two listings be compared directly.
    // They hold paths, not contents.
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir;
  std::string repo = dir.path("repo");
  // b3 is encrypted: the repository has a data key, which names its chunks.
  const std::map<std::string, std::string> keys = {
      {"HOLDRIM_ENCRYPTION_KEYS", "v1:BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc="}};
};

TEST_F(PrunePacked, ForgottenBackupsGiveBackTheirPacks) {
  // Without the key ring the chunks cannot be told apart, and prune says what it needs.
  Outcome o = holdrim({"prune"});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(
      o.err, HasSubstr("holdrim: das repository ist verschlüsselt; dieser befehl braucht den schlüsselbund "
                       "in HOLDRIM_ENCRYPTION_KEYS: der datenschlüssel des repositorys ist nicht verfügbar"));

  const auto packs = files("packs");
  o = holdrim({"prune", "--dry-run", "--json"}, keys);
  ASSERT_EQ(o.code, 0) << o.err;
  const json dry = parseJSON(o.out);
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(dry["manifests_read"], 1);
  EXPECT_GE(dry["packs_removed"].get<int>(), 2) << "b2's data and stream packs";
  EXPECT_GE(dry["packs_rewritten"].get<int>(), 1) << "b1's data pack, with the shared file";
  // 600 << 10 is 614400 bytes, the size of the shared file. Its random bytes do not compress, so
  // rewriting the pack that holds it has to copy more than that.
  EXPECT_GT(dry["bytes_copied"].get<int64_t>(), 600 << 10);
  EXPECT_EQ(dry["index_written"], true);
  EXPECT_EQ(files("packs"), packs);

  o = holdrim({"prune"}, keys);
  ASSERT_EQ(o.code, 0) << o.err;
  // Takes the numbers from the dry run, so the real run must do exactly what was announced.
  EXPECT_THAT(o.out,
              HasSubstr(fmt::format("Entfernt: {} Pack-Dateien, die keinen gebrauchten Chunk enthalten\n",
                                    dry["packs_removed"].get<int>())));
  EXPECT_THAT(o.out, HasSubstr(fmt::format("Neu geschrieben: {} Pack-Dateien, deren gebrauchte Chunks (",
                                           dry["packs_rewritten"].get<int>())));
  EXPECT_THAT(o.out, HasSubstr("Behalten: "));
  EXPECT_THAT(o.out, HasSubstr("\nFreigegeben: "));
  EXPECT_LT(files("packs").size(), packs.size());
  o = holdrim({"verify", "--read-data", "--json"}, keys);
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(parseJSON(o.out)["unreferenced_blocks"]["chunks"], 0);
  EXPECT_TRUE(parseJSON(o.out)["leftovers"].empty());

  // Nothing left to give back; --max-unused takes a share in percent or "unlimited".
  o = holdrim({"prune", "--json", "--max-unused", "unlimited"}, keys);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(parseJSON(o.out)["packs_removed"], 0);
  // With no pack removed or rewritten, the index stays as it is.
  EXPECT_EQ(parseJSON(o.out)["index_written"], false);
  // Above the range, below it, a space before the sign, no number, and empty: each ends with the
  // usage status 2 and is quoted back unchanged.
  for (const std::string bad : {"101", "-1", "5 %", "viel", ""}) {
    o = holdrim({"prune", "--max-unused", bad}, keys);
    EXPECT_EQ(o.code, 2) << bad;
    EXPECT_EQ(o.err,
              "holdrim: --max-unused muss ein anteil von 0 bis 100 prozent sein (etwa 5%) oder unlimited, "
              "war \"" +
                  bad + "\"\n");
  }
  EXPECT_EQ(holdrim({"prune", "--max-unused", "2.5%"}, keys).code, 0);
}

}  // namespace
}  // namespace holdrim::testing
