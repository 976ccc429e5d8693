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
  Outcome o = runHoldrim({"backups"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "holdrim: --repository ist erforderlich (oder HOLDRIM_REPOSITORY)\n");

  o = runHoldrim({"backups", "--repository", dir.root()});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "holdrim: das verzeichnis enthält kein holdrim-repository: " + dir.root() + "\n");

  // The command line's own mistakes: German, without a flag summary, with the usage status 2.
  const std::vector<std::pair<std::vector<std::string>, std::string>> mistakes = {
      {{"verify", "--gibtsnicht"},
       "unbekannte option --gibtsnicht (holdrim verify --help zeigt die optionen)"},
      {{"backups", "-x=1"}, "unbekannte option -x (holdrim backups --help zeigt die optionen)"},
      {{"backups", "--repository", dir.root(), "extra"}, "unerwartetes argument \"extra\""},
      {{"ls", "--backup"}, "--backup: der wert fehlt"},
      {{"backups", "--json=ja"}, "--json: \"ja\" ist kein wahrheitswert (true oder false)"},
      {{"prune", "---dry-run"}, "\"---dry-run\" ist keine gültige option"},
      {{"ls", "--repository", dir.root()}, "--backup ist erforderlich"},
      {{"restore", "--backup", "b1"}, "--backup und --target sind erforderlich"},
      {{"init", "--repository", dir.path("neu"), "extra"}, "unerwartetes argument \"extra\""},
      {{"ls", "--backup", "b1", "a", "b"}, "ls nimmt höchstens einen pfad, nicht auch \"b\""},
      {{"backup", "--repository", dir.root()}, "mindestens eine quelle ist anzugeben"},
  };
  for (const auto& [args, message] : mistakes) {
    o = runHoldrim(args);
    EXPECT_EQ(o.code, 2) << args.back();
    EXPECT_EQ(o.err, "holdrim: " + message + "\n");
    EXPECT_EQ(o.out, "");
  }

  // Help for one command: its usage lines and its options, on standard output.
  for (const char* h : {"-h", "--help", "-help"}) {
    o = runHoldrim({"restore", h});
    EXPECT_EQ(o.code, 0) << h;
    EXPECT_EQ(o.err, "");
    EXPECT_THAT(o.out, StartsWith("Verwendung:\n  holdrim restore --backup <id> --target <verzeichnis>"));
    EXPECT_THAT(o.out, HasSubstr("\n\nOptionen von holdrim restore:\n"));
    // Texts begin in one column, behind the longest option (--s3-no-conditional-writes).
    EXPECT_THAT(o.out,
                HasSubstr("\n  --include <wert>            Nur diesen Pfad des Backups und was darunter "
                          "liegt"));
    EXPECT_THAT(o.out, HasSubstr("\n  --overwrite                 "));
    EXPECT_THAT(o.out, HasSubstr("\n  --s3-no-conditional-writes  Schreibsperre ohne bedingte"));
  }
  EXPECT_THAT(runHoldrim({"backup", "--help"}).out, HasSubstr("(Vorgabe: balanced)"));
}

