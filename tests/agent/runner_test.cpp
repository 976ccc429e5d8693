#include "agent/runner.h"

#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/internal/runner.h"
#include "agent/internal/source_file.h"
#include "agent/test_support.h"
#include "platform/crypto/hash.h"

namespace holdrim::agent {
namespace {

using holdrim::testing::TempTree;

// Sets a file's modification time an hour back, so that it lies before any backup started now.
void ageFile(const std::string& path) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = logging::New(log_, "test", "debug", "json");
    auto repo = repository::Create(Context::Background(), tree_.path("repo"), logger_, {.Name = "test"});
    ASSERT_TRUE(repo) << repo.error().Text();
    repo_ = *repo;
  }
  void TearDown() override {
    if (repo_) (void)repo_->Close();
  }

  Result<BackupRunResult> run(BackupRunOptions options) {
    const BackupRunner runner = NewBackupRunner(backupengine::NewEngine(repo_, nullptr, logger_), logger_);
    if (options.SourcePath.empty()) options.SourcePath = tree_.path("src");
    options.SourceName = "src";
    options.CompressionLevel = backupengine::CompressionFast;
    return runner.RunBackup(Context::Background(), options);
  }

  bool logged(const std::string& level, const std::string& msg) const {
    return log_.text.find("\"level\":\"" + level + "\",\"msg\":\"" + msg + "\"") != std::string::npos;
  }

  TempTree tree_;
  StringWriter log_;
  logging::LoggerPtr logger_;
  repository::LocalRepositoryPtr repo_;
};

TEST_F(RunnerTest, FullThenIncrementalWithoutChangesReadsNothing) {
  tree_.file("src/data.bin", std::string(300000, 'q'));
  tree_.dir("src/sub");
  tree_.link("src/sub/link", "../data.bin");
  ageFile(tree_.path("src/data.bin"));

  auto full = run({.BackupID = "voll-1"});
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(full->BackupType, "full");
  EXPECT_EQ(full->FilesBackedUp, 1);
  EXPECT_EQ(full->DirectoriesRecorded, 1);
  EXPECT_EQ(full->SymlinksRecorded, 1);
  EXPECT_EQ(full->Progress.BytesProcessed, 300000);
  EXPECT_EQ(full->ExtensionDistribution, (std::map<std::string, int64_t>{{".bin", 1}}));
  EXPECT_FALSE(full->Changes.has_value());
  EXPECT_TRUE(logged("INFO", "sicherung abgeschlossen"));
  EXPECT_NE(log_.text.find("\"component\":\"agent-backup\""), std::string::npos);

  auto incremental = run({.BackupID = "inkr-1", .Incremental = true});
  ASSERT_TRUE(incremental) << incremental.error().Text();
  EXPECT_EQ(incremental->BackupType, "incremental");
  EXPECT_EQ(incremental->FilesBackedUp, 1);
  EXPECT_EQ(incremental->Progress.BytesProcessed, 0);
  EXPECT_EQ(incremental->Progress.BytesReused, 300000);
  EXPECT_GE(incremental->Progress.ChunksReused, 1);
  ASSERT_TRUE(incremental->Changes.has_value());
  EXPECT_EQ(incremental->Changes->ParentBackupID, "voll-1");
  EXPECT_EQ(incremental->Changes->ReusedFiles, 1);
  EXPECT_EQ(incremental->Changes->BytesToRead, 0);
  EXPECT_TRUE(logged("INFO", "änderungserkennung abgeschlossen"));

  auto manifest = repo_->ReadManifest(Context::Background(), "inkr-1");
  ASSERT_TRUE(manifest) << manifest.error().Text();
  EXPECT_EQ(manifest->ParentBackupID, "voll-1");
  EXPECT_EQ(manifest->ChainID, "voll-1");  // the full backup's own chain
  EXPECT_EQ(manifest->Source.SourceID, tree_.path("src"));
  EXPECT_EQ(manifest->Source.SourceType, "filesystem");
  ASSERT_EQ(manifest->Entries.size(), 3u);
  EXPECT_EQ(manifest->Entries[0].Path, "data.bin");
  EXPECT_EQ(manifest->Entries[0].SizeBytes, 300000);

  // A changed file is read again; the unchanged rest is still taken over.
  tree_.file("src/data.bin", std::string(300001, 'q'));
  auto changed = run({.BackupID = "inkr-2", .Incremental = true});
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_EQ(changed->Progress.BytesProcessed, 300001);
  EXPECT_EQ(changed->Changes->ParentBackupID, "inkr-1");
}

