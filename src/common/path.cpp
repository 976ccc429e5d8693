/*
 * Takes slash-separated paths apart and rebuilds them as text, without checking that they exist.
 * AbsolutePath puts the working directory in front of a relative path and leaves the rest to
 * CleanPath; the other helpers cut or join the text as given.
 */
#include "common/path.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace holdrim {

// Lexical clean of a slash-separated path: no empty or "." elements, ".." resolved where possible.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  // Used as a stack of views into path: a name is pushed and ".." pops it. For "a/../../b", "a" is
  // pushed and popped, the second ".." finds nothing to pop and is kept, giving "../b".
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Reached when a relative path cancels out, as "a/.." does.
  if (out.empty()) out = ".";
  return out;
}

Result<std::string> AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return Fail(ErrnoError("getwd", errno));
  std::string joined(buf);
  joined += '/';
  joined += path;
  return CleanPath(joined);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty dir also gets the slash: "" and "x" give "/x".
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string ParentDirectory(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  // Trailing slashes are not skipped here, so "/a/b/" gives "/a/b".
  return std::string(path.substr(0, slash));
}

std::string LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above keeps a lone "/", for which the result is the empty string.
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The path of `path` relative to `base`; both are clean absolute paths and `path` lies at or below `base`.
Result<std::string> RelativePath(std::string_view base, std::string_view path) {
  if (path == base) return std::string(".");
  std::string prefix(base);
  // The closing slash makes the match end at an element border, so "/ab" does not pass as lying
  // below "/a". The root already ends with one.
  if (prefix.back() != '/') prefix += '/';
  if (path.substr(0, prefix.size()) != prefix) {
    return Fail(fmt::format("Rel: can't make {} relative to {}", path, base));
  }
  return std::string(path.substr(prefix.size()));
}

}  // namespace holdrim