// Flags may follow the arguments, and "--" ends them: a name that begins with a dash is an argument then.
TEST(Commands, FlagsAfterArgumentsAndTheEndOfFlags) {
  TempDir dir;
  writeFile(dir.path("quelle/-seltsam"), "x");
  const std::string repo = dir.path("repo");
  ASSERT_EQ(runHoldrim({"init", "--repository", repo, "--format", "1"}).code, 0);
  Outcome o = runHoldrim({"backup", dir.path("quelle"), "--repository", repo, "--id", "b1", "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(parseJSON(o.out)["backup_id"], "b1");
  o = runHoldrim({"ls", "-seltsam", "--backup", "b1", "--repository", repo});
  EXPECT_EQ(o.code, 2);
  o = runHoldrim({"ls", "--backup", "b1", "--repository", repo, "--", "-seltsam"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("  -seltsam\n"));
}

// On both formats: format 1 keeps the entries in the manifest, format 2 in an entry stream.
class Listing : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_EQ(runHoldrim({"init", "--repository", repo, "--format", std::to_string(GetParam())}).code, 0);
    writeFile(dir.path("quelle/docs/a.txt"), "12345", 0640);
    writeFile(dir.path("quelle/docs/sub/b.txt"), "b");
    writeFile(dir.path("quelle/docsx"), "x");
    std::filesystem::create_symlink("docs/a.txt", dir.path("quelle/verweis"));
    backupTree(repo, dir.path("quelle"), "b1");
    backupTree(repo, dir.path("quelle"), "b2", false, /*incremental=*/true);
  }
  TempDir dir;
  std::string repo = dir.path("repo");
};

TEST_P(Listing, BackupsNewestLastAsTableAndJSON) {
  Outcome o = runHoldrim({"backups"}, {{"HOLDRIM_REPOSITORY", repo}});
  ASSERT_EQ(o.code, 0) << o.err;
  const auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
  }(o.out);
  ASSERT_EQ(lines.size(), 3u) << o.out;
  EXPECT_THAT(lines[0],
              StartsWith("KENNUNG  ART          ERSTELLT              ELTERNBACKUP  OBJEKTE  GRÖSSE  "
                         "NEU ABGELEGT  AUFBEWAHRUNG BIS"));
  EXPECT_THAT(lines[1], StartsWith("b1       full         "));
  EXPECT_THAT(lines[2], StartsWith("b2       incremental  "));
  // The incremental backup took every file over: a restore gives back all 7 bytes, it stored nothing anew.
  EXPECT_THAT(lines[1], HasSubstr("  —             6        7 B     "));
  EXPECT_THAT(lines[2], HasSubstr("  b1            6        7 B     0 B           —"));

  o = runHoldrim({"backups", "--repository", repo, "--json"});
  ASSERT_EQ(o.code, 0);
  const auto doc = parseJSON(o.out);
  ASSERT_EQ(doc["backups"].size(), 2u);
  EXPECT_EQ(doc["backups"][0]["backup_id"], "b1");
  EXPECT_EQ(doc["backups"][1]["parent_backup_id"], "b1");
  EXPECT_EQ(doc["backups"][1]["entry_count"], 6);
  EXPECT_TRUE(doc["backups"][1]["immutable_until"].is_null());
  // The catalog counts only what a backup read; what a restore gives back is a member of its own.
  EXPECT_EQ(doc["backups"][1]["logical_bytes"], 0);
  EXPECT_EQ(doc["backups"][1]["restorable_bytes"], 7);
  EXPECT_EQ(doc["backups"][0]["restorable_bytes"], 7);

  // Without its manifest an incremental backup's size is unknown, and said to be.
  const std::string manifest = repo + "/manifests/b2.manifest.json";
  const std::string kept = readFile(manifest);
  std::filesystem::remove(manifest);
  o = runHoldrim({"backups", "--repository", repo});
  EXPECT_THAT(o.out, HasSubstr("  b1            6        ?       0 B"));
  EXPECT_TRUE(
      parseJSON(runHoldrim({"backups", "--repository", repo, "--json"}).out)["backups"][1]["restorable_bytes"]
          .is_null());
  writeFile(manifest, kept, 0600);

  // Without catalog the list is rebuilt in memory; the read-only command writes no catalog.
  std::filesystem::remove(repo + "/indexes/catalog.json");
  o = runHoldrim({"backups", "--repository", repo, "--json"});
  EXPECT_EQ(parseJSON(o.out)["backups"].size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(repo + "/indexes/catalog.json"));
}