TEST_F(RunnerTest, FullBackupRecordsAGivenParent) {
  tree_.file("src/a.txt", "hello");
  auto full = run({.BackupID = "b-1", .ChainID = "kette", .ParentBackupID = "irgendwer"});
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(full->Progress.BytesProcessed, 5);
  auto manifest = repo_->ReadManifest(Context::Background(), "b-1");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->ParentBackupID, "irgendwer");
  EXPECT_EQ(manifest->ChainID, "kette");
  EXPECT_EQ(manifest->BackupType, "full");
}

TEST_F(RunnerTest, IncrementalNeedsAParent) {
  tree_.file("src/a.txt");
  auto r = run({.BackupID = "i-1", .Incremental = true});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNoCompleteParent));
  EXPECT_EQ(r.error().Text(),
            "für diese quelle gibt es kein vollständiges elternbackup: " + tree_.path("src"));

  auto named = run({.BackupID = "i-2", .ParentBackupID = "fehlt", .Incremental = true});
  ASSERT_FALSE(named);
  EXPECT_TRUE(Is(named.error(), repository::ErrBackupNotFound));
  EXPECT_EQ(named.error().Text().rfind("das angegebene elternbackup fehlt konnte nicht gelesen werden: ", 0),
            0u);
}

// Names are bytes: three that the earlier manifest form merged into one, a directory whose name is not
// UTF-8 with files below it, and a link whose target is not UTF-8 come back exactly, and an incremental run
// over the unchanged tree takes everything over, with nothing new or removed.
TEST_F(RunnerTest, NamesThatAreNotUtf8KeepTheirBytes) {
  const std::vector<std::string> files = {std::string("src/a\xff") + "b", std::string("src/a\xfe") + "b",
                                          std::string("src/a\xef\xbf\xbd") + "b", "src/caf\xe9/eins",
                                          "src/caf\xe9/zwei\\\xfe"};
  for (const auto& f : files) {
    tree_.file(f, f);
    ageFile(tree_.path(f));
  }
  tree_.link("src/verweis", "caf\xe9/eins\xff");

  auto full = run({.BackupID = "voll"});
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_TRUE(full->Problems.empty());
  EXPECT_EQ(full->FilesBackedUp, 5);
  auto manifest = repo_->ReadManifest(Context::Background(), "voll");
  ASSERT_TRUE(manifest) << manifest.error().Text();
  std::vector<std::string> paths;
  for (const auto& e : manifest->Entries) paths.push_back(e.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{std::string("a\xef\xbf\xbd") + "b", std::string("a\xfe") + "b",
                                             std::string("a\xff") + "b", "caf\xe9", "caf\xe9/eins",
                                             "caf\xe9/zwei\\\xfe", "verweis"}));
  EXPECT_EQ(manifest->Entries.back().LinkTarget, "caf\xe9/eins\xff");

  auto again = run({.BackupID = "wieder", .Incremental = true});
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_TRUE(again->Changes);
  EXPECT_EQ(again->Changes->Deleted, 0);
  EXPECT_EQ(again->Changes->Unchanged, 7);  // every entry
  EXPECT_EQ(again->Changes->ReusedFiles, 5);
  EXPECT_EQ(again->Progress.BytesProcessed, 0);
}

