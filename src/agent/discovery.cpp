#include "agent/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <memory>

#include <fmt/format.h>

namespace holdrim::agent {

const Error ErrSourceNotFound = Error("das zu sichernde verzeichnis existiert nicht");

namespace {

constexpr std::string_view kPermissionDenied =
    "Der Zugriff wurde verweigert. Das Konto des Agents besitzt keine Leseberechtigung.";

// ---- paths -------------------------------------------------------------------------------------------

// Lexical clean of a slash-separated path: no empty or "." elements, ".." resolved where possible.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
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
  if (out.empty()) out = ".";
  return out;
}

Result<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return Fail(ErrnoError("getwd", errno));
  std::string joined(buf);
  joined += '/';
  joined += path;
  return cleanPath(joined);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string parentDirectory(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The path of `path` relative to `base`; both are clean absolute paths and `path` lies at or below `base`.
Result<std::string> relativePath(std::string_view base, std::string_view path) {
  if (path == base) return std::string(".");
  std::string prefix(base);
  if (prefix.back() != '/') prefix += '/';
  if (path.substr(0, prefix.size()) != prefix) {
    return Fail(fmt::format("Rel: can't make {} relative to {}", path, base));
  }
  return std::string(path.substr(prefix.size()));
}

TimePoint modificationTime(const struct stat& st) {
  return TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

std::string modeText(mode_t mode) { return fmt::format("{:04o}", static_cast<unsigned>(mode & 0777)); }

// ---- problems and entries ----------------------------------------------------------------------------

void recordProblem(DiscoveryResult& result, std::string_view path, const Error& err) {
  DiscoveryProblem problem;
  problem.Path = std::string(path);
  if (IsPermissionError(err)) {
    problem.Reason = std::string(kPermissionDenied);
    problem.IsPermissionDenied = true;
  } else {
    problem.Reason = err.Text();
  }
  result.Problems.push_back(std::move(problem));
}

void appendEntry(DiscoveryResult& result, const std::string& path, const std::string& base,
                 const struct stat& st, const DiscoveryOptions& options) {
  auto rel = relativePath(base, path);
  std::string relative = rel ? *rel : lastElement(path);

  DiscoveredEntry entry;
  entry.AbsolutePath = path;
  entry.RelativePath = std::move(relative);
  entry.ModifiedAt = modificationTime(st);
  entry.Mode = modeText(st.st_mode);

  switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
      if (!options.IncludeDirectories) return;
      entry.EntryType = std::string(EntryTypeDirectory);
      result.Entries.push_back(std::move(entry));
      return;
    case S_IFLNK: {
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 1, '\0');
      for (;;) {
        const ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n < 0) {
          recordProblem(result, path, PathError("readlink", path, errno));
          return;
        }
        if (static_cast<size_t>(n) < target.size()) {
          target.resize(static_cast<size_t>(n));
          break;
        }
        target.resize(target.size() * 2 + 64);  // the link changed or reports no size: read again
      }
      entry.EntryType = std::string(EntryTypeSymlink);
      entry.LinkTarget = std::move(target);
      result.Entries.push_back(std::move(entry));
      return;
    }
    case S_IFREG:
      if (options.MaximumFileSize > 0 && st.st_size > options.MaximumFileSize) {
        DiscoveryProblem problem;
        problem.Path = path;
        problem.Reason =
            fmt::format("Die Datei ist mit {} Byte größer als die zulässige Höchstgröße von {} Byte.",
                        static_cast<int64_t>(st.st_size), options.MaximumFileSize);
        result.Problems.push_back(std::move(problem));
        return;
      }
      entry.EntryType = std::string(EntryTypeFile);
      entry.SizeBytes = st.st_size;
      result.TotalBytes += st.st_size;
      result.Entries.push_back(std::move(entry));
      return;
    default: {
      DiscoveryProblem problem;
      problem.Path = path;
      problem.Reason = fmt::format(
          "Der Objekttyp {} hat keinen sicherbaren Inhalt und wird übergangen. Das ist kein Fehler.",
          describeObjectType(st.st_mode));
      problem.IsUnsupportedType = true;
      result.Problems.push_back(std::move(problem));
      return;
    }
  }
}

