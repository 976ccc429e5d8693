// Walking and making directories below the restore target, one element at a time and never through a link,
// and putting right what a restore that was cut short left there.
#include "backupengine/internal/target_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "common/filesystem.h"
#include "common/path.h"
#include "common/text.h"

namespace holdrim::backupengine {

namespace {

constexpr std::string_view kTemporaryPrefix = ".holdrim-restore-";
constexpr const char* kMark = "user.holdrim.restore";

std::string joined(const std::vector<std::string>& elements, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += (i == 0 ? "" : "/") + elements[i];
  return out;
}

// The start time of a process in clock ticks after boot (field 22 of /proc/<pid>/stat); nullopt when no
// such process exists, -1 when it cannot be told.
std::optional<int64_t> processStartTime(const std::string& pid) {
  auto text = ReadFileAtMost(*RealFileSystem(), "/proc/" + pid + "/stat", 4096);
  if (!text) return IsNotExistError(text.error()) ? std::nullopt : std::optional<int64_t>(-1);
  // The command name in parentheses may hold blanks and parentheses itself; the fields follow the last ")".
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return -1;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  for (int field = 3; field <= 22; ++field) {
    const size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return -1;
    rest = rest.substr(begin);
    const size_t end = std::min(rest.find(' '), rest.size());
    if (field == 22) {
      int64_t value = 0;
      const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, value);
      return ec == std::errc() && ptr == rest.data() + end ? value : -1;
    }
    rest = rest.substr(end);
  }
  return -1;
}

// The numbers of a temporary name, ".holdrim-restore-<pid>-<start>-<n>" (or, as earlier versions named
// them, ".holdrim-restore-<pid>-<n>", start -1); nullopt for any other name.
std::optional<std::pair<int64_t, int64_t>> temporaryOwner(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix)) return std::nullopt;
  name.remove_prefix(kTemporaryPrefix.size());
  std::vector<int64_t> numbers;
  for (;;) {
    const size_t dash = name.find('-');
    const std::string_view part = name.substr(0, dash);
    int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || ptr != part.data() + part.size() || value < 0)
      return std::nullopt;
    numbers.push_back(value);
    if (dash == std::string_view::npos) break;
    name.remove_prefix(dash + 1);
  }
  if (numbers.size() == 3) return std::pair{numbers[0], numbers[1]};
  if (numbers.size() == 2) return std::pair{numbers[0], int64_t{-1}};
  return std::nullopt;
}

}  // namespace

mode_t permissionBits(std::string_view mode, mode_t fallback) {
  if (mode.empty() || mode.size() > 6) return fallback;
  mode_t bits = 0;
  for (char c : mode) {
    if (c < '0' || c > '7') return fallback;
    bits = (bits << 3) | static_cast<mode_t>(c - '0');
  }
  return bits & 0777;
}

TargetTree::TargetTree(int root, std::string path, std::string backupID)
    : root_(root), path_(std::move(path)), backupID_(std::move(backupID)) {
  remember(root_);
  // Without /proc no restore can tell a running one from a gone one: then nothing is removed, and the
  // temporary names carry the start time 0.
  startTime_ = processStartTime("self").value_or(-1);
}

TargetTree::~TargetTree() {
  for (auto& [name, fd] : open_) ::close(fd);
  for (auto& [device, fd] : fileSystems_) ::close(fd);
  ::close(root_);
}

Result<std::unique_ptr<TargetTree>> TargetTree::Open(const std::string& path, const std::string& backupID) {
  if (auto st = MakeDirectoryAll(path, 0777); !st) {
    return Fail(Wrap(st.error(), "das zielverzeichnis {} konnte nicht angelegt werden: %w", Quote(path)));
  }
  // The target itself may be a link (the operator's choice); nothing below it is followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(Wrap(PathError("open", path, errno), "das zielverzeichnis konnte nicht geöffnet werden: %w"));
  }
  return std::unique_ptr<TargetTree>(new TargetTree(fd, path, backupID));
}

void TargetTree::remember(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || fileSystems_.contains(st.st_dev)) return;
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy >= 0) fileSystems_[st.st_dev] = copy;
}