// A name that is UTF-8 and spelled like the legacy form of another one takes that path in the manifest; the
// object whose name is not UTF-8 cannot be stored beside it and is left out, with what lies below it, as a
// reported problem.
TEST_F(RunnerTest, ANameSpelledLikeTheLegacyFormOfAnotherLeavesThatOneOut) {
  tree_.file("src/d\xff/x", "bytes");
  tree_.file("src/d\xff/tief/y", "bytes");
  tree_.file("src/d\\xff/x", "text");
  tree_.file("src/f\xfe", "bytes");
  tree_.file("src/f\\xfe", "text");
  tree_.file("src/g\xfe", "allein");
  // Two names that are not UTF-8 and share a form: the element "\\xfe" is spelled like the escape of the
  // byte 0xfe. The first in order stays.
  tree_.file("src/e\xff/\\xfe", "text");
  tree_.file("src/e\xff/\xfe", "bytes");

  auto r = run({.BackupID = "kollision"});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Problems.size(), 3u);
  EXPECT_EQ(r->Problems[0].Path, tree_.path("src/d\xff"));
  EXPECT_EQ(
      r->Problems[0].Reason,
      "Der Name ist kein gültiges UTF-8, und seine Ersatzschreibweise \"d\\\\xff\" für ältere Leser ist "
      "schon der Pfad eines anderen Objekts dieser Sicherung. Das Verzeichnis wird mit seinem Inhalt "
      "nicht gesichert.");
  EXPECT_EQ(r->Problems[1].Path, tree_.path("src/e\xff/\xfe"));
  EXPECT_EQ(r->Problems[2].Path, tree_.path("src/f\xfe"));
  EXPECT_TRUE(r->Problems[2].Reason.ends_with(" Das Objekt wird nicht gesichert.")) << r->Problems[2].Reason;
  EXPECT_TRUE(r->IsPartialFailure());
  EXPECT_EQ(r->FilesBackedUp, 4);

  auto manifest = repo_->ReadManifest(Context::Background(), "kollision");
  ASSERT_TRUE(manifest) << manifest.error().Text();
  std::vector<std::string> paths;
  for (const auto& e : manifest->Entries) paths.push_back(e.Path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"d\\xff", "d\\xff/x", "e\xff", "e\xff/\\xfe", "f\\xfe", "g\xfe"}));
}

TEST_F(RunnerTest, UnreadableObjects) {
  tree_.file("src/ok.txt", "ok");
  tree_.file("src/locked.txt", "geheim", 0);

  // A file that cannot be opened is a problem; the rest is backed up.
  Result<BackupRunResult> partial = Fail("not run");
  holdrim::testing::RunWithoutOverride([&] { partial = run({.BackupID = "teil"}); });
  ASSERT_TRUE(partial) << partial.error().Text();
  EXPECT_EQ(partial->FilesBackedUp, 1);
  ASSERT_EQ(partial->Problems.size(), 1u);
  EXPECT_EQ(partial->Problems[0].Path, tree_.path("src/locked.txt"));
  EXPECT_EQ(partial->Problems[0].Reason, "Die Datei konnte beim Sichern nicht geöffnet werden: open " +
                                             tree_.path("src/locked.txt") + ": permission denied");
  EXPECT_TRUE(partial->Problems[0].IsPermissionDenied);
  EXPECT_TRUE(partial->IsPartialFailure());
  EXPECT_TRUE(logged("WARN", "sicherung teilweise fehlgeschlagen"));
  auto manifest = repo_->ReadManifest(Context::Background(), "teil");
  ASSERT_TRUE(manifest) << manifest.error().Text();
  ASSERT_EQ(manifest->Entries.size(), 1u);
  EXPECT_EQ(manifest->Entries[0].Path, "ok.txt");

  // Asked to refuse backups with unreadable objects, the runner writes nothing.
  Result<BackupRunResult> refusedFile = Fail("not run");
  holdrim::testing::RunWithoutOverride(
      [&] { refusedFile = run({.BackupID = "abbruch-datei", .AbortOnUnreadableObjects = true}); });
  ASSERT_FALSE(refusedFile);
  EXPECT_TRUE(Is(refusedFile.error(), ErrUnreadableObjects));
  EXPECT_EQ(
      refusedFile.error().Text(),
      "die sicherung wurde abgebrochen, weil objekte nicht gelesen werden konnten (1 objekte betroffen)");
  EXPECT_FALSE(repo_->ReadManifest(Context::Background(), "abbruch-datei"));

  // A directory that cannot be listed is a data-loss problem of discovery, which can refuse the backup; the
  // refusal counts every object the walk could not take, the file that cannot be opened too.
  tree_.file("src/closed/inside.txt");
  ::chmod(tree_.path("src/closed").c_str(), 0);
  Result<BackupRunResult> refused = Fail("not run");
  holdrim::testing::RunWithoutOverride(
      [&] { refused = run({.BackupID = "abbruch", .AbortOnUnreadableObjects = true}); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrUnreadableObjects));
  EXPECT_EQ(
      refused.error().Text(),
      "die sicherung wurde abgebrochen, weil objekte nicht gelesen werden konnten (2 objekte betroffen)");
  EXPECT_FALSE(repo_->ReadManifest(Context::Background(), "abbruch"));
}

