// Walking and making directories below the restore target, one element at a time and never through a link.
#include "target_tree.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/path.h"
#include "common/text.h"

namespace holdrim::cli {

// Turns a manifest path into checked elements, then opens or makes each directory relative to the
// descriptor of its parent. Parent keeps the chain of directories from the last walk and reuses
// the front part that the next path shares; Directory builds on it for the last element. Both
// record the joined paths they created in made_. The walk also collects descriptors by file
// system, through which SyncFileSystems flushes, so that call belongs after the last write. The
// walk relies on splitEntryPath having rejected "..", which O_NOFOLLOW would not stop.
const Error ErrPathEscapes("der pfad führt aus dem zielverzeichnis hinaus");

Result<std::vector<std::string>> splitEntryPath(std::string_view path) {
  if (path.empty()) return Fail(Wrap(ErrPathEscapes, "%w: der pfad ist leer"));
  if (path.front() == '/') return Fail(Wrap(ErrPathEscapes, "%w: der pfad ist absolut"));
  if (path.find('\0') != std::string_view::npos) {
    return Fail(Wrap(ErrPathEscapes, "%w: der pfad enthält ein nullzeichen"));
  }
  std::vector<std::string> elements;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view element =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Doubled and trailing slashes end here too: "a/" leaves start at 2, the end of the text, and
    // the second element is empty. "a/b" passes as "a" and "b".
    if (element.empty() || element == "." || element == "..") {
      return Fail(Wrap(ErrPathEscapes, "%w: der pfad enthält das element {}", Quote(element)));
    }
    elements.emplace_back(element);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return elements;
}

mode_t permissionBits(std::string_view mode, mode_t fallback) {
  // Six octal digits are at most 18 bits, so the shifts below cannot overflow.
  if (mode.empty() || mode.size() > 6) return fallback;
  mode_t bits = 0;
  for (char c : mode) {
    if (c < '0' || c > '7') return fallback;
    // Each digit moves the earlier ones up by three bits: "4755" grows through 4, 047 and 0475 to
    // 04755, and the final mask leaves 0755.
    bits = (bits << 3) | static_cast<mode_t>(c - '0');
  }
  return bits & 0777;
}

// Takes ownership of the root descriptor, which the destructor closes.
TargetTree::TargetTree(int root, std::string path) : root_(root), path_(std::move(path)) {
  remember(root_);
}

TargetTree::~TargetTree() {
  // The descriptors in fileSystems_ are duplicates, so none is closed twice, even where one refers
  // to the same directory as open_ or root_.
  for (auto& [name, fd] : open_) ::close(fd);
  for (auto& [device, fd] : fileSystems_) ::close(fd);
  ::close(root_);
}

Result<std::unique_ptr<TargetTree>> TargetTree::Open(const std::string& path) {
  if (auto st = MakeDirectoryAll(path, 0777); !st) {
    return Fail(Wrap(st.error(), "das zielverzeichnis {} konnte nicht angelegt werden: %w", Quote(path)));
  }
  // The target itself may be a link (the operator's choice); nothing below it is followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(Wrap(PathError("open", path, errno), "das zielverzeichnis konnte nicht geöffnet werden: %w"));
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<TargetTree>(new TargetTree(fd, path));
}

void TargetTree::remember(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || fileSystems_.contains(st.st_dev)) return;
  // A copy is needed because Parent closes its directories as the walk moves on, while this
  // descriptor must last until SyncFileSystems.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy >= 0) fileSystems_[st.st_dev] = copy;
}