bool TargetTree::processGone(int64_t pid, int64_t start) {
  if (startTime_ < 0) return false;
  // This process writes its start time into every name: one of its number without it, or with another
  // start time, is of an earlier process.
  if (pid == ::getpid()) return start != startTime_;
  auto known = runningSince_.find(pid);
  if (known == runningSince_.end())
    known = runningSince_.emplace(pid, processStartTime(std::to_string(pid))).first;
  const std::optional<int64_t>& running = known->second;
  if (!running) return true;
  // A process number in use counts as gone only when the name tells a start time and it differs.
  return *running >= 0 && start >= 0 && *running != start;
}

void TargetTree::removeLeftovers(int directory) {
  const int copy = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return;
  }
  std::vector<std::pair<std::string, bool>> gone;  // name, is a directory
  while (const struct dirent* d = ::readdir(listing)) {
    const std::string_view name = d->d_name;
    auto owner = temporaryOwner(name);
    if (!owner || !processGone(owner->first, owner->second)) continue;
    bool isDirectory = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDirectory = ::fstatat(directory, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    gone.emplace_back(name, isDirectory);
  }
  ::closedir(listing);
  // A directory of a cut-short run is still empty: it gets its contents only after its rename. One that is
  // not empty is left as it is.
  for (const auto& [name, isDirectory] : gone) {
    if (::unlinkat(directory, name.c_str(), isDirectory ? AT_REMOVEDIR : 0) == 0) ++leftoversRemoved_;
  }
}

void TargetTree::adoptIfMarked(int directory, const std::string& shown) {
  if (made_.contains(shown)) return;
  char value[256];
  const ssize_t n = ::fgetxattr(directory, kMark, value, sizeof(value));
  if (n >= 0 && std::string_view(value, static_cast<size_t>(n)) == backupID_) made_.insert(shown);
}

void TargetTree::Unmark(int directory) {
  (void)::fremovexattr(directory, kMark);
}

Result<int> TargetTree::makeDirectory(int parent, const std::string& name, const std::string& shown) {
  const auto plain = [&]() -> Result<int> {
    if (::mkdirat(parent, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) return -1;
      return Fail(Wrap(PathError("mkdir", shown, errno), "das verzeichnis konnte nicht angelegt werden: %w"));
    }
    made_.insert(shown);
    cleaned_.insert(shown);  // new: nothing left in it
    fresh_.insert(shown);
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      return Fail(Wrap(PathError("open", shown, errno), "das verzeichnis konnte nicht geöffnet werden: %w"));
    }
    return fd;
  };
  struct stat st {};
  if (::fstat(parent, &st) != 0 || withoutMarks_.contains(st.st_dev)) return plain();
  // Made under a temporary name and marked there, so that the directory never stands under its own name
  // without its mark: a kill at any point leaves either a marked directory or an empty temporary one.
  const std::string temporary = TemporaryName();
  if (::mkdirat(parent, temporary.c_str(), 0700) != 0) return plain();
  const int fd = ::openat(parent, temporary.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlinkat(parent, temporary.c_str(), AT_REMOVEDIR);
    return plain();
  }
  if (::fsetxattr(fd, kMark, backupID_.data(), backupID_.size(), 0) != 0) {
    // No extended attributes here (or none for this user): the directories of this file system are
    // made unmarked, directly under their names.
    withoutMarks_.insert(st.st_dev);
    ::close(fd);
    ::unlinkat(parent, temporary.c_str(), AT_REMOVEDIR);
    return plain();
  }
  if (::renameat2(parent, temporary.c_str(), parent, name.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlinkat(parent, temporary.c_str(), AT_REMOVEDIR);
    if (err == EEXIST) return -1;
    if (err == EINVAL || err == ENOSYS) {  // no rename that refuses to replace (NFS)
      withoutMarks_.insert(st.st_dev);
      return plain();
    }
    return Fail(Wrap(PathError("rename", shown, err), "das verzeichnis konnte nicht angelegt werden: %w"));
  }
  made_.insert(shown);
  cleaned_.insert(shown);  // new: nothing left in it
  fresh_.insert(shown);
  return fd;
}

