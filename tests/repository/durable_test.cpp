// The durable writes of the repository under failures of single file-system steps, injected through the
// package's file-system seam: what is left on disk, what is reported, and the writer lock.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>

#include "platform/crypto/hash.h"
#include "repository/helpers.h"
#include "repository/internal/atomic_file.h"
#include "repository/internal/filesystem.h"
#include "repository/repository.h"

namespace holdrim::repository {
namespace {

using testing::Bg;
using testing::ReadFile;
using testing::ScratchDir;
namespace fs = std::filesystem;

enum class Step { Create, Write, WriteNoSpace, SetMode, Sync, Close, Rename, OpenDirectory, SyncDirectory };

// Passes everything to the real file system, except that the chosen step fails for paths containing the
// chosen part, the way the system reports it (a close still releases its descriptor; a write that runs out
// of room takes part of the data first). It records the calls it sees.
class FaultyFileSystem final : public internal::FileSystem {
 public:
  std::optional<Step> failing;
  std::string pathPart;
  int errnum = EIO;

  Result<int> CreateExclusive(const std::string& path, mode_t mode) override {
    note("create", path);
    if (fails(Step::Create, path)) return Fail(PathError("open", path, errnum));
    return real().CreateExclusive(path, mode);
  }
  Result<size_t> Write(int fd, const std::string& path, std::string_view data) override {
    note("write", path);
    if (fails(Step::WriteNoSpace, path)) {
      if (data.size() > 1 && !tookPart_) {
        tookPart_ = true;
        return real().Write(fd, path, data.substr(0, data.size() / 2));
      }
      return Fail(PathError("write", path, ENOSPC));
    }
    if (fails(Step::Write, path)) return Fail(PathError("write", path, errnum));
    return real().Write(fd, path, data);
  }
  Status SetMode(int fd, const std::string& path, mode_t mode) override {
    note("chmod", path);
    if (fails(Step::SetMode, path)) return Fail(PathError("chmod", path, errnum));
    return real().SetMode(fd, path, mode);
  }
  Status Sync(int fd, const std::string& path) override {
    const bool directory = isDirectory(fd);
    note(directory ? "syncdir" : "sync", path);
    if (fails(directory ? Step::SyncDirectory : Step::Sync, path))
      return Fail(PathError("sync", path, errnum));
    return real().Sync(fd, path);
  }
  Status Close(int fd, const std::string& path) override {
    note("close", path);
    {
      std::lock_guard guard(mutex_);
      closedDescriptors.push_back(fd);
      directories_.erase(fd);
    }
    auto st = real().Close(fd, path);  // released in any case, as the system does
    if (fails(Step::Close, path)) return Fail(PathError("close", path, errnum));
    return st;
  }
  Status Rename(const std::string& from, const std::string& to) override {
    note("rename", to);
    if (fails(Step::Rename, to)) return Fail(ErrnoError(fmt::format("rename {} {}", from, to), errnum));
    return real().Rename(from, to);
  }
  Status Remove(const std::string& path) override {
    note("remove", path);
    return real().Remove(path);
  }
  Result<int> OpenDirectory(const std::string& path) override {
    note("opendir", path);
    if (fails(Step::OpenDirectory, path)) return Fail(PathError("open", path, errnum));
    auto fd = real().OpenDirectory(path);
    if (fd) {
      std::lock_guard guard(mutex_);
      directories_.insert(*fd);
    }
    return fd;
  }

  // "op path" of every call, in order.
  std::vector<std::string> calls;
  std::vector<int> closedDescriptors;

 private:
  static internal::FileSystem& real() { return internal::DefaultFileSystem(); }
  bool fails(Step step, const std::string& path) const {
    return failing == step && path.find(pathPart) != std::string::npos;
  }
  bool isDirectory(int fd) {
    std::lock_guard guard(mutex_);
    return directories_.contains(fd);
  }
  void note(const char* op, const std::string& path) {
    std::lock_guard guard(mutex_);
    calls.push_back(fmt::format("{} {}", op, path));
  }
  std::mutex mutex_;
  std::set<int> directories_;
  bool tookPart_ = false;
};

std::vector<std::string> TempFilesBelow(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename().string().starts_with(".tmp-")) out.push_back(e.path().string());
  }
  return out;
}

class DurableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto repo = Create(Bg(), Root(), nullptr, {});
    ASSERT_TRUE(repo) << repo.error().Text();
    repo_ = *repo;
  }
  std::string Root() const { return dir_.path() + "/repo"; }
  std::string P(const std::string& rel) const { return Root() + "/" + rel; }

  ScratchDir dir_;
  LocalRepositoryPtr repo_;
};

struct StepCase {
  const char* name;
  Step step;
  std::string text;  // how the step's failure reads below "das manifest konnte nicht abgelegt werden: "
  bool placedBeforeFailure;  // the new file is complete under its final name although the write failed
};

const StepCase kSteps[] = {
    {"create", Step::Create, "die temporäre datei konnte nicht angelegt werden: createtemp ", false},
    {"write", Step::Write, "die daten konnten nicht geschrieben werden: write ", false},
    {"disk full", Step::WriteNoSpace, "die daten konnten nicht geschrieben werden: write ", false},
    {"chmod", Step::SetMode, "die dateirechte konnten nicht gesetzt werden: chmod ", false},
    {"fsync", Step::Sync, "die daten konnten nicht dauerhaft gesichert werden: sync ", false},
    {"close", Step::Close, "die temporäre datei konnte nicht geschlossen werden: close ", false},
    {"rename", Step::Rename, "die datei konnte nicht an ihren platz gebracht werden: rename ", false},
    {"open directory", Step::OpenDirectory, "das verzeichnis konnte nicht geöffnet werden: open ", true},
    {"directory sync", Step::SyncDirectory, "das verzeichnis konnte nicht dauerhaft gesichert werden: sync ",
     true},
};

// Every step of placing a manifest may fail: the commit reports it, no temporary file stays, the final name
// holds either nothing or the complete manifest, the journal stays "committing", and the lock is given back.
TEST_F(DurableTest, ManifestWriteFailingAtEachStep) {
  int n = 0;
  for (const auto& c : kSteps) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("b{}", ++n);
    auto writer = repo_->BeginBackup(Bg(), id);
    ASSERT_TRUE(writer) << writer.error().Text();
    FaultyFileSystem faulty;
    faulty.failing = c.step;
    faulty.pathPart = "/manifests";
    Manifest m;
    m.Entries = {ManifestEntry{"d", EntryTypeDirectory}};
    Status st;
    {
      internal::ScopedFileSystem seam(faulty);
      st = (*writer)->Commit(Bg(), &m);
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("das manifest konnte nicht abgelegt werden: " + c.text))
        << st.error().Text();
    EXPECT_EQ(ErrnoOf(st.error()), c.step == Step::WriteNoSpace ? ENOSPC : EIO);
    EXPECT_TRUE(TempFilesBelow(Root()).empty());
    if (c.placedBeforeFailure) {
      EXPECT_TRUE(repo_->ReadManifest(Bg(), id)) << "a manifest under its final name is complete";
    } else {
      EXPECT_FALSE(fs::exists(P("manifests/" + id + ".manifest.json")));
    }
    EXPECT_EQ(nlohmann::json::parse(ReadFile(P("journals/" + id + ".journal.json")))["state"], "committing");
  }
  ASSERT_TRUE(repo_->Close());
  EXPECT_FALSE(fs::exists(P("repository.lock")));
}

// The same for a chunk: a failed store leaves no chunk file (or a complete one) and no temporary file.
TEST_F(DurableTest, ChunkWriteFailingAtEachStep) {
  auto writer = repo_->BeginBackup(Bg(), "chunks");
  ASSERT_TRUE(writer);
  int n = 0;
  for (const auto& c : kSteps) {
    SCOPED_TRACE(c.name);
    const std::string bytes = fmt::format("inhalt {}", ++n);
    const std::string id = crypto::Sha256Hex(bytes);
    FaultyFileSystem faulty;
    faulty.failing = c.step;
    faulty.pathPart = "/chunks/";
    Result<StoredChunk> stored = Fail("nicht versucht");
    {
      internal::ScopedFileSystem seam(faulty);
      stored = (*writer)->WriteTransformedChunk(Bg(), id, AsBytes(bytes), 1);
    }
    ASSERT_FALSE(stored);
    EXPECT_TRUE(TempFilesBelow(Root()).empty());
    auto path = repo_->chunkPath(id);
    ASSERT_TRUE(path);
    if (fs::exists(*path)) {
      EXPECT_TRUE(c.placedBeforeFailure);
      EXPECT_EQ(ReadFile(*path), bytes);
    }
  }
  ASSERT_TRUE((*writer)->Abort(Bg()));
  ASSERT_TRUE(repo_->Close());
  EXPECT_FALSE(fs::exists(P("repository.lock")));
}

