#include "common/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace holdrim {

Status SyncDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(PathError("sync", path, err));
  }
  ::close(fd);  // closing a directory opened for reading loses nothing
  return {};
}

Status MakeDirectoryAll(const std::string& path, mode_t mode,
                        const std::function<Status(const std::string& parent)>& syncParent) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Trailing slashes name the same directory; the parent is made first.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  std::string parent = ".";
  if (slash != std::string::npos) parent = slash == 0 ? "/" : trimmed.substr(0, slash);
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MakeDirectoryAll(parent, mode, syncParent); !s) return s;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    const int e = errno;
    // Another process may have made it in the meantime (and flushes its parent itself).
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", trimmed, e));
  }
  return syncParent ? syncParent(parent) : SyncDirectory(parent);
}

}  // namespace holdrim