TEST_P(Listing, EntriesOfABackupOrBelowAPath) {
  Outcome o = runHoldrim({"ls", "--repository", repo, "--backup", "b2", "docs/"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("ART          RECHTE  GRÖSSE  GEÄNDERT              PFAD\n"
                                "Verzeichnis  0755    —       "));
  EXPECT_THAT(o.out, HasSubstr("\nDatei        0640    5       "));
  EXPECT_THAT(o.out, HasSubstr("  docs/sub/b.txt\n"));
  EXPECT_THAT(o.out, ::testing::Not(HasSubstr("docsx")));

  o = runHoldrim({"ls", "--repository", repo, "--backup", "b1", "--json"});
  const auto doc = parseJSON(o.out);
  ASSERT_EQ(doc["entries"].size(), 6u);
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

INSTANTIATE_TEST_SUITE_P(Formats, Listing, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Format" + std::to_string(info.param);
                         });

// Names, link targets and texts of a (possibly hostile) repository never bring a control character to the
// terminal: tables show them quoted and escaped, JSON escapes them as JSON does.
TEST(Names, ControlCharactersInNamesAndTargetsAreEscaped) {
  TempDir dir;
  const std::string repo = dir.path("repo");
  commitManifest(repo, "b1",
                 {{.path = "datei\x1b[2J", .content = "x"},
                  {.path = "verweis\a", .type = repository::EntryTypeSymlink, .linkTarget = "\x1b]0;titel\a"},
                  {.path = "schlicht", .content = "y"}});
  Outcome o = runHoldrim({"ls", "--repository", repo, "--backup", "b1"});
  ASSERT_EQ(o.code, 0) << o.err;
  for (char c : {'\x1b', '\a'}) EXPECT_EQ(o.out.find(c), std::string::npos) << o.out;
  EXPECT_THAT(o.out, HasSubstr("  \"datei\\x1b[2J\"\n"));
  EXPECT_THAT(o.out, HasSubstr("  \"verweis\\a\" -> \"\\x1b]0;titel\\a\"\n"));
  EXPECT_THAT(o.out, HasSubstr("  schlicht\n"));

  o = runHoldrim({"ls", "--repository", repo, "--backup", "b1", "--json"});
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos);
  EXPECT_THAT(o.out, HasSubstr("\"link_target\": \"\\u001b]0;titel\\u0007\""));
  EXPECT_EQ(parseJSON(o.out)["entries"][0]["path"], "datei\x1b[2J");

  // An error that quotes a name given on the command line escapes it as well.
  o = runHoldrim({"ls", "--repository", repo, "--backup", "b1", "weg\x1b"});
  EXPECT_EQ(o.err, "holdrim: der pfad \"weg\\x1b\" kommt im backup b1 nicht vor\n");
}

// SIGINT and SIGTERM end a command with one German line, whatever step they cut short.
TEST(Commands, ACancelledCommandSaysAbgebrochen) {
  TempDir dir;
  writeFile(dir.path("quelle/a.txt"), "a");
  const std::string repo = dir.path("repo");
  ASSERT_EQ(runHoldrim({"init", "--repository", repo, "--format", "1"}).code, 0);
  const Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  const Outcome o =
      runHoldrim({"backup", "--repository", repo, dir.path("quelle")}, {}, RunSettings{.base = cancelled});
  EXPECT_EQ(o.code, 1);
  // The session's own record of its end may come first.
  EXPECT_THAT(o.err, ::testing::EndsWith("\nholdrim: abgebrochen\n"));
  EXPECT_THAT(o.err, ::testing::Not(HasSubstr("context canceled")));
}

TEST(Program, SignalsEndABackupWithAbgebrochen) {
  TempDir dir;
  writeFile(dir.path("quelle/gross.bin"), randomBytes(4 << 20, 9));
  const std::string repo = dir.path("repo");
  ASSERT_EQ(runHoldrim({"init", "--repository", repo, "--format", "1"}).code, 0);
  for (int sig : {SIGINT, SIGTERM}) {
    SpawnOptions options;
    Process process(
        HoldrimProgram(),
        {"backup", "--repository", repo, "--id", "lang", "--limit-rate", "64K", dir.path("quelle")}, options);
    ASSERT_TRUE(process.started());
    // The journal of the session shows that the backup is under way (and its signal handling in place).
    const auto running = [&] { return std::filesystem::exists(repo + "/journals/lang.journal.json"); };
    ASSERT_FALSE(process.WaitFor(std::chrono::minutes(1), std::chrono::milliseconds(5), running));
    process.Signal(sig);
    EXPECT_EQ(process.Wait().code(), 1) << sig;
    EXPECT_THAT(process.Err(), ::testing::EndsWith("\nholdrim: abgebrochen\n")) << sig;
    EXPECT_FALSE(std::filesystem::exists(repo + "/repository.lock"));
    EXPECT_FALSE(std::filesystem::exists(repo + "/manifests/lang.manifest.json"));
  }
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
