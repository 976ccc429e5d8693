#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/path.h"
#include "common/text.h"
#include "platform/crypto/hash.h"
#include "repository/internal/atomic_file.h"

namespace holdrim::repository {
namespace {

uint32_t RandomNumber() {
  uint32_t n = 0;
  if (!crypto::RandomBytes(std::as_writable_bytes(std::span<uint32_t>(&n, 1)))) {
    n = static_cast<uint32_t>(getpid()) * 2654435761u ^ static_cast<uint32_t>(Now().time_since_epoch().count());
  }
  return n;
}

// Creates a new file ".tmp-<random decimal>" exclusively in the directory with mode 0600.
Result<std::pair<int, std::string>> CreateTemp(const std::string& dir) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = fmt::format("{}/.tmp-{}", dir, RandomNumber());
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, std::move(name)};
    if (errno != EEXIST) return Fail(PathError("createtemp", dir + "/.tmp-*", errno));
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
  const std::string dir = directoryOf(path);
  auto temp = CreateTemp(dir);
  if (!temp) return Fail(Wrap(temp.error(), "die temporäre datei konnte nicht angelegt werden: %w"));
  int fd = temp->first;
  const std::string tempName = temp->second;
  auto discard = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tempName.c_str());
    return Fail(std::move(err));
  };

  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(Wrap(PathError("write", tempName, errno), "die daten konnten nicht geschrieben werden: %w"));
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) {
    return discard(Wrap(PathError("chmod", tempName, errno), "die dateirechte konnten nicht gesetzt werden: %w"));
  }
  if (::fsync(fd) != 0) {
    return discard(
        Wrap(PathError("sync", tempName, errno), "die daten konnten nicht dauerhaft gesichert werden: %w"));
  }
  const int closeResult = ::close(fd);
  fd = -1;
  if (closeResult != 0) {
    return discard(
        Wrap(PathError("close", tempName, errno), "die temporäre datei konnte nicht geschlossen werden: %w"));
  }
  if (::rename(tempName.c_str(), path.c_str()) != 0) {
    const int err = errno;
    return discard(Wrap(ErrnoError(fmt::format("rename {} {}", tempName, path), err),
                        "die datei konnte nicht an ihren platz gebracht werden: %w"));
  }
  return syncDirectory(dir);
}

Status syncDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Wrap(PathError("open", path, errno), "das verzeichnis konnte nicht geöffnet werden: %w"));
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Wrap(PathError("sync", path, err), "das verzeichnis konnte nicht dauerhaft gesichert werden: %w"));
  }
  ::close(fd);  // a failure to close a directory opened for reading changes nothing
  return {};
}

Status ensureDirectory(const std::string& path) {
  if (auto st = MakeDirectoryAll(path, 0700); !st) {
    return Fail(Wrap(st.error(), "das verzeichnis {} konnte nicht angelegt werden: %w", Quote(path)));
  }
  return {};
}

Result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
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