// A file that changes while it is read is a problem naming it (the backup counts as partially failed); the
// backup keeps the bytes read, under the size and time discovery saw, so that the next incremental run reads
// the file again. The change happens as the engine begins to read the file.
TEST_F(RunnerTest, FileChangedWhileReadIsAProblemNamingIt) {
  const std::string original(1000, 'o');
  const struct {
    const char* name;
    std::function<void(const std::string& path)> change;
    int64_t stored;
    std::string reason;
  } cases[] = {
      {"grown",
       [](const std::string& path) { std::ofstream(path, std::ios::binary | std::ios::app) << "dazu"; }, 1004,
       "(vorher 1000 Byte, gelesen 1004 Byte, nachher 1004 Byte"},
      {"shrunk", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 10), 0); }, 10,
       "(vorher 1000 Byte, gelesen 10 Byte, nachher 10 Byte"},
      {"rewritten in place",
       [](const std::string& path) {
         std::fstream(path, std::ios::binary | std::ios::in | std::ios::out) << "neu";
         struct timespec times[2] = {{0, UTIME_OMIT}, {2'000'000'000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       1000, "(vorher 1000 Byte, gelesen 1000 Byte, nachher 1000 Byte, neue Änderungszeit)"},
      {"untouched", [](const std::string&) {}, 1000, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tree_.file("src/datei", original);
    const std::string path = tree_.path("src/datei");
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    BackupRunOptions options{.BackupID = "b" + std::to_string(++n)};
    options.FileStarted = [&](const std::string&) { c.change(path); };
    auto r = run(options);
    ASSERT_TRUE(r) << r.error().Text();
    auto manifest = repo_->ReadManifest(Context::Background(), options.BackupID);
    ASSERT_TRUE(manifest) << manifest.error().Text();
    ASSERT_EQ(manifest->Entries.size(), 1u);
    EXPECT_EQ(manifest->Entries[0].SizeBytes, c.stored);
    EXPECT_EQ(manifest->Entries[0].ModifiedAt,
              TimePoint::FromUnix(before.st_mtim.tv_sec, before.st_mtim.tv_nsec));
    if (c.reason.empty()) {
      EXPECT_TRUE(r->Problems.empty());
      continue;
    }
    ASSERT_EQ(r->Problems.size(), 1u);
    EXPECT_EQ(r->Problems[0].Path, path);
    EXPECT_EQ(r->Problems[0].Reason.find("Die Datei hat sich beim Sichern verändert " + c.reason), 0u)
        << r->Problems[0].Reason;
    EXPECT_TRUE(r->IsPartialFailure());
    EXPECT_TRUE(logged("WARN", "sicherung teilweise fehlgeschlagen"));
  }
}

TEST_F(RunnerTest, SpecialFilesAreSkippedWithoutFailure) {
  tree_.dir("src");
  tree_.fifo("src/pipe");
  auto onlyPipe = run({.BackupID = "leer"});
  ASSERT_FALSE(onlyPipe);
  EXPECT_EQ(onlyPipe.error().Text(), "die quelle enthält keine sicherbaren objekte");

  tree_.file("src/a.txt");
  auto r = run({.BackupID = "mit-pipe"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->SkippedObjectCount(), 1);
  EXPECT_FALSE(r->IsPartialFailure());
  EXPECT_TRUE(logged("INFO", "sicherung abgeschlossen"));
}

int openDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// A tree with more files than the process may hold open at once is backed up: a file is opened when the
// engine takes it and closed once read.
TEST_F(RunnerTest, MoreFilesThanDescriptors) {
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) tree_.file("src/f" + std::to_string(i) + ".dat", std::to_string(i));

  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(openDescriptors() + 64 + 100);  // about 100 files up front
  ASSERT_LT(lowered.rlim_cur, static_cast<rlim_t>(kFiles));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto r = run({.BackupID = "viele"});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Problems.empty());
  EXPECT_EQ(r->FilesBackedUp, kFiles);
  // Every file holds its own content, whether it was opened up front or late.
  auto manifest = repo_->ReadManifest(Context::Background(), "viele");
  ASSERT_TRUE(manifest);
  for (const auto& e : manifest->Entries) {
    if (e.EntryType != "file") continue;
    const std::string number = e.Path.substr(1, e.Path.size() - 5);
    EXPECT_EQ(e.SizeBytes, static_cast<int64_t>(number.size())) << e.Path;
    EXPECT_EQ(e.ContentHash, crypto::Sha256Hex(number)) << e.Path;
  }
  EXPECT_LE(openDescriptors(), static_cast<int>(lowered.rlim_cur)) << "all files are closed again";
}

// A file replaced after discovery is never read in its place: not a named pipe (whose open would block the
// run and whose bytes would be stored as the file), not a symbolic link to another file, not another file
// renamed over it. Opening up front and opening late both refuse it with an error naming the path.
TEST(SourceFiles, ReplacedAfterDiscoveryIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& other)> replace;
    std::string reason;  // after the path
  } cases[] = {
      {"named pipe",
       [](const std::string& p, const std::string&) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
       },
       ": die datei wurde seit der erkennung ersetzt"},
      {"symbolic link",
       [](const std::string& p, const std::string& other) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_EQ(::symlink(other.c_str(), p.c_str()), 0);
       },
       ": too many levels of symbolic links"},
      {"other file",
       [](const std::string& p, const std::string& other) {
         std::filesystem::copy_file(other, p + ".neu");
         ASSERT_EQ(::rename((p + ".neu").c_str(), p.c_str()), 0);
       },
       ": die datei wurde seit der erkennung ersetzt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.file("src/datei", "eigener inhalt");
    tree.file("fremd", "fremde bytes");
    const std::string path = tree.path("src/datei");
    auto discovered = Discover(path, {});
    ASSERT_TRUE(discovered);
    ASSERT_EQ(discovered->Entries.size(), 1u);
    const DiscoveredEntry entry = discovered->Entries[0];
    ASSERT_TRUE(internal::openDiscoveredFile(entry)) << "the file as discovered opens";
    c.replace(path, tree.path("fremd"));

    // Should a blocking open ever come back, a writer releases it after a while instead of hanging the suite.
    std::jthread release([&](std::stop_token stop) {
      for (int i = 0; i < 500 && !stop.stop_requested(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      while (!stop.stop_requested()) {
        const int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) {
          (void)!::write(w, "fremde bytes", 12);
          ::close(w);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    const std::string prefix = c.reason.starts_with(": too") ? "open " : "";
    auto early = internal::openDiscoveredFile(entry);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().Text(), prefix + path + c.reason);

    auto late = internal::newSourceFileReader(entry, -1);
    std::vector<std::byte> buf(64);
    auto got = late->Read(buf);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), prefix + path + c.reason);
  }
}

// A file replaced by a named pipe after the walk saw it, while an earlier file is read, is refused when the
// engine takes it: the open neither blocks on the pipe nor takes its bytes, and the file is a problem of the
// run, which goes on. (The walk runs ahead of the engine, so it saw the file before it was replaced.)
TEST_F(RunnerTest, FileReplacedAfterTheWalkSawItIsRefusedWhenOpened) {
  // The first file is read slowly enough for the second to be replaced before the walk reaches it: it is
  // longer than the chunker's buffer, so its first chunks are stored (and reported) while the rest of it is
  // still being read.
  std::string first(8 * 1024 * 1024, '\0');
  uint64_t state = 7;
  for (char& c : first) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    c = static_cast<char>(state >> 56);
  }
  tree_.file("src/a.dat", first);
  const std::string b = tree_.path("src/b.dat");
  // The engine may take the second file while the first is still read; then the replacement comes too late
  // for the open and the file is backed up as it was. Such a run is repeated (a few at most) until the
  // replacement comes between the walk and the open.
  for (int attempt = 0;; ++attempt) {
    SCOPED_TRACE(attempt);
    ::unlink(b.c_str());
    tree_.file("src/b.dat", "b");
    std::atomic<bool> replaced{false};
    const std::string id = "getauscht-" + std::to_string(attempt);
    BackupRunOptions options{.BackupID = id};
    options.Limiter = *ratelimit::NewLimiter(4 * 1024 * 1024);
    options.ProgressCallback = [&](backupengine::Progress) {
      if (!replaced.exchange(true)) {
        ::unlink(b.c_str());
        ::mkfifo(b.c_str(), 0644);
      }
    };
    auto r = run(options);
    ASSERT_TRUE(replaced);
    ASSERT_TRUE(r) << r.error().Text();
    if (r->FilesBackedUp == 2 && r->Problems.empty() && attempt < 4) continue;
    EXPECT_EQ(r->FilesBackedUp, 1);
    ASSERT_EQ(r->Problems.size(), 1u);
    EXPECT_EQ(r->Problems[0].Path, b);
    EXPECT_EQ(r->Problems[0].Reason, "Die Datei konnte beim Sichern nicht geöffnet werden: " + b +
                                         ": die datei wurde seit der erkennung ersetzt");
    EXPECT_TRUE(r->IsPartialFailure());
    auto manifest = repo_->ReadManifest(Context::Background(), id);
    ASSERT_TRUE(manifest) << manifest.error().Text();
    ASSERT_EQ(manifest->Entries.size(), 1u);
    EXPECT_EQ(manifest->Entries[0].Path, "a.dat");
    break;
  }
}

