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
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const size_t slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MakeDirectoryAll(parent.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int e = errno;
    // Another process may have made it in the meantime.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, e));
  }
  return {};
}

}  // namespace holdrim
