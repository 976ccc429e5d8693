#include "common/path.h"

#include <sys/stat.h>

#include <cerrno>

namespace holdrim {

Status MakeDirectoryAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Trailing slashes name the same directory; the parent is made first.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MakeDirectoryAll(trimmed.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    const int e = errno;
    // Another process may have made it in the meantime.
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", trimmed, e));
  }
  return {};
}

}  // namespace holdrim