// The parent is the latest completed backup of exactly this source; on equal completion times the one
// the catalog lists first wins.
TEST_F(RunnerTest, ParentIsTheLatestBackupOfTheSource) {
  tree_.file("src/a.txt", "a");
  tree_.file("other/b.txt", "b");
  ASSERT_TRUE(run({.BackupID = "alt"}));
  ASSERT_TRUE(run({.BackupID = "neu"}));
  ASSERT_TRUE(run({.BackupID = "fremd", .SourcePath = tree_.path("other")}));

  auto latest = FindParentBackup(Context::Background(), *repo_, tree_.path("src"));
  ASSERT_TRUE(latest) << latest.error().Text();
  EXPECT_EQ(latest->BackupID, "neu");
  auto none = FindParentBackup(Context::Background(), *repo_, tree_.path("src") + "/");  // compared exactly
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoCompleteParent));

  // Give every entry the same completion time and put "alt" first in the catalog.
  const std::string catalogPath = tree_.path("repo/indexes/catalog.json");
  std::ifstream in(catalogPath);
  nlohmann::json catalog = nlohmann::json::parse(in);
  in.close();
  auto& entries = catalog["entries"];
  ASSERT_EQ(entries.size(), 3u);
  for (auto& e : entries) e["completed_at"] = "2026-01-01T00:00:00Z";
  std::stable_sort(entries.begin(), entries.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return a["backup_id"] == "alt" && b["backup_id"] != "alt";
  });
  std::ofstream(catalogPath) << catalog.dump(2) << "\n";
  auto tie = FindParentBackup(Context::Background(), *repo_, tree_.path("src"));
  ASSERT_TRUE(tie) << tie.error().Text();
  EXPECT_EQ(tie->BackupID, "alt");
}