// Chunk writes that leave their directory flushes to the caller: each chunk file is still flushed before
// its rename, every owed directory is flushed exactly once, and a failed flush is reported for the lowest
// tag that needed the directory, in the words the chunk write itself would have used.
TEST_F(DurableTest, DeferredDirectoryFlushesAreMadeOnceAndReportedForTheLowestTag) {
  auto writer = repo_->BeginBackup(Bg(), "aufgeschoben");
  ASSERT_TRUE(writer);
  auto store = [&](const std::string& bytes, PendingDirectoryFlushes& owed, int64_t tag) {
    return (*writer)->WriteTransformedChunkDeferred(Bg(), crypto::Sha256Hex(bytes), AsBytes(bytes), 1, owed,
                                                    tag, {});
  };
  FaultyFileSystem faulty;
  PendingDirectoryFlushes owed;
  {
    internal::ScopedFileSystem seam(faulty);
    ASSERT_TRUE(store("erster", owed, 5));
    ASSERT_TRUE(store("zweiter", owed, 2));
    auto again = store("erster", owed, 9);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->NewlyWritten);
  }
  auto count = [&](std::string_view op) {
    return std::count_if(faulty.calls.begin(), faulty.calls.end(),
                         [&](const std::string& c) { return c.starts_with(op); });
  };
  EXPECT_EQ(count("sync "), 2);  // the two new chunk files, before their renames
  EXPECT_EQ(count("syncdir "), 0);
  const size_t owedCount = owed.Size();
  EXPECT_GE(owedCount, 2u);
  {
    internal::ScopedFileSystem seam(faulty);
    EXPECT_FALSE(owed.FlushAll(4));
  }
  EXPECT_EQ(count("syncdir "), static_cast<long>(owedCount));
  EXPECT_EQ(owed.Size(), 0u);
  std::set<std::string> flushed;
  for (const auto& c : faulty.calls) {
    if (c.starts_with("syncdir ")) EXPECT_TRUE(flushed.insert(c).second) << c;
  }

  // Two new chunks whose directory flushes fail: the one with the lower tag is reported.
  const std::string later = "dritter";
  const std::string earlier = "vierter";
  PendingDirectoryFlushes failing;
  ASSERT_TRUE(store(later, failing, 7));
  ASSERT_TRUE(store(earlier, failing, 3));
  faulty.failing = Step::SyncDirectory;
  faulty.pathPart = "/chunks/";
  std::optional<PendingDirectoryFlushes::Failure> failure;
  {
    internal::ScopedFileSystem seam(faulty);
    failure = failing.FlushAll(4);
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->Tag, 3);
  auto path = repo_->chunkPath(crypto::Sha256Hex(earlier));
  ASSERT_TRUE(path);
  const std::string directory = fs::path(*path).parent_path().string();
  const std::string parent = fs::path(directory).parent_path().string();
  const std::string chunkText =
      "der chunk konnte nicht geschrieben werden: das verzeichnis konnte nicht dauerhaft "
      "gesichert werden: sync " +
      directory + ":";
  const std::string createdText = "das verzeichnis \"" + directory +
                                  "\" konnte nicht angelegt werden: das verzeichnis konnte nicht dauerhaft "
                                  "gesichert werden: sync " +
                                  parent + ":";
  const std::string text = failure->Cause.Text();
  EXPECT_TRUE(text.starts_with(chunkText) || text.starts_with(createdText)) << text;
  ASSERT_TRUE((*writer)->Abort(Bg()));
}

// A failed close of the lock file has released the descriptor all the same: the handle must never close
// that number again (by then it may be another file of the process). The lock stays until a later Close
// removes its file.
TEST_F(DurableTest, FailedLockCloseNeverClosesTheDescriptorTwice) {
  FaultyFileSystem faulty;
  faulty.failing = Step::Close;
  faulty.pathPart = "repository.lock";
  {
    internal::ScopedFileSystem seam(faulty);
    auto first = repo_->Close();
    ASSERT_FALSE(first);
    EXPECT_TRUE(
        first.error().Text().starts_with("die repository-sperre konnte nicht geschlossen werden: close "))
        << first.error().Text();
    EXPECT_TRUE(fs::exists(P("repository.lock")));
    EXPECT_TRUE(repo_->Writable()) << "the lock is still held";
    faulty.failing.reset();
    EXPECT_TRUE(repo_->Close());
    EXPECT_TRUE(repo_->Close());
    repo_.reset();  // the destructor gives nothing back a second time either
  }
  EXPECT_EQ(faulty.closedDescriptors.size(), 1u);
  EXPECT_FALSE(fs::exists(P("repository.lock")));
}

