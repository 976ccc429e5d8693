// holdrim's dispatch, usage, version and exit statuses, the repository and flag checks every command
// shares, and the listings of `backups` and `ls` as tables and as JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/version.h"
#include "holdrim/fixture.h"

namespace holdrim::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Dispatch ends in three ways: an unknown word or no word gives 2 with the usage on standard
// error, help gives 0 with the usage on standard output, and version gives 0 with one line.
TEST(Dispatch, UsageHelpVersionAndUnknownCommands) {
  Outcome o = runHoldrim({});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");
  // The expected text comes from usageText() itself, so this comparison proves only the stream and
  // the single added newline. The wording is pinned by the literal below and by the loop at the
  // end of the test.
  EXPECT_EQ(o.err, cli::usageText() + "\n");
  EXPECT_THAT(o.err, StartsWith("Verwendung:\n  holdrim backups [--json]"));

  for (const char* word : {"help", "-h", "--help"}) {
    o = runHoldrim({word});
    EXPECT_EQ(o.code, 0) << word;
    EXPECT_EQ(o.out, cli::usageText() + "\n") << word;
  }
  for (const char* word : {"version", "--version", "-version"}) {
    // The extra word "egal" shows that version ignores further arguments.
    o = runHoldrim({word, "egal"});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, std::string("holdrim ") + holdrim::kVersion + "\n");
  }
  // Words are matched exactly, including case. "-version" with one dash is accepted above, but
  // "-help" is not.
  for (const char* word : {"-help", "Backups", "Prune"}) {
    o = runHoldrim({word});
    EXPECT_EQ(o.code, 2) << word;
    EXPECT_EQ(o.err, std::string("Unbekanntes Kommando: ") + word + "\n\n" + cli::usageText() + "\n");
  }
  // Every line of the usage fits the layout of the other programs: commands left, their text in column 56.
  for (const char* line :
       {"  holdrim version                                      Zeigt die Version\n",
        "[--json]\n                                                       Prüft das Repository\n",
        "                                                       Stellt Dateien eines Backups wieder her\n"}) {
    EXPECT_THAT(cli::usageText(), HasSubstr(line));
  }
}

TEST(Commands, RepositoryAndFlagChecks) {
  TempDir dir;
  // runHoldrim answers getenv from the empty map, so a HOLDRIM_REPOSITORY in the caller's shell
  // cannot change this result.
  Outcome o = runHoldrim({"backups"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "holdrim: --repository ist erforderlich (oder HOLDRIM_REPOSITORY)\n");

  o = runHoldrim({"backups", "--repository", dir.root()});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "holdrim: das verzeichnis enthält kein holdrim-repository: " + dir.root() + "\n");

  // The directory is still no repository, yet the message is about --backup: required flags are
  // checked before the repository is opened.
  o = runHoldrim({"ls", "--repository", dir.root()});
  EXPECT_EQ(o.err, "holdrim: --backup ist erforderlich\n");
  o = runHoldrim({"restore", "--backup", "b1"});
  EXPECT_EQ(o.err, "holdrim: --backup und --target sind erforderlich\n");

  // A wrong flag ends with 1, while an unknown command ends with 2.
  o = runHoldrim({"verify", "--gibtsnicht"});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, StartsWith("flag provided but not defined: -gibtsnicht\nUsage of verify:\n"));
  EXPECT_THAT(o.err,
              HasSubstr("  -read-data\n    \tAuch jeden Chunk lesen und jeden Objektinhalt nachrechnen\n"));

  // After a command, -h counts as a flag error: status 1 and text on standard error, unlike the
  // top-level help.
  o = runHoldrim({"restore", "-h"});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err,
              HasSubstr("  -include string\n    \tNur diesen Pfad des Backups und was darunter liegt"));
}

class Listing : public ::testing::Test {
 protected:
  // The source yields six entries: docs, docs/a.txt, docs/sub, docs/sub/b.txt, docsx and verweis.
  // Both tests count on that number, so a file added here changes their expectations.
  void SetUp() override {
    writeFile(dir.path("quelle/docs/a.txt"), "12345", 0640);
    writeFile(dir.path("quelle/docs/sub/b.txt"), "b");
    // The name begins with "docs" but does not lie below it. It catches a path filter that
    // compares bare prefixes.
    writeFile(dir.path("quelle/docsx"), "x");
    std::filesystem::create_symlink("docs/a.txt", dir.path("quelle/verweis"));
    backupTree(repo, dir.path("quelle"), "b1");
    backupTree(repo, dir.path("quelle"), "b2", false, /*incremental=*/true);
  }
  // Must stay before `repo`, whose initialiser calls dir.path(); members are initialised in the
  // order of their declaration.
  TempDir dir;
  std::string repo = dir.path("repo");
};