Result<int> TargetTree::openChild(int parent, const std::string& name, const std::string& shown,
                                  bool create) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      adoptIfMarked(fd, shown);
      return fd;
    }
    const int err = errno;
    if (err == ENOENT && create) {
      auto made = makeDirectory(parent, name, shown);
      if (!made) return Fail(made.error());
      if (*made >= 0) return *made;
      continue;  // made meanwhile by someone else
    }
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Fail(Wrap(ErrPathEscapes, "%w: {} ist ein symbolischer verweis", Quote(shown)));
    }
    return Fail(Wrap(PathError("open", shown, err), "das verzeichnis konnte nicht geöffnet werden: %w"));
  }
  return Fail(Wrap(PathError("open", shown, ENOENT), "das verzeichnis konnte nicht geöffnet werden: %w"));
}

Result<int> TargetTree::Parent(const std::vector<std::string>& elements) {
  const size_t depth = elements.empty() ? 0 : elements.size() - 1;
  // Keep the open directories that the new path shares with the last one.
  size_t keep = 0;
  while (keep < open_.size() && keep < depth && open_[keep].first == elements[keep]) ++keep;
  while (open_.size() > keep) {
    ::close(open_.back().second);
    open_.pop_back();
  }
  for (size_t i = keep; i < depth; ++i) {
    auto fd =
        openChild(open_.empty() ? root_ : open_.back().second, elements[i], joined(elements, i + 1), true);
    if (!fd) return Fail(fd.error());
    remember(*fd);
    open_.emplace_back(elements[i], *fd);
  }
  const int directory = open_.empty() || depth == 0 ? root_ : open_.back().second;
  // The restore writes into this directory: first it removes what gone restores left in it.
  const std::string shown = joined(elements, depth);
  if (cleaned_.insert(shown).second) removeLeftovers(directory);
  return directory;
}

Result<bool> TargetTree::Directory(const std::vector<std::string>& elements) {
  auto parent = Parent(elements);
  if (!parent) return Fail(parent.error());
  const std::string& name = elements.back();
  const std::string shown = joined(elements, elements.size());
  // An existing directory is looked at only: even a temporary name made and removed again beside it would
  // change the times of its parent, which may be finished already.
  struct stat st {};
  if (::fstatat(*parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    auto made = makeDirectory(*parent, name, shown);
    if (!made) return Fail(made.error());
    if (*made >= 0) {
      ::close(*made);
      return true;
    }
  }
  if (::fstatat(*parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A directory made earlier on the way to an entry below it, or by a cut-short restore of this backup,
    // counts as made by the restore.
    if (S_ISDIR(st.st_mode)) {
      if (!made_.contains(shown)) {
        const int fd = ::openat(*parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
          adoptIfMarked(fd, shown);
          ::close(fd);
        }
      }
      return made_.contains(shown);
    }
    if (S_ISLNK(st.st_mode)) {
      return Fail(Wrap(ErrPathEscapes, "%w: {} ist ein symbolischer verweis", Quote(shown)));
    }
    return Fail(fmt::format("an der stelle des verzeichnisses {} liegt eine datei", Quote(shown)));
  }
  return Fail(Wrap(PathError("mkdir", shown, errno), "das verzeichnis konnte nicht angelegt werden: %w"));
}

std::string TargetTree::TemporaryName() {
  if (temporaryPrefix_.empty()) {
    temporaryPrefix_ =
        fmt::format("{}{}-{}-", kTemporaryPrefix, ::getpid(), std::max<int64_t>(startTime_, 0));
  }
  return fmt::format("{}{}", temporaryPrefix_, nextTemporary_++);
}

Status TargetTree::SyncFileSystems() {
  for (const auto& [device, fd] : fileSystems_) {
    if (::syncfs(fd) != 0) {
      return Fail(Wrap(PathError("syncfs", path_, errno),
                       "die wiederhergestellten daten konnten nicht dauerhaft gesichert werden: %w"));
    }
  }
  return {};
}

}  // namespace holdrim::backupengine