// A directory made for a chunk is flushed into its parent, and only when it was really made.
TEST_F(DurableTest, NewDirectoriesAreFlushedIntoTheirParents) {
  auto writer = repo_->BeginBackup(Bg(), "verzeichnisse");
  ASSERT_TRUE(writer);
  const std::string first = crypto::Sha256Hex(std::string("erster"));
  FaultyFileSystem recording;
  {
    internal::ScopedFileSystem seam(recording);
    ASSERT_TRUE((*writer)->WriteTransformedChunk(Bg(), first, AsBytes(std::string("erster")), 6));
  }
  const std::string level1 = P("chunks/" + first.substr(0, 2));
  const std::string level2 = level1 + "/" + first.substr(2, 2);
  auto has = [&](const FaultyFileSystem& f, const std::string& call) {
    return std::find(f.calls.begin(), f.calls.end(), call) != f.calls.end();
  };
  EXPECT_TRUE(has(recording, "syncdir " + P("chunks"))) << "the first fan-out level is flushed into chunks";
  EXPECT_TRUE(has(recording, "syncdir " + level1)) << "the second level is flushed into the first";

  // A chunk into directories that exist already flushes only its own directory.
  std::string second;
  for (int i = 0; second.empty() || second.substr(0, 4) != first.substr(0, 4); ++i) {
    second = crypto::Sha256Hex(fmt::format("zweiter {}", i));
    if (i > 200000) GTEST_SKIP() << "no second identifier with the same prefix found";
  }
  FaultyFileSystem again;
  {
    internal::ScopedFileSystem seam(again);
    ASSERT_TRUE((*writer)->WriteTransformedChunk(Bg(), second, AsBytes(std::string("zweiter")), 7));
  }
  std::vector<std::string> syncs;
  for (const auto& call : again.calls) {
    if (call.starts_with("syncdir ")) syncs.push_back(call);
  }
  EXPECT_EQ(syncs, std::vector<std::string>{"syncdir " + level2});

  // A flush of a new directory that fails fails the write.
  const std::string third = crypto::Sha256Hex(std::string("dritter"));
  ASSERT_NE(third.substr(0, 2), first.substr(0, 2));
  FaultyFileSystem failing;
  failing.failing = Step::SyncDirectory;
  failing.pathPart = P("chunks");
  Result<StoredChunk> stored = Fail("nicht versucht");
  {
    internal::ScopedFileSystem seam(failing);
    stored = (*writer)->WriteTransformedChunk(Bg(), third, AsBytes(std::string("dritter")), 7);
  }
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().Text().starts_with(
      "das verzeichnis \"" + P("chunks/" + third.substr(0, 2) + "/" + third.substr(2, 2)) +
      "\" konnte nicht angelegt werden: das verzeichnis konnte nicht "
      "dauerhaft gesichert werden: sync "))
      << stored.error().Text();
  ASSERT_TRUE((*writer)->Abort(Bg()));
}

// A new repository's directories are flushed into their parents as they are made.
TEST(DurableCreateTest, RepositoryDirectoriesAreFlushed) {
  ScratchDir dir;
  FaultyFileSystem recording;
  LocalRepositoryPtr repo;
  {
    internal::ScopedFileSystem seam(recording);
    auto made = Create(Bg(), dir.path() + "/neu", nullptr, {});
    ASSERT_TRUE(made) << made.error().Text();
    repo = *made;
  }
  const auto count =
      std::count(recording.calls.begin(), recording.calls.end(), "syncdir " + dir.path() + "/neu");
  EXPECT_GE(count, 8) << "once for each of the eight subdirectories";
  EXPECT_NE(std::find(recording.calls.begin(), recording.calls.end(), "syncdir " + dir.path()),
            recording.calls.end());
  ASSERT_TRUE(repo->Close());
}

}  // namespace
}  // namespace holdrim::repository