TEST(Extensions, CountedAndFolded) {
  auto fileEntry = [](std::string rel) {
    DiscoveredEntry e;
    e.RelativePath = std::move(rel);
    e.EntryType = "file";
    return e;
  };
  DiscoveredEntry dir;
  dir.RelativePath = "x.d";
  dir.EntryType = "directory";
  EXPECT_EQ(countFileExtensions({fileEntry("a.TXT"), fileEntry("sub.d/b.txt"), fileEntry("sub.d/Makefile"),
                                 fileEntry(".bashrc"), fileEntry("end."), dir}),
            (std::map<std::string, int64_t>{{".txt", 2}, {"(ohne)", 1}, {".bashrc", 1}, {".", 1}}));
  // Letters beyond ASCII are lower-cased as well, so one extension is one key in any spelling; bytes that
  // are not UTF-8 become U+FFFD, as they would in the stored documents.
  EXPECT_EQ(countFileExtensions({fileEntry("a.ÄÖ"), fileEntry("b.äö"), fileEntry("c.ΣΑΒ"), fileEntry("d.σαβ"),
                                 fileEntry("e.ДОК"), fileEntry("f.\xC4x")}),
            (std::map<std::string, int64_t>{{".äö", 2}, {".σαβ", 2}, {".док", 1}, {".\uFFFDx", 1}}));

  std::vector<DiscoveredEntry> many;
  for (int i = 0; i < 25; ++i) {
    for (int k = 0; k < 25 - i; ++k) many.push_back(fileEntry(fmt::format("f{}.e{:02d}", k, i)));
  }
  const auto folded = countFileExtensions(many);
  EXPECT_EQ(folded.size(), 21u);
  EXPECT_EQ(folded.at("(weitere)"), 15);  // 5 + 4 + 3 + 2 + 1
  EXPECT_EQ(folded.at(".e00"), 25);
  EXPECT_EQ(folded.at(".e19"), 6);
  EXPECT_FALSE(folded.contains(".e20"));

  // Equal counts are ranked by name.
  std::map<std::string, int64_t> ties;
  for (int i = 0; i < 22; ++i) ties[fmt::format(".t{:02d}", i)] = 1;
  const auto keptTies = keepMostFrequentExtensions(ties);
  EXPECT_TRUE(keptTies.contains(".t19"));
  EXPECT_FALSE(keptTies.contains(".t20"));
  EXPECT_EQ(keptTies.at("(weitere)"), 2);
}

