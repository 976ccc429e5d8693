#include "agent/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "agent/internal/discovery.h"
#include "agent/internal/shellpattern.h"
#include "agent/shellpattern.h"
#include "common/path.h"
#include "common/utf8.h"
#include "repository/manifest.h"

namespace holdrim::agent {

const Error ErrSourceNotFound = Error("das zu sichernde verzeichnis existiert nicht");
const Error ErrEmptySource = Error("die quelle ist leer");

namespace {

constexpr std::string_view kPermissionDenied =
    "Der Zugriff wurde verweigert. Das Konto des Agents besitzt keine Leseberechtigung.";

// ---- paths -------------------------------------------------------------------------------------------

// A time outside the years 0001 to 9999, which the repository cannot write, becomes the nearest end of
// that range.
TimePoint modificationTime(const struct stat& st) {
  return TimePoint::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

std::string modeText(mode_t mode) {
  return fmt::format("{:04o}", static_cast<unsigned>(mode & 0777));
}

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

// The entry of the object at `path` (whose status without following links is `st`, recorded under
// `relative`), or, for an object that cannot be taken, its problem; true when `entry` was filled.
bool makeEntry(FileSystem& fs, DiscoveryResult& result, const std::string& path, std::string_view relative,
               const struct stat& st, const DiscoveryOptions& options, DiscoveredEntry& entry) {
  const auto fill = [&](std::string_view type) {
    entry.AbsolutePath = path;
    entry.RelativePath.assign(relative);
    entry.EntryType.assign(type);
    entry.SizeBytes = 0;
    entry.ModifiedAt = modificationTime(st);
    entry.Mode = modeText(st.st_mode);
    entry.LinkTarget.clear();
    entry.Device = static_cast<uint64_t>(st.st_dev);
    entry.Inode = static_cast<uint64_t>(st.st_ino);
  };
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
      if (!options.IncludeDirectories) return false;
      fill(EntryTypeDirectory);
      return true;
    case S_IFLNK: {
      auto target = fs.ReadLink(path);
      if (!target) {
        recordProblem(result, path, target.error());
        return false;
      }
      fill(EntryTypeSymlink);
      entry.LinkTarget = std::move(*target);
      return true;
    }
    case S_IFREG:
      if (options.MaximumFileSize > 0 && st.st_size > options.MaximumFileSize) {
        DiscoveryProblem problem;
        problem.Path = path;
        problem.Reason =
            fmt::format("Die Datei ist mit {} Byte größer als die zulässige Höchstgröße von {} Byte.",
                        static_cast<int64_t>(st.st_size), options.MaximumFileSize);
        result.Problems.push_back(std::move(problem));
        return false;
      }
      fill(EntryTypeFile);
      entry.SizeBytes = st.st_size;
      return true;
    default: {
      DiscoveryProblem problem;
      problem.Path = path;
      problem.Reason = fmt::format(
          "Der Objekttyp {} hat keinen sicherbaren Inhalt und wird übergangen. Das ist kein Fehler.",
          describeObjectType(st.st_mode));
      problem.IsUnsupportedType = true;
      result.Problems.push_back(std::move(problem));
      return false;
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

bool isLeftOut(const struct stat& st, const DiscoveryOptions& options) {
  const ObjectIdentity identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return std::find(options.LeaveOut.begin(), options.LeaveOut.end(), identity) != options.LeaveOut.end();
}

// ---- the walk ----------------------------------------------------------------------------------------

std::string joinRelative(std::string_view base, std::string_view name) {
  std::string out;
  out.reserve(base.size() + 1 + name.size());
  out.append(base);
  if (!base.empty()) out.push_back('/');
  out.append(name);
  return out;
}

// Whether the key of what lies below the directory `dir` ("dir/") comes before the sibling name `name`
// in byte order.
bool subtreeBefore(std::string_view dir, std::string_view name) {
  const size_t common = std::min(dir.size(), name.size());
  const int c = dir.substr(0, common).compare(name.substr(0, common));
  if (c != 0) return c < 0;
  if (dir.size() >= name.size()) return false;  // `name` is a prefix of "dir/" or equal to `dir`
  return static_cast<unsigned char>('/') < static_cast<unsigned char>(name[dir.size()]);
}

// The element whose legacy form `text` is, when `text` is one: every backslash doubled or followed by "x"
// and two lower-case hex digits, and the result not UTF-8.
std::optional<std::string> legacyElementOf(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes.push_back(text[i]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      bytes.push_back('\\');
      ++i;
    } else if (i + 3 < text.size() && text[i + 1] == 'x' && hex(text[i + 2]) >= 0 && hex(text[i + 3]) >= 0) {
      bytes.push_back(static_cast<char>(hex(text[i + 2]) * 16 + hex(text[i + 3])));
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  if (IsValidUTF8(bytes) || repository::LegacyNameForm(bytes) != text) return std::nullopt;
  return bytes;
}

// One root of a walk over several: its name in the backup, its absolute path and its status.
struct walkRoot {
  std::string name;
  std::string absolute;
  struct stat followed {};  // following links
};

// One directory level of the walk: the sorted listing, how far it is given, and the directories among its
// names whose contents come once the names before their key are given.
struct walkLevel {
  std::string directory;  // absolute path
  std::string relative;   // relative to the walked root, for the patterns ("" for the root)
  std::string recorded;   // as recorded in the backup (with the root's name when there are several)
  bool recordedUTF8 = true;
  std::vector<DirectoryEntry> names;
  size_t next = 0;
  // Names to enter, by position; the last has the smallest key (a directory taken later sorts before
  // "name/" of every one taken earlier and still waiting).
  std::vector<size_t> pending;
  bool roots = false;  // the names are those of several roots (walkRoot by position)
};

}  // namespace

class DiscoveryWalk::Impl {
 public:
  Impl(FileSystem& fs, DiscoveryOptions options) : fs_(fs), options_(std::move(options)) {}

  // A root that is not a directory: its one entry.
  void startWithFile(const std::string& absolute, const struct stat& followed) {
    if (isLeftOut(followed, options_)) {
      summary_.LeftOut.push_back(absolute);
      return;
    }
    DiscoveredEntry entry;
    if (makeEntry(fs_, summary_, absolute, LastElement(absolute), followed, options_, entry)) {
      single_ = std::move(entry);
    }
  }

  // A root that is a directory: its contents; the root itself is not recorded. A root that is a symbolic
  // link to a directory (its status without following) is not entered.
  void startWithDirectory(const std::string& absolute) {
    auto st = fs_.Lstat(absolute);
    if (!st) {
      // The root vanished between the two queries; it becomes the only problem.
      recordProblem(summary_, absolute, st.error());
      return;
    }
    if (isLeftOut(*st, options_)) {
      summary_.LeftOut.push_back(absolute);
      return;
    }
    if (!S_ISDIR(st->st_mode)) return;
    walkLevel level;
    level.directory = absolute;
    enter(std::move(level));
  }

  // Several roots, each under its name; a directory root is itself recorded under that name.
  void startWithRoots(std::vector<walkRoot> roots) {
    std::sort(roots.begin(), roots.end(),
              [](const walkRoot& a, const walkRoot& b) { return a.name < b.name; });
    walkLevel level;
    level.roots = true;
    for (const auto& r : roots) level.names.push_back(DirectoryEntry{r.name, S_ISDIR(r.followed.st_mode)});
    roots_ = std::move(roots);
    levels_.push_back(std::move(level));
  }

  bool next(DiscoveredEntry& entry) {
    if (single_) {
      entry = std::move(*single_);
      single_.reset();
      summary_.TotalBytes += entry.SizeBytes;
      return true;
    }
    while (!levels_.empty()) {
      walkLevel& level = levels_.back();
      const bool more = level.next < level.names.size();
      if (!level.pending.empty() &&
          (!more || subtreeBefore(level.names[level.pending.back()].Name, level.names[level.next].Name))) {
        const size_t i = level.pending.back();
        level.pending.pop_back();
        expand(level, i);  // may add a level; `level` is not used afterwards
        continue;
      }
      if (!more) {
        levels_.pop_back();
        continue;
      }
      const size_t i = level.next++;
      if (level.roots ? visitRoot(level, i, entry) : visit(level, i, entry)) {
        if (entry.EntryType == EntryTypeFile) summary_.TotalBytes += entry.SizeBytes;
        return true;
      }
    }
    return false;
  }

  DiscoveryResult summary_;

 private:
  // The name at position i of a directory level: its object's entry, when it is one, and whether its
  // contents come later.
  bool visit(walkLevel& level, size_t i, DiscoveredEntry& entry) {
    const std::string& name = level.names[i].Name;
    const std::string path = JoinPath(level.directory, name);
    // The status is taken once per object: on a large tree these calls are most of the walk's time.
    auto st = fs_.Lstat(path);
    if (!st) {
      recordProblem(summary_, path, st.error());  // for example the object vanished
      return false;
    }
    if (isLeftOut(*st, options_)) {
      summary_.LeftOut.push_back(path);
      return false;
    }
    const bool directory = S_ISDIR(st->st_mode);
    if (isExcluded(joinRelative(level.relative, name), directory, options_)) {
      ++summary_.SkippedByPattern;
      return false;
    }
    const std::string recorded = joinRelative(level.recorded, name);
    const bool made = makeEntry(fs_, summary_, path, recorded, *st, options_, entry);
    if (made && collides(level, i)) {
      leaveOutCollision(entry);
      return false;
    }
    if (directory) level.pending.push_back(i);
    return made;
  }

  // The root at position i of a walk over several roots.
  bool visitRoot(walkLevel& level, size_t i, DiscoveredEntry& entry) {
    const walkRoot& root = roots_[i];
    if (!S_ISDIR(root.followed.st_mode)) {
      if (isLeftOut(root.followed, options_)) {
        summary_.LeftOut.push_back(root.absolute);
        return false;
      }
      const bool made = makeEntry(fs_, summary_, root.absolute, root.name, root.followed, options_, entry);
      if (made && collides(level, i)) {
        leaveOutCollision(entry);
        return false;
      }
      return made;
    }
    auto st = fs_.Lstat(root.absolute);
    if (!st) {
      recordProblem(summary_, root.absolute, st.error());
      return false;
    }
    if (isLeftOut(*st, options_)) {
      summary_.LeftOut.push_back(root.absolute);
      return false;
    }
    if (!S_ISDIR(st->st_mode)) return false;  // a link to a directory: nothing
    // The root itself, so that its mode and time come back with it.
    DiscoveryOptions withDirectories = options_;
    withDirectories.IncludeDirectories = true;
    (void)makeEntry(fs_, summary_, root.absolute, root.name, *st, withDirectories, entry);
    if (collides(level, i)) {
      leaveOutCollision(entry);
      return false;
    }
    level.pending.push_back(i);
    return true;
  }

  // Lists the directory at position i of the level and makes it the level being read.
  void expand(const walkLevel& level, size_t i) {
    const std::string& name = level.names[i].Name;
    walkLevel child;
    if (level.roots) {
      child.directory = roots_[i].absolute;
    } else {
      child.directory = JoinPath(level.directory, name);
      child.relative = joinRelative(level.relative, name);
    }
    child.recorded = joinRelative(level.recorded, name);
    child.recordedUTF8 = level.recordedUTF8 && IsValidUTF8(name);
    enter(std::move(child));
  }

  void enter(walkLevel level) {
    auto names = fs_.ReadDirectory(level.directory);  // in byte order
    if (!names) {
      // A directory that cannot be listed keeps its own entry; its contents are missing.
      recordProblem(summary_, level.directory, names.error());
      return;
    }
    level.names = std::move(*names);
    levels_.push_back(std::move(level));
  }

  // Whether the name at position i loses its place to a sibling whose name is spelled like its legacy form
  // (or whose legacy form it is spelled like), as LeaveOutNameCollisions says.
  bool collides(const walkLevel& level, size_t i) {
    if (!options_.LeaveOutNameCollisions) return false;
    const std::string& name = level.names[i].Name;
    const bool nameUTF8 = IsValidUTF8(name);
    if (nameUTF8 && level.recordedUTF8) return false;  // its path is UTF-8: it always stays
    std::string partner;
    if (!nameUTF8) {
      partner = repository::LegacyNameForm(name);
    } else if (auto element = legacyElementOf(name)) {
      partner = std::move(*element);
    } else {
      return false;
    }
    // Below a directory whose name is UTF-8, a sibling of the legacy form always keeps its path; below one
    // that is not, both paths are not UTF-8 and the earlier stays.
    if (!level.recordedUTF8 && !(partner < name)) return false;
    const auto it =
        std::lower_bound(level.names.begin(), level.names.end(), partner,
                         [](const DirectoryEntry& e, const std::string& n) { return e.Name < n; });
    if (it == level.names.end() || it->Name != partner) return false;
    return taken(level, static_cast<size_t>(it - level.names.begin()));
  }

  // Whether the name at position j of the level is (or was) taken by the walk, a directory counting as
  // taken whether it is recorded or not.
  bool taken(const walkLevel& level, size_t j) {
    const auto takenStatus = [&](const struct stat& st, std::string_view relative, bool patterns) {
      if (isLeftOut(st, options_)) return false;
      if (patterns && isExcluded(relative, S_ISDIR(st.st_mode), options_)) return false;
      switch (st.st_mode & S_IFMT) {
        case S_IFDIR:
        case S_IFLNK:
          return true;
        case S_IFREG:
          return !(options_.MaximumFileSize > 0 && st.st_size > options_.MaximumFileSize);
        default:
          return false;
      }
    };
    if (level.roots) {
      const walkRoot& root = roots_[j];
      if (!S_ISDIR(root.followed.st_mode)) return takenStatus(root.followed, {}, false);
      auto st = fs_.Lstat(root.absolute);
      return st && S_ISDIR(st->st_mode) && takenStatus(*st, {}, false);
    }
    const std::string& name = level.names[j].Name;
    auto st = fs_.Lstat(JoinPath(level.directory, name));
    return st && takenStatus(*st, joinRelative(level.relative, name), true);
  }

  void leaveOutCollision(const DiscoveredEntry& entry) {
    DiscoveryProblem problem;
    problem.Path = entry.AbsolutePath;
    problem.Reason = fmt::format(
        "Der Name ist kein gültiges UTF-8, und seine Ersatzschreibweise {} für ältere Leser ist schon der "
        "Pfad eines anderen Objekts dieser Sicherung. {}",
        Quote(repository::LegacyNameForm(entry.RelativePath)),
        entry.EntryType == EntryTypeDirectory ? "Das Verzeichnis wird mit seinem Inhalt nicht gesichert."
                                              : "Das Objekt wird nicht gesichert.");
    summary_.Problems.push_back(std::move(problem));
  }

  FileSystem& fs_;
  const DiscoveryOptions options_;
  std::optional<DiscoveredEntry> single_;
  std::vector<walkRoot> roots_;
  std::vector<walkLevel> levels_;
};

namespace {}  // namespace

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
  return static_cast<int>(std::count_if(
      Entries.begin(), Entries.end(), [](const DiscoveredEntry& e) { return e.EntryType == EntryTypeFile; }));
}

int DiscoveryResult::DataLossProblemCount() const {
  return static_cast<int>(std::count_if(Problems.begin(), Problems.end(),
                                        [](const DiscoveryProblem& p) { return p.IsDataLoss(); }));
}

int DiscoveryResult::PermissionProblemCount() const {
  return static_cast<int>(std::count_if(Problems.begin(), Problems.end(),
                                        [](const DiscoveryProblem& p) { return p.IsPermissionDenied; }));
}

DiscoveryWalk::DiscoveryWalk(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DiscoveryWalk::~DiscoveryWalk() = default;

bool DiscoveryWalk::Next(DiscoveredEntry& entry) {
  return impl_->next(entry);
}
const DiscoveryResult& DiscoveryWalk::Summary() const {
  return impl_->summary_;
}
DiscoveryResult& DiscoveryWalk::Summary() {
  return impl_->summary_;
}

namespace {

// The root made absolute and its status following links, with the errors of Discover.
Result<std::pair<std::string, struct stat>> resolveRoot(std::string_view root, FileSystem& fs) {
  if (root.empty()) return Fail(ErrEmptySource);
  auto absolute = AbsolutePath(root);
  if (!absolute) {
    return Fail(Wrap(absolute.error(), "der pfad {} konnte nicht aufgelöst werden: %w", Quote(root)));
  }
  auto followed = fs.Stat(*absolute);
  if (!followed) {
    if (IsNotExistError(followed.error())) return Fail(Wrap(ErrSourceNotFound, "%w: {}", *absolute));
    return Fail(Wrap(followed.error(), "auf {} kann nicht zugegriffen werden: %w", Quote(*absolute)));
  }
  return std::make_pair(std::move(*absolute), *followed);
}

DiscoveryResult collect(DiscoveryWalk& walk) {
  std::vector<DiscoveredEntry> entries;
  entries.reserve(64);
  DiscoveredEntry entry;
  while (walk.Next(entry)) entries.push_back(std::move(entry));
  DiscoveryResult result = std::move(walk.Summary());
  result.Entries = std::move(entries);
  return result;
}

}  // namespace

Result<std::unique_ptr<DiscoveryWalk>> NewDiscoveryWalk(std::string_view root, DiscoveryOptions options,
                                                        FileSystem& fs) {
  auto resolved = resolveRoot(root, fs);
  if (!resolved) return Fail(resolved.error());
  auto impl = std::make_unique<DiscoveryWalk::Impl>(fs, std::move(options));
  const auto& [absolute, followed] = *resolved;
  if (S_ISDIR(followed.st_mode)) {
    impl->startWithDirectory(absolute);
  } else {
    impl->startWithFile(absolute, followed);
  }
  return std::make_unique<DiscoveryWalk>(std::move(impl));
}

Result<std::unique_ptr<DiscoveryWalk>> NewDiscoveryWalkOfRoots(const std::vector<std::string>& roots,
                                                               DiscoveryOptions options, FileSystem& fs) {
  if (roots.size() == 1) return NewDiscoveryWalk(roots.front(), std::move(options), fs);
  std::map<std::string, std::string> named;  // last element -> root as given
  for (const auto& root : roots) {
    if (root.empty()) return Fail(ErrEmptySource);
    auto absolute = AbsolutePath(root);
    if (!absolute) {
      return Fail(Wrap(absolute.error(), "der pfad {} konnte nicht aufgelöst werden: %w", Quote(root)));
    }
    const std::string name = LastElement(*absolute);
    if (*absolute == "/" || name.empty()) {
      return Fail("das wurzelverzeichnis kann nur als einzige quelle gesichert werden");
    }
    auto [it, fresh] = named.try_emplace(name, root);
    if (!fresh) {
      return Fail(fmt::format("die quellen {} und {} tragen denselben namen {}", Quote(it->second),
                              Quote(root), Quote(name)));
    }
  }
  std::vector<walkRoot> resolvedRoots;
  for (const auto& root : roots) {
    auto resolved = resolveRoot(root, fs);
    if (!resolved) return Fail(resolved.error());
    resolvedRoots.push_back(walkRoot{LastElement(resolved->first), resolved->first, resolved->second});
  }
  auto impl = std::make_unique<DiscoveryWalk::Impl>(fs, std::move(options));
  impl->startWithRoots(std::move(resolvedRoots));
  return std::make_unique<DiscoveryWalk>(std::move(impl));
}

Result<DiscoveryResult> Discover(std::string_view root, DiscoveryOptions options, FileSystem& fs) {
  auto walk = NewDiscoveryWalk(root, std::move(options), fs);
  if (!walk) return Fail(walk.error());
  return collect(**walk);
}

Result<DiscoveryResult> DiscoverRoots(const std::vector<std::string>& roots, DiscoveryOptions options,
                                      FileSystem& fs) {
  auto walk = NewDiscoveryWalkOfRoots(roots, std::move(options), fs);
  if (!walk) return Fail(walk.error());
  return collect(**walk);
}

}  // namespace holdrim::agent