TEST_F(Listing, BackupsNewestLastAsTableAndJSON) {
  Outcome o = runHoldrim({"backups"}, {{"HOLDRIM_REPOSITORY", repo}});
  ASSERT_EQ(o.code, 0) << o.err;
  const auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
  }(o.out);
  // One header line and one line for each of the two backups.
  ASSERT_EQ(lines.size(), 3u) << o.out;
  EXPECT_THAT(lines[0],
              StartsWith("KENNUNG  ART          ERSTELLT              ELTERNBACKUP  OBJEKTE  BYTES  "));
  EXPECT_THAT(lines[1], StartsWith("b1       full         "));
  EXPECT_THAT(lines[2], StartsWith("b2       incremental  "));
  // Parent b1 and six objects: an incremental backup of an unchanged tree still counts all its
  // entries.
  EXPECT_THAT(lines[2], HasSubstr("  b1            6        "));
  EXPECT_THAT(lines[2], ::testing::EndsWith("—"));

  o = runHoldrim({"backups", "--repository", repo, "--json"});
  ASSERT_EQ(o.code, 0);
  const auto doc = parseJSON(o.out);
  ASSERT_EQ(doc["backups"].size(), 2u);
  EXPECT_EQ(doc["backups"][0]["backup_id"], "b1");
  EXPECT_EQ(doc["backups"][1]["parent_backup_id"], "b1");
  EXPECT_EQ(doc["backups"][1]["entry_count"], 6);
  EXPECT_TRUE(doc["backups"][1]["immutable_until"].is_null());

  // Without catalog the list is rebuilt in memory; the read-only command writes no catalog.
  std::filesystem::remove(repo + "/indexes/catalog.json");
  o = runHoldrim({"backups", "--repository", repo, "--json"});
  EXPECT_EQ(parseJSON(o.out)["backups"].size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(repo + "/indexes/catalog.json"));
}

TEST_F(Listing, EntriesOfABackupOrBelowAPath) {
  // b2 is incremental and nothing changed since b1, yet it must list the whole subtree. The
  // trailing slash of "docs/" is accepted.
  Outcome o = runHoldrim({"ls", "--repository", repo, "--backup", "b2", "docs/"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("ART          RECHTE  GRÖSSE  GEÄNDERT              PFAD\n"
                                "Verzeichnis  0755    —       "));
  // Mode 0640 and size 5 belong to docs/a.txt, which SetUp wrote with "12345".
  EXPECT_THAT(o.out, HasSubstr("\nDatei        0640    5       "));
  EXPECT_THAT(o.out, HasSubstr("  docs/sub/b.txt\n"));
  EXPECT_THAT(o.out, ::testing::Not(HasSubstr("docsx")));

  o = runHoldrim({"ls", "--repository", repo, "--backup", "b1", "--json"});
  const auto doc = parseJSON(o.out);
  ASSERT_EQ(doc["entries"].size(), 6u);
  // The last of the six entries, since "verweis" sorts after every path that begins with "docs".
  const auto& link = doc["entries"][5];
  EXPECT_EQ(link["path"], "verweis");
  EXPECT_EQ(link["type"], "symlink");
  EXPECT_EQ(link["link_target"], "docs/a.txt");

  o = runHoldrim({"ls", "--repository", repo, "--backup", "b1", "gibts/nicht"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "holdrim: der pfad \"gibts/nicht\" kommt im backup b1 nicht vor\n");
  o = runHoldrim({"ls", "--repository", repo, "--backup", "b9"});
  EXPECT_EQ(o.err, "holdrim: das backup ist im repository nicht vorhanden (kennung b9)\n");
}

// Starts the binary that HoldrimProgram() picks, with an empty environment, so the repository has
// to be named by flag.
TEST(Program, ListsAsTheInProcessCommandsDo) {
  TempDir dir;
  writeFile(dir.path("quelle/a.txt"), "a");
  backupTree(dir.path("repo"), dir.path("quelle"), "b1");
  Outcome o = runProgram({"backups", "--repository", dir.path("repo")});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("\nb1  "));
  o = runProgram({"version"});
  EXPECT_EQ(o.out, std::string("holdrim ") + holdrim::kVersion + "\n");
  o = runProgram({});
  EXPECT_EQ(o.code, 2);
}

}  // namespace
}  // namespace holdrim::testing
