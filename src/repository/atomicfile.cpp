#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/path.h"
#include "common/text.h"
#include "platform/crypto/hash.h"
#include "repository/internal/atomic_file.h"
#include "repository/internal/filesystem.h"

namespace holdrim::repository {

namespace internal {
namespace {

// The system's own calls.
class systemFileSystem final : public FileSystem {
 public:
  Result<int> CreateExclusive(const std::string& path, mode_t mode) override {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return Fail(PathError("open", path, errno));
    return fd;
  }
  Result<size_t> Write(int fd, const std::string& path, std::string_view data) override {
    for (;;) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(PathError("write", path, errno));
    }
  }
  Status SetMode(int fd, const std::string& path, mode_t mode) override {
    if (::fchmod(fd, mode) != 0) return Fail(PathError("chmod", path, errno));
    return {};
  }
  Status Sync(int fd, const std::string& path) override {
    if (::fsync(fd) != 0) return Fail(PathError("sync", path, errno));
    return {};
  }
  Status Close(int fd, const std::string& path) override {
    // On Linux the descriptor is gone after close, whatever it reports (EINTR included); it is never
    // closed again.
    if (::close(fd) != 0 && errno != EINTR) return Fail(PathError("close", path, errno));
    return {};
  }
  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0)
      return Fail(ErrnoError(fmt::format("rename {} {}", from, to), errno));
    return {};
  }
  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Fail(PathError("remove", path, errno));
    return {};
  }
  Result<int> OpenDirectory(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(PathError("open", path, errno));
    return fd;
  }
};

std::atomic<FileSystem*> g_fileSystem{nullptr};

}  // namespace

FileSystem& DefaultFileSystem() {
  static systemFileSystem* fs = new systemFileSystem();  // lives until the process ends
  return *fs;
}

FileSystem& fileSystem() {
  FileSystem* replaced = g_fileSystem.load(std::memory_order_acquire);
  return replaced != nullptr ? *replaced : DefaultFileSystem();
}

ScopedFileSystem::ScopedFileSystem(FileSystem& replacement)
    : previous_(g_fileSystem.exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedFileSystem::~ScopedFileSystem() {
  g_fileSystem.store(previous_, std::memory_order_release);
}

}  // namespace internal

namespace {

uint32_t RandomNumber() {
  uint32_t n = 0;
  if (!crypto::RandomBytes(std::as_writable_bytes(std::span<uint32_t>(&n, 1)))) {
    n = static_cast<uint32_t>(getpid()) * 2654435761u ^ static_cast<uint32_t>(Now().Nanoseconds());
  }
  return n;
}

// Creates a new file ".tmp-<random decimal>" exclusively in the directory with mode 0600.
Result<std::pair<int, std::string>> CreateTemp(internal::FileSystem& fs, const std::string& dir) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = fmt::format("{}/.tmp-{}", dir, RandomNumber());
    auto fd = fs.CreateExclusive(name, 0600);
    if (fd) return std::pair{*fd, std::move(name)};
    if (ErrnoOf(fd.error()) != EEXIST)
      return Fail(PathError("createtemp", dir + "/.tmp-*", ErrnoOf(fd.error())));
  }
  return Fail(PathError("createtemp", dir + "/.tmp-*", EEXIST));
}

}  // namespace

std::string directoryOf(std::string_view path) {
  const auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

Status writeFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
  if (auto st = writeFileAtomicallyUnflushed(path, data, mode); !st) return st;
  return syncDirectory(directoryOf(path));
}

Status writeFileAtomicallyUnflushed(const std::string& path, std::string_view data, mode_t mode,
                                    const std::function<void()>& dataTaken) {
  internal::FileSystem& fs = internal::fileSystem();
  const std::string dir = directoryOf(path);
  auto temp = CreateTemp(fs, dir);
  if (!temp) return Fail(Wrap(temp.error(), "die temporäre datei konnte nicht angelegt werden: %w"));
  int fd = temp->first;
  const std::string tempName = temp->second;
  // Until the rename succeeds every failure closes (once) and removes the temporary file; the target is
  // never touched.
  auto discard = [&](Error err) {
    if (fd >= 0) (void)fs.Close(fd, tempName);
    (void)fs.Remove(tempName);
    return Fail(std::move(err));
  };

  size_t done = 0;
  while (done < data.size()) {
    auto n = fs.Write(fd, tempName, data.substr(done));
    if (!n) return discard(Wrap(n.error(), "die daten konnten nicht geschrieben werden: %w"));
    // A device that takes nothing without reporting why is out of room.
    if (*n == 0)
      return discard(
          Wrap(PathError("write", tempName, ENOSPC), "die daten konnten nicht geschrieben werden: %w"));
    done += *n;
  }
  if (dataTaken) dataTaken();
  if (auto st = fs.SetMode(fd, tempName, mode); !st) {
    return discard(Wrap(st.error(), "die dateirechte konnten nicht gesetzt werden: %w"));
  }
  if (auto st = fs.Sync(fd, tempName); !st) {
    return discard(Wrap(st.error(), "die daten konnten nicht dauerhaft gesichert werden: %w"));
  }
  const int closing = fd;
  fd = -1;  // released by Close whatever it reports
  if (auto st = fs.Close(closing, tempName); !st) {
    return discard(Wrap(st.error(), "die temporäre datei konnte nicht geschlossen werden: %w"));
  }
  if (auto st = fs.Rename(tempName, path); !st) {
    return discard(Wrap(st.error(), "die datei konnte nicht an ihren platz gebracht werden: %w"));
  }
  return {};
}

Status syncDirectory(const std::string& path) {
  internal::FileSystem& fs = internal::fileSystem();
  auto fd = fs.OpenDirectory(path);
  if (!fd) return Fail(Wrap(fd.error(), "das verzeichnis konnte nicht geöffnet werden: %w"));
  auto synced = fs.Sync(*fd, path);
  (void)fs.Close(*fd, path);  // a failure to close a directory opened for reading changes nothing
  if (!synced)
    return Fail(Wrap(synced.error(), "das verzeichnis konnte nicht dauerhaft gesichert werden: %w"));
  return {};
}

Status ensureDirectory(const std::string& path) {
  // A directory made here is flushed into its parent, so that a crash cannot lose it (and with it a chunk
  // or manifest written into it) on file systems that do not order these writes themselves.
  if (auto st = MakeDirectoryAll(path, 0700, [](const std::string& parent) { return syncDirectory(parent); });
      !st) {
    return Fail(Wrap(st.error(), "das verzeichnis {} konnte nicht angelegt werden: %w", Quote(path)));
  }
  return {};
}

Status ensureDirectoryUnflushed(const std::string& path,
                                const std::function<void(const std::string& parent)>& owed) {
  auto note = [&](const std::string& parent) -> Status {
    owed(parent);
    return {};
  };
  if (auto st = MakeDirectoryAll(path, 0700, note); !st) {
    return Fail(Wrap(st.error(), "das verzeichnis {} konnte nicht angelegt werden: %w", Quote(path)));
  }
  return {};
}

Result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace holdrim::repository