Result<int> TargetTree::openChild(int parent, const std::string& name, const std::string& shown,
                                  bool create) {
  // The first pass may find the directory missing and make it; the second opens it. A directory
  // just made is thus opened with O_NOFOLLOW like one that was there before.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    // Saved at once, since the calls below may overwrite errno.
    const int err = errno;
    if (err == ENOENT && create) {
      if (::mkdirat(parent, name.c_str(), 0700) == 0) {
        // Recorded only when mkdirat itself succeeded. On EEXIST something else put the entry
        // there in the meantime, so it does not count as made, and the next pass tries to open it.
        made_.insert(shown);
      } else if (errno != EEXIST) {
        return Fail(
            Wrap(PathError("mkdir", shown, errno), "das verzeichnis konnte nicht angelegt werden: %w"));
      }
      continue;
    }
    struct stat st {};
    // The failed open does not tell a link from a plain file clearly, so the entry itself is
    // looked at to choose the error.
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Fail(Wrap(ErrPathEscapes, "%w: {} ist ein symbolischer verweis", Quote(shown)));
    }
    return Fail(Wrap(PathError("open", shown, err), "das verzeichnis konnte nicht geöffnet werden: %w"));
  }
  return Fail(Wrap(PathError("open", shown, ENOENT), "das verzeichnis konnte nicht geöffnet werden: %w"));
}

Result<int> TargetTree::Parent(const std::vector<std::string>& elements) {
  // The last element is not opened. After "a/b/x", the path "a/c/y" has depth 2 and keeps "a",
  // closes "b" and opens "c".
  const size_t depth = elements.empty() ? 0 : elements.size() - 1;
  // Keep the open directories that the new path shares with the last one.
  size_t keep = 0;
  while (keep < open_.size() && keep < depth && open_[keep].first == elements[keep]) ++keep;
  while (open_.size() > keep) {
    ::close(open_.back().second);
    open_.pop_back();
  }
  std::string shown;
  for (size_t i = 0; i < keep; ++i) shown = shown.empty() ? elements[i] : shown + "/" + elements[i];
  for (size_t i = keep; i < depth; ++i) {
    shown = shown.empty() ? elements[i] : shown + "/" + elements[i];
    auto fd = openChild(open_.empty() ? root_ : open_.back().second, elements[i], shown, true);
    // The directories opened so far stay in open_, which still matches a real path, so a later
    // call can build on them.
    if (!fd) return Fail(fd.error());
    remember(*fd);
    open_.emplace_back(elements[i], *fd);
  }
  // The descriptor still belongs to the tree, so callers must not close it. A path of one element
  // lies directly in the root.
  return open_.empty() || depth == 0 ? root_ : open_.back().second;
}

Result<bool> TargetTree::Directory(const std::vector<std::string>& elements) {
  auto parent = Parent(elements);
  if (!parent) return Fail(parent.error());
  // Needs at least one element, which splitEntryPath guarantees on success.
  const std::string& name = elements.back();
  std::string shown;
  for (const auto& e : elements) shown = shown.empty() ? e : shown + "/" + e;
  // Making it first and looking only on failure lets the one call decide whether this restore
  // created the directory.
  if (::mkdirat(*parent, name.c_str(), 0700) == 0) {
    made_.insert(shown);
    return true;
  }
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::fstatat(*parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A directory made earlier on the way to an entry below it counts as made by the restore.
    if (S_ISDIR(st.st_mode)) return made_.contains(shown);
    if (S_ISLNK(st.st_mode)) {
      return Fail(Wrap(ErrPathEscapes, "%w: {} ist ein symbolischer verweis", Quote(shown)));
    }
    return Fail(fmt::format("an der stelle des verzeichnisses {} liegt eine datei", Quote(shown)));
  }
  return Fail(Wrap(PathError("mkdir", shown, err), "das verzeichnis konnte nicht angelegt werden: %w"));
}

std::string TargetTree::TemporaryName() {
  // Builds only the text and creates nothing; process 4711 gets .holdrim-restore-4711-0, then the
  // same with -1.
  return fmt::format(".holdrim-restore-{}-{}", ::getpid(), nextTemporary_++);
}

Status TargetTree::SyncFileSystems() {
  for (const auto& [device, fd] : fileSystems_) {
    // Stops at the first failure; the error names the target path, even when another mounted file
    // system failed.
    if (::syncfs(fd) != 0) {
      return Fail(Wrap(PathError("syncfs", path_, errno),
                       "die wiederhergestellten daten konnten nicht dauerhaft gesichert werden: %w"));
    }
  }
  return {};
}

}  // namespace holdrim::cli