TEST(SystemInformation, NamesThisMachine) {
  const SystemInformation info = CollectSystemInformation();
  EXPECT_FALSE(info.Hostname.empty());
  EXPECT_EQ(info.OperatingSystem, "linux");
  EXPECT_EQ(info.Architecture, "amd64");
}

// ---- format 2: the entries in entry streams --------------------------------------------------------------

class RunnerStreamTest : public RunnerTest {
 protected:
  void SetUp() override {
    logger_ = logging::New(log_, "test", "debug", "json");
    repository::CreateOptions options;
    options.Name = "test";
    options.FormatVersion = repository::FormatVersionPacks;
    auto repo = repository::Create(Context::Background(), tree_.path("repo"), logger_, options);
    ASSERT_TRUE(repo) << repo.error().Text();
    repo_ = *repo;
  }
  // The entries of a backup as the engine reads them back.
  std::vector<repository::ManifestEntry> entriesOf(const std::string& backupID) {
    auto manifest = repo_->ReadManifest(Context::Background(), backupID);
    EXPECT_TRUE(manifest) << manifest.error().Text();
    if (!manifest) return {};
    EXPECT_TRUE(manifest->EntryStream.has_value());
    EXPECT_TRUE(manifest->Entries.empty());
    auto reader = backupengine::NewEngine(repo_, nullptr, nullptr)
                      .Entries(std::make_shared<const repository::Manifest>(std::move(*manifest)));
    EXPECT_TRUE(reader) << reader.error().Text();
    std::vector<repository::ManifestEntry> out;
    repository::ManifestEntry e;
    while (reader) {
      auto more = (*reader)->Next(Context::Background(), e);
      EXPECT_TRUE(more) << more.error().Text();
      if (!more || !*more) break;
      out.push_back(e);
    }
    return out;
  }
};