bool isExcluded(std::string_view relative, bool isDirectory, const DiscoveryOptions& options) {
  for (const auto& pattern : options.ExcludePatterns) {
    if (matchesPattern(relative, pattern)) return true;
  }
  if (options.IncludePatterns.empty() || isDirectory) return false;
  for (const auto& pattern : options.IncludePatterns) {
    if (matchesPattern(relative, pattern)) return false;
  }
  return true;
}

// ---- the walk ----------------------------------------------------------------------------------------

// Names of a directory in byte order, or the error of listing it.
Result<std::vector<std::string>> readDirectoryNames(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return Fail(PathError("open", path, errno));
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, closedir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* ent = readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) return Fail(PathError("readdirent", path, errno));
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class Walker {
 public:
  Walker(const std::string& root, const DiscoveryOptions& options, DiscoveryResult& result)
      : root_(root), options_(options), result_(result) {}

  // Visits `path` (whose status without following links is `st`), then its contents when it is a
  // directory the visit lets us enter.
  void walk(const std::string& path, const struct stat& st) {
    if (!visit(path, &st, nullptr)) return;
    if (!S_ISDIR(st.st_mode)) return;
    auto names = readDirectoryNames(path);
    if (!names) {
      visit(path, &st, &names.error());
      return;
    }
    for (const auto& name : *names) {
      const std::string child = joinPath(path, name);
      struct stat cst;
      if (lstat(child.c_str(), &cst) != 0) {
        const Error err = PathError("lstat", child, errno);
        visit(child, nullptr, &err);
        continue;
      }
      walk(child, cst);
    }
  }

 private:
  // Returns whether a directory may be entered.
  bool visit(const std::string& path, const struct stat* st, const Error* err) {
    if (err != nullptr) {
      recordProblem(result_, path, *err);
      return false;
    }
    if (path == root_) return true;
    auto relative = relativePath(root_, path);
    if (!relative) {
      recordProblem(result_, path, relative.error());
      return true;
    }
    const bool isDirectory = st != nullptr && S_ISDIR(st->st_mode);
    if (isExcluded(*relative, isDirectory, options_)) {
      ++result_.SkippedByPattern;
      return false;
    }
    struct stat now;
    if (lstat(path.c_str(), &now) != 0) {
      recordProblem(result_, path, PathError("lstat", path, errno));
      return true;
    }
    appendEntry(result_, path, root_, now, options_);
    return true;
  }

  const std::string& root_;
  const DiscoveryOptions& options_;
  DiscoveryResult& result_;
};

// ---- shell patterns ----------------------------------------------------------------------------------

const Error ErrBadPattern = Error("syntax error in pattern");

// Decodes one UTF-8 character; invalid input gives U+FFFD with length 1.
std::pair<char32_t, size_t> decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (s[1] & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    const char32_t r = ((b0 & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    if (r >= 0x800 && !(r >= 0xD800 && r <= 0xDFFF)) return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const char32_t r = ((b0 & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {0xFFFD, 1};
}

// Splits off the next chunk: leading stars, then everything up to the next star outside a class.
void scanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  while (!pattern.empty() && pattern.front() == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inRange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inRange = true;
    } else if (c == ']') {
      inRange = false;
    } else if (c == '*' && !inRange) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// One character of a class, with its escape.
Result<char32_t> classChar(std::string_view& chunk) {
  if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']') return Fail(ErrBadPattern);
  if (chunk.front() == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return Fail(ErrBadPattern);
  }
  auto [r, n] = decodeRune(chunk);
  const bool invalid = r == 0xFFFD && n == 1;
  chunk.remove_prefix(n);
  if (invalid || chunk.empty()) return Fail(ErrBadPattern);
  return r;
}

// Matches `chunk` against the start of `s`. On a match returns true and leaves the rest in `s`. The
// whole chunk is checked for syntax even after the match has failed.
Result<bool> matchChunk(std::string_view chunk, std::string_view& s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk.front()) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          auto [rr, n] = decodeRune(s);
          r = rr;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk.front() == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int ranges = 0;
        for (;;) {
          if (!chunk.empty() && chunk.front() == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = classChar(chunk);
          if (!lo) return Fail(lo.error());
          char32_t hi = *lo;
          if (chunk.front() == '-') {
            chunk.remove_prefix(1);
            auto h = classChar(chunk);
            if (!h) return Fail(h.error());
            hi = *h;
          }
          if (*lo <= r && r <= hi) match = true;
          ++ranges;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s.front() == '/') failed = true;
          s.remove_prefix(decodeRune(s).second);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return Fail(ErrBadPattern);
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk.front() != s.front()) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  return !failed;
}

}  // namespace

Result<bool> MatchShellPattern(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    scanChunk(pattern, star, chunk);
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;

    std::string_view rest = name;
    auto ok = matchChunk(chunk, rest);
    if (ok && *ok && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (!ok) return Fail(ok.error());
    bool advanced = false;
    if (star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        std::string_view t = name.substr(i + 1);
        auto m = matchChunk(chunk, t);
        if (m && *m) {
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          advanced = true;
          break;
        }
        if (!m) return Fail(m.error());
      }
    }
    if (advanced) continue;
    // No match; the rest of the pattern must still be well-formed.
    while (!pattern.empty()) {
      scanChunk(pattern, star, chunk);
      std::string_view empty;
      if (auto m = matchChunk(chunk, empty); !m) return Fail(m.error());
    }
    return false;
  }
  return name.empty();
}

