// holdrim restore: trees backed up by the real file agent come back byte for byte with their modes, times
// and link targets; hostile manifests write nothing outside the target; existing files are kept unless
// --overwrite; a damaged object, one whose content hash does not match, or one that does not fit on the disk
// fails alone; an encrypted backup needs the key ring that sealed its key; a restore killed at any point is
// finished by the next one, which removes what the killed one left.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/xattr.h>

#include <cstring>
#include <functional>

#include "holdrim/fixture.h"

namespace holdrim::testing {
namespace {

using ::testing::HasSubstr;

struct TreeCase {
  const char* name;
  std::function<void(const std::string& root)> build;
};

void makeTree(const std::string& root, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [rel, content] : files) writeFile(root + "/" + rel, content);
}

const std::vector<TreeCase>& treeCases() {
  static const std::vector<TreeCase> cases = {
      {"LeereDateienUndVerzeichnisse",
       [](const std::string& r) {
         makeTree(r, {{"leer.txt", ""}, {"a/b/leer", ""}});
         std::filesystem::create_directories(r + "/leeres-verzeichnis/darin-auch");
         ::chmod((r + "/a/b").c_str(), 0555);
         ::chmod((r + "/leeres-verzeichnis").c_str(), 0750);
       }},
      {"LangeNamenUndTiefePfade",
       [](const std::string& r) {
         std::string deep = r;
         for (int i = 0; i < 40; ++i) deep += "/ebene-" + std::to_string(i);
         writeFile(deep + "/" + std::string(250, 'n') + ".txt", "tief unten");
         writeFile(r + "/" + std::string(255, 'x'), "ein langer name", 0600);
       }},
      {"LeerzeichenUndNichtASCII",
       [](const std::string& r) {
         makeTree(r, {{"mit leerzeichen/Grüße äöü ß.txt", "hallo"},
                      {"日本語/ファイル", "データ"},
                      {"tab\tund\nzeile", "x"}});
         ::chmod((r + "/mit leerzeichen/Grüße äöü ß.txt").c_str(), 0400);
       }},
      {"SymbolischeVerweise",
       [](const std::string& r) {
         writeFile(r + "/ziel.txt", "ziel");
         std::filesystem::create_directories(r + "/d");
         std::filesystem::create_symlink("/etc/hostname", r + "/absolut");
         std::filesystem::create_symlink("../ziel.txt", r + "/d/relativ");
         std::filesystem::create_symlink("gibt-es-nicht", r + "/haengend");
         std::filesystem::create_symlink("d", r + "/verzeichnis-verweis");
       }},
      {"LueckenhafteDatei",
       [](const std::string& r) {
         const std::string path = r + "/lueckenhaft.img";
         writeFile(path, "anfang");
         ASSERT_EQ(::truncate(path.c_str(), 24 << 20), 0);
         std::ofstream f(path, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp((24 << 20) - 4);
         f << "ende";
       }},
      // Large enough to be made durable in steps while it is written.
      {"EineGrosseDatei",
       [](const std::string& r) { writeFile(r + "/gross.bin", randomBytes(40 << 20, 7), 0640); }},
      {"VieleKleineDateien",
       [](const std::string& r) {
         for (int i = 0; i < 300; ++i) {
           writeFile(r + "/klein/" + std::to_string(i % 7) + "/datei-" + std::to_string(i),
                     randomBytes(static_cast<size_t>(100 + i * 37), static_cast<uint32_t>(i)));
         }
       }},
  };
  return cases;
}

// Each tree in a repository of format 1 (entries in the manifest) and of format 2 (in an entry stream).
class RoundTrip : public ::testing::TestWithParam<std::tuple<TreeCase, int>> {};

TEST_P(RoundTrip, EveryByteModeTimeAndLinkComesBack) {
  const TreeCase& tree = std::get<0>(GetParam());
  TempDir dir;
  const std::string source = dir.path("quelle");
  std::filesystem::create_directories(source);
  tree.build(source);
  createRepository(dir.path("repo"), std::get<1>(GetParam()));
  backupTree(dir.path("repo"), source, "b1");

  const Outcome o = runHoldrim(
      {"restore", "--repository", dir.path("repo"), "--backup", "b1", "--target", dir.path("ziel")});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("Wiederhergestellt: "));
  EXPECT_THAT(treeDifferences(source, dir.path("ziel")), ::testing::IsEmpty());
  // Nothing of the temporary names is left.
  for (auto& e : std::filesystem::recursive_directory_iterator(dir.path("ziel"))) {
    EXPECT_EQ(e.path().filename().string().find(".holdrim-restore-"), std::string::npos) << e.path();
  }
  if (std::string(tree.name) == "LueckenhafteDatei") {
    struct stat st {};
    ASSERT_EQ(::stat(dir.path("ziel/lueckenhaft.img").c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, st.st_size / 4) << "die nullbytes wurden geschrieben statt ausgelassen";
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, RoundTrip,
                         ::testing::Combine(::testing::ValuesIn(treeCases()), ::testing::Values(1, 2)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "Format" +
                                  std::to_string(std::get<1>(info.param));
                         });

class Formats : public ::testing::TestWithParam<int> {};

TEST_P(Formats, IncludeSelectsSubtreesAndUnknownPathsFailBeforeWriting) {
  TempDir dir;
  createRepository(dir.path("repo"), GetParam());
  makeTree(dir.path("quelle"),
           {{"docs/a.txt", "a"}, {"docs/sub/b.txt", "b"}, {"docsx/c.txt", "c"}, {"d.txt", "d"}});
  backupTree(dir.path("repo"), dir.path("quelle"), "b1");

  Outcome o = runHoldrim({"restore", "--repository", dir.path("repo"), "--backup", "b1", "--target",
                          dir.path("z"), "--include", "docs/sub", "--include=d.txt"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(readFile(dir.path("z/docs/sub/b.txt")), "b");
  EXPECT_EQ(readFile(dir.path("z/d.txt")), "d");
  EXPECT_FALSE(std::filesystem::exists(dir.path("z/docs/a.txt")));
  EXPECT_FALSE(std::filesystem::exists(dir.path("z/docsx")));
  // "docs" was made on the way to docs/sub and carries its own mode and time, not the restore's own.
  struct stat made {};
  ASSERT_EQ(::stat(dir.path("z/docs").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0755u);

  o = runHoldrim({"restore", "--repository", dir.path("repo"), "--backup", "b1", "--target", dir.path("y"),
                  "--include", "fehlt"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "holdrim: der pfad \"fehlt\" kommt im backup b1 nicht vor\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path("y")));
}

TEST_P(Formats, ExistingFilesAreKeptUnlessOverwrite) {
  TempDir dir;
  createRepository(dir.path("repo"), GetParam());
  makeTree(dir.path("quelle"), {{"a.txt", "aus dem backup"}, {"b.txt", "b"}});
  std::filesystem::create_symlink("a.txt", dir.path("quelle/l"));
  backupTree(dir.path("repo"), dir.path("quelle"), "b1");
  writeFile(dir.path("z/a.txt"), "lokal geändert");
  std::filesystem::create_symlink("anderswo", dir.path("z/l"));

  Outcome o =
      runHoldrim({"restore", "--repository", dir.path("repo"), "--backup", "b1", "--target", dir.path("z")});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("vorhanden belassen: 2, fehlgeschlagen: 0"));
  EXPECT_EQ(readFile(dir.path("z/a.txt")), "lokal geändert");
  EXPECT_EQ(std::filesystem::read_symlink(dir.path("z/l")), "anderswo");
  EXPECT_EQ(readFile(dir.path("z/b.txt")), "b");

  o = runHoldrim({"restore", "--repository", dir.path("repo"), "--backup", "b1", "--target", dir.path("z"),
                  "--overwrite", "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(readFile(dir.path("z/a.txt")), "aus dem backup");
  EXPECT_EQ(std::filesystem::read_symlink(dir.path("z/l")), "a.txt");
  const auto doc = parseJSON(o.out);
  EXPECT_EQ(doc["files"], 2);
  EXPECT_EQ(doc["symlinks"], 1);
  EXPECT_EQ(doc["kept"], 0);
}

// Paths with "..", absolute paths, and a file reached through a link the manifest made first: nothing is
// written outside the target, each such entry is reported and skipped, and the rest is restored.
TEST(Restore, HostileManifestWritesNothingOutsideTheTarget) {
  TempDir dir;
  const std::string outside = dir.path("draussen");
  std::filesystem::create_directories(outside);
  commitManifest(dir.path("repo"), "boese",
                 {{"gut.txt", repository::EntryTypeFile, "harmlos"},
                  {"../flucht.txt", repository::EntryTypeFile, "eins"},
                  {"a/../../flucht2.txt", repository::EntryTypeFile, "zwei"},
                  {outside + "/absolut.txt", repository::EntryTypeFile, "drei"},
                  {"tuer", repository::EntryTypeSymlink, "", outside},
                  {"tuer/durch.txt", repository::EntryTypeFile, "vier"},
                  {"tuer/tiefer/noch.txt", repository::EntryTypeFile, "fuenf"},
                  {"leer//doppelt", repository::EntryTypeFile, "sechs"},
                  {"", repository::EntryTypeFile, "sieben"}});

  const Outcome o = runHoldrim({"restore", "--repository", dir.path("repo"), "--backup", "boese", "--target",
                                dir.path("ziel"), "--json"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err.substr(o.err.rfind("holdrim: ")),
            "holdrim: 7 objekte konnten nicht wiederhergestellt werden\n");
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_FALSE(std::filesystem::exists(dir.path("flucht.txt")));
  EXPECT_FALSE(std::filesystem::exists(dir.root() + "/../flucht2.txt"));
  EXPECT_EQ(readFile(dir.path("ziel/gut.txt")), "harmlos");
  EXPECT_EQ(std::filesystem::read_symlink(dir.path("ziel/tuer")), outside);
  const auto doc = parseJSON(o.out);
  ASSERT_EQ(doc["skipped"].size(), 7u) << o.out;
  for (const auto& s : doc["skipped"]) {
    EXPECT_THAT(s["error"].get<std::string>(), HasSubstr("der pfad führt aus dem zielverzeichnis hinaus"));
  }
  EXPECT_THAT(doc["skipped"][3]["error"].get<std::string>(),
              HasSubstr("\"tuer\" ist ein symbolischer verweis"));
}

TEST(Restore, ADamagedObjectFailsAloneAndLeavesNoPartialFile) {
  TempDir dir;
  makeTree(dir.path("quelle"), {{"a.txt", "unversehrt"}, {"b.txt", "wird beschädigt"}});
  backupTree(dir.path("repo"), dir.path("quelle"), "b1");
  const std::string id = crypto::Sha256Hex(AsBytes(std::string_view("wird beschädigt")));
  const std::string chunk = dir.path("repo/chunks/" + id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id);
  std::string bytes = readFile(chunk);
  bytes[bytes.size() / 2] ^= 0x40;
  writeFile(chunk, bytes, 0600);

  const Outcome o =
      runHoldrim({"restore", "--repository", dir.path("repo"), "--backup", "b1", "--target", dir.path("z")});
  EXPECT_EQ(o.code, 1);
  // The content hash finds the damage, and the file's second pass, every chunk checked, names the chunk.
  EXPECT_THAT(
      o.err,
      HasSubstr("nicht wiederhergestellt: \"b.txt\": der chunk ist beschädigt: sein inhalt passt nicht "
                "zu seiner prüfsumme (kennung " +
                id + ")"));
  EXPECT_THAT(o.err, HasSubstr("holdrim: 1 objekte konnten nicht wiederhergestellt werden\n"));
  EXPECT_EQ(readFile(dir.path("z/a.txt")), "unversehrt");
  EXPECT_FALSE(std::filesystem::exists(dir.path("z/b.txt")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path("z")),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(Restore, AContentHashThatDoesNotMatchFailsTheFileAlone) {
  // Every chunk is sound, only the content hash of the middle file is not that of its bytes: the file is
  // checked after it was written, and fails without a name, while the files around it come back.
  TempDir dir;
  HandEntry wrong{"b.txt", repository::EntryTypeFile, "falsch verbucht"};
  wrong.contentHash = std::string(64, 'a');
  commitManifest(
      dir.path("repo"), "h1",
      {{"a.txt", repository::EntryTypeFile, "davor"}, wrong, {"c.txt", repository::EntryTypeFile, "danach"}});

  const Outcome o =
      runHoldrim({"restore", "--repository", dir.path("repo"), "--backup", "h1", "--target", dir.path("z")});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("nicht wiederhergestellt: \"b.txt\": die wiederhergestellten daten stimmen "
                               "nicht mit dem gesicherten stand überein (objekt \"b.txt\")"));
  EXPECT_EQ(readFile(dir.path("z/a.txt")), "davor");
  EXPECT_EQ(readFile(dir.path("z/c.txt")), "danach");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path("z")),
                          std::filesystem::directory_iterator()),
            2);
}

TEST_P(Formats, EncryptedBackupNeedsTheKeyThatSealedItsDataKey) {
  TempDir dir;
  createRepository(dir.path("repo"), GetParam());
  makeTree(dir.path("quelle"), {{"geheim.txt", "vertraulich"}});
  backupTree(dir.path("repo"), dir.path("quelle"), "b1", /*encrypt=*/true);
  const std::vector<std::string> args = {"restore", "--repository", dir.path("repo"), "--backup",
                                         "b1",      "--target",     dir.path("z")};

  Outcome o = runHoldrim(args, {{"HOLDRIM_ENCRYPTION_KEYS", kKeyRingV1}});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(readFile(dir.path("z/geheim.txt")), "vertraulich");

  o = runHoldrim(args, {{"HOLDRIM_ENCRYPTION_KEYS", "v2:AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI="}});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err,
              HasSubstr("holdrim: der datenschlüssel des repositorys konnte nicht geöffnet werden "
                        "(schlüsselversion \"v1\"): der datenschlüssel des repositorys ist nicht verfügbar: "
                        "der übergeordnete schlüssel der version \"v1\" fehlt oder passt nicht\n"));

  o = runHoldrim(args);
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err,
              HasSubstr("holdrim: die verschlüsselung wurde angefordert, es ist aber kein schlüsselspeicher "
                        "eingerichtet: das backup ist verschlüsselt\n"));

  o = runHoldrim(args, {{"HOLDRIM_ENCRYPTION_KEYS", "v1:kurz!"}});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err,
              HasSubstr("holdrim: konfiguration ungültig: HOLDRIM_ENCRYPTION_KEYS: der Schlüssel der Version "
                        "\"v1\" ist kein gültiges base64\n"));

  // ls reads the same entries: with the key ring in either format; without it only format 1, whose manifest
  // names its entries in the clear, while the entry stream of format 2 stays sealed.
  const std::vector<std::string> list = {"ls", "--repository", dir.path("repo"), "--backup", "b1"};
  o = runHoldrim(list, {{"HOLDRIM_ENCRYPTION_KEYS", kKeyRingV1}});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("  geheim.txt\n"));
  o = runHoldrim(list);
  if (GetParam() == 1) {
    EXPECT_EQ(o.code, 0) << o.err;
  } else {
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, HasSubstr("holdrim: das repository ist verschlüsselt; dieser befehl braucht den "
                                 "schlüsselbund in HOLDRIM_ENCRYPTION_KEYS: "));
  }
}

INSTANTIATE_TEST_SUITE_P(Restore, Formats, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Format" + std::to_string(info.param);
                         });

// A chunk keeps the form of the backup that first stored it: an unencrypted backup over sealed chunks and an
// encrypted one over plain chunks both come back whole.
TEST(Restore, ChunksKeptInTheFormOfAnEarlierBackupComeBack) {
  const std::string content = randomBytes(8 << 20, 11);
  for (bool firstEncrypted : {true, false}) {
    SCOPED_TRACE(firstEncrypted ? "erst verschlüsselt" : "erst unverschlüsselt");
    TempDir dir;
    makeTree(dir.path("quelle"), {{"gross.bin", content}});
    backupTree(dir.path("repo"), dir.path("quelle"), "erstes", firstEncrypted);
    backupTree(dir.path("repo"), dir.path("quelle"), "spaeteres", !firstEncrypted);

    const Outcome o = runHoldrim(
        {"restore", "--repository", dir.path("repo"), "--backup", "spaeteres", "--target", dir.path("z")},
        {{"HOLDRIM_ENCRYPTION_KEYS", kKeyRingV1}});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(readFile(dir.path("z/gross.bin")), content);
  }
}

// One file larger than the file system, written first, and many small ones after it: the large one fails
// with the disk's error and leaves nothing, its space goes back at once, and every small one is restored.
TEST(Restore, AFileThatDoesNotFitFailsAloneAndTheOthersAreRestored) {
  if (::geteuid() != 0) GTEST_SKIP() << "ein eigenes tmpfs braucht root";
  TempDir dir;
  std::filesystem::create_directories(dir.path("quelle"));
  writeFile(dir.path("quelle/a-gross.bin"), randomBytes(20 << 20, 1));
  for (int i = 0; i < 200; ++i) {
    writeFile(dir.path("quelle/klein/" + std::to_string(i)),
              randomBytes(10'000, static_cast<uint32_t>(i + 2)));
  }
  backupTree(dir.path("repo"), dir.path("quelle"), "b1");
  const std::string target = dir.path("voll");
  std::filesystem::create_directories(target);
  ASSERT_EQ(::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
  struct unmount {
    std::string path;
    ~unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } mounted{target};

  const Outcome o = runHoldrim(
      {"restore", "--repository", dir.path("repo"), "--backup", "b1", "--target", target, "--json"});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("nicht wiederhergestellt: \"a-gross.bin\": die wiederhergestellten daten "
                               "konnten nicht geschrieben werden: "));
  EXPECT_THAT(o.err, HasSubstr("a-gross.bin: no space left on device"));
  EXPECT_THAT(o.err, HasSubstr("holdrim: 1 objekte konnten nicht wiederhergestellt werden\n"));
  const auto doc = parseJSON(o.out);
  EXPECT_EQ(doc["files"], 200);
  EXPECT_EQ(doc["bytes_written"], 200 * 10'000);
  ASSERT_EQ(doc["failed"].size(), 1u);
  EXPECT_EQ(doc["failed"][0]["path"], "a-gross.bin");
  EXPECT_FALSE(std::filesystem::exists(target + "/a-gross.bin"));
  std::filesystem::remove(dir.path("quelle/a-gross.bin"));
  EXPECT_THAT(treeDifferences(dir.path("quelle"), target), ::testing::IsEmpty());
}

// The start time of a process in clock ticks after boot, as /proc/<pid>/stat gives it (field 22).
std::string startTimeOf(const std::string& pid) {
  const std::string stat = readFile("/proc/" + pid + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return field;
}

// What a killed restore leaves, made by hand: its temporary files, links and directories are removed
// when their process is gone (also when its number now belongs to another process), those of a running
// process stay; the directories it made and marked get their modes and times without --overwrite, the
// operator's directories and those another backup's restore made keep theirs.
TEST(Restore, ARerunRemovesWhatAGoneRestoreLeftAndFinishesItsDirectories) {
  TempDir dir;
  writeFile(dir.path("quelle/d/a.txt"), "a");
  writeFile(dir.path("quelle/e/b.txt"), "b");
  writeFile(dir.path("quelle/f/c.txt"), "c");
  for (const char* d : {"d", "e", "f"}) ::chmod(dir.path(std::string("quelle/") + d).c_str(), 0755);
  backupTree(dir.path("repo"), dir.path("quelle"), "b1");

  const std::string gone = std::to_string(std::stoll(readFile("/proc/sys/kernel/pid_max")));  // never a pid
  const std::string init = startTimeOf("1");
  const std::string z = dir.path("z");
  std::filesystem::create_directories(z);
  for (const char* d : {"d", "e", "f"}) ASSERT_EQ(::mkdir((z + "/" + d).c_str(), 0700), 0);
  ASSERT_EQ(::setxattr((z + "/d").c_str(), "user.holdrim.restore", "b1", 2, 0), 0) << std::strerror(errno);
  ASSERT_EQ(::setxattr((z + "/f").c_str(), "user.holdrim.restore", "b0", 2, 0), 0);
  const std::vector<std::string> leftovers = {
      ".holdrim-restore-" + gone + "-5-1",    // its process is gone
      ".holdrim-restore-1-" + init + "1-2",   // the number is another process's now
      ".holdrim-restore-" + gone + "-4",      // named as earlier versions did
      "d/.holdrim-restore-" + gone + "-5-3",  // in a directory below
      "e/.holdrim-restore-" + gone + "-5-4",
  };
  for (const auto& l : leftovers) writeFile(z + "/" + l, "halb");
  std::filesystem::create_symlink("ziel", z + "/.holdrim-restore-" + gone + "-5-6");
  ASSERT_EQ(::mkdir((z + "/.holdrim-restore-" + gone + "-5-7").c_str(), 0700), 0);
  const std::string running = ".holdrim-restore-1-" + init + "-8";
  writeFile(z + "/" + running, "in arbeit");
  writeFile(z + "/.holdrim-restore-fremd", "keiner von uns");

  const Outcome o =
      runHoldrim({"restore", "--repository", dir.path("repo"), "--backup", "b1", "--target", z, "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("entfernt: 7 überreste abgebrochener wiederherstellungen"));
  EXPECT_EQ(parseJSON(o.out)["leftovers_removed"], 7);
  std::vector<std::string> names;
  for (auto& e : std::filesystem::recursive_directory_iterator(z)) {
    if (e.path().filename().string().starts_with(".holdrim")) names.push_back(e.path().lexically_relative(z));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{running, ".holdrim-restore-fremd"}));
  std::filesystem::remove(z + "/" + running);
  std::filesystem::remove(z + "/.holdrim-restore-fremd");

  // d was made by a cut-short restore of b1: finished, and its mark is gone. e is the operator's, f was made
  // for another backup: both keep their mode and time.
  std::vector<std::string> differences = treeDifferences(dir.path("quelle"), z);
  std::sort(differences.begin(), differences.end());
  EXPECT_EQ(differences, (std::vector<std::string>{"e: rechte", "e: zeit", "f: rechte", "f: zeit"}));
  char value[16];
  EXPECT_LT(::getxattr((z + "/d").c_str(), "user.holdrim.restore", value, sizeof(value)), 0);
  EXPECT_EQ(errno, ENODATA);

  // --overwrite gives every directory of the backup its mode and time.
  ASSERT_EQ(runHoldrim(
                {"restore", "--repository", dir.path("repo"), "--backup", "b1", "--target", z, "--overwrite"})
                .code,
            0);
  EXPECT_THAT(treeDifferences(dir.path("quelle"), z), ::testing::IsEmpty());
}

// The real program killed at points spread over a restore: a rerun, with or without --overwrite, leaves
// exactly the backed-up tree, with the modes and times of its directories and no temporary names.
TEST(Program, ARestoreKilledAnywhereIsFinishedByTheNextOne) {
  TempDir dir;
  const std::string source = dir.path("quelle");
  for (int i = 0; i < 400; ++i) {
    writeFile(
        source + "/t" + std::to_string(i % 20) + "/u" + std::to_string(i % 3) + "/f" + std::to_string(i),
        randomBytes(static_cast<size_t>(2000 + i * 53), static_cast<uint32_t>(i)), 0640);
  }
  writeFile(source + "/t3/gross.bin", randomBytes(24 << 20, 5));
  for (auto& e : std::filesystem::recursive_directory_iterator(source)) {
    if (e.is_directory()) ::chmod(e.path().c_str(), e.path().filename().string() == "u1" ? 0550 : 0751);
  }
  backupTree(dir.path("repo"), source, "b1");
  const std::vector<std::string> args = {"restore", "--repository", dir.path("repo"), "--backup",
                                         "b1",      "--target",     dir.path("z")};
  const auto timed = [&](const std::vector<std::string>& a) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runProgramKilledAfter(a, std::chrono::minutes(5)), 0);
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  };
  const auto startUp = std::min(timed({"version"}), timed({"version"}));
  const auto whole = timed(args);
  constexpr int kPoints = 8;
  for (int i = 0; i < kPoints; ++i) {
    std::filesystem::remove_all(dir.path("z"));
    const auto at = startUp + (whole - startUp) * i / kPoints;
    const int code = runProgramKilledAfter(args, at);
    const std::string when = fmt::format("nach {}us (ende {})", at.count(), code);
    std::vector<std::string> rerun = args;
    if (i % 2 == 1) rerun.push_back("--overwrite");
    const Outcome o = runHoldrim(rerun);
    ASSERT_EQ(o.code, 0) << when << ": " << o.err;
    EXPECT_THAT(treeDifferences(source, dir.path("z")), ::testing::IsEmpty()) << when;
  }
}

// The real program restores the same way and never touches the repository.
TEST(Program, RestoreLeavesTheRepositoryUnchanged) {
  TempDir dir;
  makeTree(dir.path("quelle"), {{"a/b.txt", "b"}, {"c.txt", randomBytes(3 << 20, 3)}});
  backupTree(dir.path("repo"), dir.path("quelle"), "b1");
  std::filesystem::remove(dir.path("repo/indexes/catalog.json"));
  std::map<std::string, std::filesystem::file_time_type> before;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir.path("repo")))
    before[e.path()] = e.last_write_time();

  const Outcome o = runProgram({"restore", "--backup", "b1", "--target", dir.path("z")},
                               {{"HOLDRIM_REPOSITORY", dir.path("repo")}});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(treeDifferences(dir.path("quelle"), dir.path("z")), ::testing::IsEmpty());
  std::map<std::string, std::filesystem::file_time_type> after;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir.path("repo")))
    after[e.path()] = e.last_write_time();
  EXPECT_EQ(before, after);
  EXPECT_FALSE(std::filesystem::exists(dir.path("repo/repository.lock")));
}

}  // namespace
}  // namespace holdrim::testing