// A deep and wide tree with names whose order in bytes differs from their order as text goes into an entry
// stream in byte order; an unchanged rerun merges the tree with that stream, takes every file over, reads
// nothing and gives the same stream again; after changes the merge finds what was added, removed, changed and
// renamed.
TEST_F(RunnerStreamTest, TreeAndParentStreamMerged) {
  const std::vector<std::string> names = {"a", "a-c", "a.b", "Z", "z", "\xc3\xa9", "\xff"};
  for (const auto& d : names) {
    for (const auto& f : names) tree_.file("src/" + d + "/" + f, d + f);
  }
  std::string deep = "src/tief";
  for (int i = 0; i < 60; ++i) deep += "/" + std::to_string(i);
  tree_.file(deep + "/ende", "tief");
  for (int i = 0; i < 2000; ++i)
    tree_.file("src/breit/" + std::to_string(i * 7919 % 2003), std::to_string(i));
  tree_.link("src/verweis", "a");
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tree_.path("src"))) {
    ageFile(e.path().string());
    paths.push_back(e.path().lexically_relative(tree_.path("src")).string());
  }
  std::sort(paths.begin(), paths.end());
  const int64_t files = 7 * 7 + 1 + 2000;

  auto full = run({.BackupID = "voll"});
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(full->FilesBackedUp, files);
  const auto stored = entriesOf("voll");
  std::vector<std::string> storedPaths;
  for (const auto& e : stored) storedPaths.push_back(e.Path);
  EXPECT_EQ(storedPaths, paths);

  auto again = run({.BackupID = "wieder", .Incremental = true});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->Progress.BytesProcessed, 0);
  ASSERT_TRUE(again->Changes);
  EXPECT_EQ(again->Changes->ReusedFiles, files);
  EXPECT_EQ(again->Changes->Unchanged, static_cast<int64_t>(paths.size()));
  EXPECT_EQ(again->Changes->Added + again->Changes->Modified + again->Changes->Deleted, 0);
  auto first = repo_->ReadManifest(Context::Background(), "voll");
  auto second = repo_->ReadManifest(Context::Background(), "wieder");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->EntryStream, second->EntryStream);  // the same stream, stored once

  ASSERT_EQ(::unlink(tree_.path("src/a/a-c").c_str()), 0);  // removed
  ASSERT_EQ(::rename(tree_.path("src/breit/5").c_str(), tree_.path("src/breit/5.neu").c_str()),
            0);                                       // renamed
  tree_.file("src/\xc3\xa9/z", "länger als vorher");  // changed
  tree_.file("src/a-c/neu", "neu");                   // added
  ageFile(tree_.path("src/a-c/neu"));
  auto changed = run({.BackupID = "danach", .Incremental = true});
  ASSERT_TRUE(changed) << changed.error().Text();
  ASSERT_TRUE(changed->Changes);
  EXPECT_EQ(changed->Changes->Deleted, 2);  // a/a-c and breit/5
  EXPECT_EQ(changed->Changes->Added, 2);    // a-c/neu and breit/5.neu
  EXPECT_EQ(changed->Changes->Modified, 1);
  EXPECT_EQ(changed->Changes->ChangedFiles, 3);
  EXPECT_EQ(changed->Progress.BytesProcessed,
            static_cast<int64_t>(std::filesystem::file_size(tree_.path("src/\xc3\xa9/z")) +
                                 std::filesystem::file_size(tree_.path("src/a-c/neu")) +
                                 std::filesystem::file_size(tree_.path("src/breit/5.neu"))));
  std::vector<std::string> after;
  for (const auto& e : entriesOf("danach")) after.push_back(e.Path);
  EXPECT_TRUE(std::is_sorted(after.begin(), after.end()));
  EXPECT_EQ(after.size(), paths.size());
}

// A parent whose entry stream cannot be read to its end (its pack cut short on disk) fails the backup with an
// error that names the parent; nothing is committed and the session leaves nothing behind.
TEST_F(RunnerStreamTest, ParentStreamCutShortFailsCleanly) {
  for (int i = 0; i < 3000; ++i)
    tree_.file("src/d" + std::to_string(i / 100) + "/f" + std::to_string(i), std::to_string(i));
  ASSERT_TRUE(run({.BackupID = "eltern"}));
  // The pack of stream chunks: the one whose table names blocks of kind 1.
  std::string streamPack;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tree_.path("repo/packs"))) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GE(bytes.size(), 28u);
    uint32_t n = 0;
    std::memcpy(&n, bytes.data() + bytes.size() - 12, 4);
    const size_t table = bytes.size() - 28 - 48 * size_t{n};
    if (n > 0 && bytes[table + 32 + 12] == 1) streamPack = e.path().string();
  }
  ASSERT_FALSE(streamPack.empty());
  ASSERT_EQ(::truncate(streamPack.c_str(), 100), 0);

  auto r = run({.BackupID = "kind", .Incremental = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("die einträge des elternbackups eltern konnten nicht gelesen werden: ", 0),
            0u)
      << r.error().Text();
  EXPECT_FALSE(repo_->ReadManifest(Context::Background(), "kind"));
  EXPECT_FALSE(std::filesystem::exists(tree_.path("repo/journals/kind.journal.json")));
  ASSERT_TRUE(repo_->Close());
  EXPECT_FALSE(std::filesystem::exists(tree_.path("repo/repository.lock")));
}

}  // namespace
}  // namespace holdrim::agent