bool matchesPattern(std::string_view relative, std::string_view pattern) {
  if (auto m = MatchShellPattern(pattern, relative); m && *m) return true;
  const size_t slash = relative.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  if (auto m = MatchShellPattern(pattern, last); m && *m) return true;
  if (pattern.find_first_of("*?[") != std::string_view::npos) return false;
  if (relative == pattern) return true;
  return relative.size() > pattern.size() && relative.substr(0, pattern.size()) == pattern &&
         relative[pattern.size()] == '/';
}

std::string describeObjectType(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFSOCK:
      return "Socket";
    case S_IFIFO:
      return "benannte Pipe (FIFO)";
    case S_IFCHR:
      return "Zeichengerät";
    case S_IFBLK:
      return "Blockgerät";
    case S_IFREG:
      return "----------";
    case S_IFDIR:
      return "d---------";
    case S_IFLNK:
      return "L---------";
    default:
      return "unbekannter Objekttyp";
  }
}

int DiscoveryResult::FileCount() const {
  return static_cast<int>(std::count_if(Entries.begin(), Entries.end(),
                                        [](const DiscoveredEntry& e) { return e.EntryType == EntryTypeFile; }));
}

int DiscoveryResult::DataLossProblemCount() const {
  return static_cast<int>(
      std::count_if(Problems.begin(), Problems.end(), [](const DiscoveryProblem& p) { return p.IsDataLoss(); }));
}

int DiscoveryResult::PermissionProblemCount() const {
  return static_cast<int>(std::count_if(Problems.begin(), Problems.end(),
                                        [](const DiscoveryProblem& p) { return p.IsPermissionDenied; }));
}

Result<DiscoveryResult> Discover(std::string_view root, DiscoveryOptions options) {
  auto absolute = absolutePath(root);
  if (!absolute) {
    return Fail(Wrap(absolute.error(), "der pfad {} konnte nicht aufgelöst werden: %w", Quote(root)));
  }
  const std::string& abs = *absolute;

  struct stat st;
  if (stat(abs.c_str(), &st) != 0) {
    const int e = errno;
    const Error err = PathError("stat", abs, e);
    if (e == ENOENT) return Fail(Wrap(ErrSourceNotFound, "%w: {}", abs));
    return Fail(Wrap(err, "auf {} kann nicht zugegriffen werden: %w", Quote(abs)));
  }

  DiscoveryResult result;
  result.Entries.reserve(64);

  if (!S_ISDIR(st.st_mode)) {
    appendEntry(result, abs, parentDirectory(abs), st, options);
    return result;
  }

  struct stat rootStatus;
  if (lstat(abs.c_str(), &rootStatus) != 0) {
    // The root vanished between the two queries; it becomes the only problem.
    recordProblem(result, abs, PathError("lstat", abs, errno));
  } else {
    Walker(abs, options, result).walk(abs, rootStatus);
  }

  std::sort(result.Entries.begin(), result.Entries.end(),
            [](const DiscoveredEntry& a, const DiscoveredEntry& b) { return a.RelativePath < b.RelativePath; });
  return result;
}

}  // namespace holdrim::agent
