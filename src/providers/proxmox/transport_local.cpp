#include "providers/proxmox/transport_local.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/path.h"
#include "common/text.h"
#include "providers/proxmox/internal/transport_write.h"

namespace holdrim::proxmox {
namespace {

// The open temporary file of one upload. Close publishes it under its final name once, and only when the
// announced size was written; Abort, or the destructor of an upload that was never ended, removes it.
class localArchiveUpload final : public ArchiveUpload {
 public:
  localArchiveUpload(int file, std::string directory, std::string temporaryPath, std::string finalPath,
                     int64_t sizeBytes)
      : file_(file),
        directory_(std::move(directory)),
        temporaryPath_(std::move(temporaryPath)),
        finalPath_(std::move(finalPath)),
        sizeBytes_(sizeBytes) {}
  ~localArchiveUpload() override { (void)Abort(); }

  Status Write(std::span<const std::byte> data) override {
    std::lock_guard lock(mutex_);
    if (state_ != state::open) return Fail("das archiv " + Quote(finalPath_) + " ist bereits abgeschlossen");
    if (static_cast<uint64_t>(sizeBytes_ - written_) < data.size()) {
      return Fail(fmt::format("das archiv {} wird groesser als die angekuendigten {} bytes",
                              Quote(finalPath_), sizeBytes_));
    }
    while (!data.empty()) {
      const ssize_t n = ::write(file_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("write", temporaryPath_, errno));
      }
      written_ += n;
      data = data.subspan(static_cast<size_t>(n));
    }
    return {};
  }

  Status Close() override {
    std::lock_guard lock(mutex_);
    if (state_ == state::open) {
      closeError_ = publish();
      state_ = state::closed;
    } else if (state_ == state::aborted) {
      return Fail("das hochladen des archivs " + Quote(finalPath_) + " wurde abgebrochen");
    }
    return closeError_;
  }

  Status Abort() override {
    std::lock_guard lock(mutex_);
    if (state_ == state::open) {
      ::close(file_);
      abortError_ = removeTemporary();
      state_ = state::aborted;
    }
    // After Close there is nothing left to remove: the temporary file is either published or gone.
    return state_ == state::aborted ? abortError_ : Status{};
  }

 private:
  enum class state { open, closed, aborted };

  Status removeTemporary() const {
    if (::unlink(temporaryPath_.c_str()) != 0 && errno != ENOENT) {
      return Fail(Wrap(PathError("unlink", temporaryPath_, errno),
                       "die temporaere datei {} liess sich nicht entfernen: %w", Quote(temporaryPath_)));
    }
    return {};
  }

  // Every failure removes the temporary file, so nothing of this upload stays behind.
  Status publish() {
    const auto discard = [this](const Error& cause) {
      (void)removeTemporary();
      return Fail(cause);
    };
    if (written_ != sizeBytes_) {
      ::close(file_);
      return discard(Error(fmt::format("das archiv {} wurde nicht vollstaendig geschrieben: {} von {} bytes",
                                       Quote(finalPath_), written_, sizeBytes_)));
    }
    if (::fsync(file_) != 0) {
      const Error cause = PathError("sync", temporaryPath_, errno);
      ::close(file_);
      return discard(Wrap(cause, "das archiv liess sich nicht sichern: %w"));
    }
    if (::close(file_) != 0) return discard(PathError("close", temporaryPath_, errno));
    if (auto linked = publishWithoutReplacing(temporaryPath_, finalPath_); !linked) {
      return discard(linked.error());
    }
    // The name itself is made durable too. A failure here changes nothing of the result: the archive lies
    // complete under its name, and the restore that follows reads it right away.
    if (const int dir = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
      (void)::fsync(dir);
      ::close(dir);
    }
    return {};
  }

  // Gives the temporary file its final name unless that name exists: an atomic rename that refuses to
  // replace, or, where the file system offers no such rename (NFS), a hard link, which refuses an existing
  // name just as atomically, followed by removing the temporary name.
  Status publishWithoutReplacing(const std::string& from, const std::string& to) const {
    const auto taken = [&] {
      return Fail(
          Wrap(ErrArchiveNameTaken,
               "das archiv {} wurde nicht an seinen platz gebracht: %w; die hochgeladenen daten wurden "
               "verworfen, nichts wurde ersetzt",
               Quote(to)));
    };
    const auto failed = [&](const char* op, int errnum) {
      return Fail(Wrap(Error(std::string(op) + " " + from + " " + to + ": " + SystemErrorText(errnum)),
                       "das archiv liess sich nicht an seinen platz bringen: %w"));
    };
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EEXIST) return taken();
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return failed("rename", errno);
    if (::link(from.c_str(), to.c_str()) != 0) {
      if (errno == EEXIST) return taken();
      return failed("link", errno);
    }
    ::unlink(from.c_str());
    return {};
  }

  int file_;
  std::string directory_;
  std::string temporaryPath_;
  std::string finalPath_;
  int64_t sizeBytes_;
  int64_t written_ = 0;
  std::mutex mutex_;
  state state_ = state::open;
  Status closeError_;
  Status abortError_;
};

class localArchiveReader final : public ReadCloser {
 public:
  explicit localArchiveReader(int fd) : reader_(fd, false), fd_(fd) {}
  ~localArchiveReader() override { Close(); }
  Result<size_t> Read(std::span<std::byte> buf) override { return reader_.Read(buf); }
  Status Close() override {
    std::call_once(closeOnce_, [this] { ::close(fd_); });
    return {};
  }

 private:
  FdReader reader_;
  int fd_;
  std::once_flag closeOnce_;
};

std::string joinPath(const std::string& directory, const std::string& name) {
  return CleanPath(directory + "/" + name);
}

}  // namespace

std::shared_ptr<LocalArchiveTransport> NewLocalArchiveTransport(
    const std::map<std::string, std::string>& mountRoots) {
  std::shared_ptr<LocalArchiveTransport> transport(new LocalArchiveTransport());
  for (const auto& [storage, root] : mountRoots) transport->mountRoots_[storage] = CleanPath(root);
  return transport;
}

Result<CreatedArchive> LocalArchiveTransport::CreateArchive(const Context&,
                                                            const ArchiveRequest& request) const {
  if (auto valid = validateArchiveFileName(request.FileName); !valid) return Fail(valid.error());
  if (!request.AlternateFileName.empty()) {
    if (auto valid = validateArchiveFileName(request.AlternateFileName); !valid) return Fail(valid.error());
  }
  if (request.SizeBytes < 0)
    return Fail(fmt::format("die groesse des archivs ist negativ ({})", request.SizeBytes));
  const auto root = mountRoots_.find(request.Storage);
  if (root == mountRoots_.end()) {
    return Fail("fuer den proxmox-speicher " + Quote(request.Storage) +
                " ist kein lokaler pfad hinterlegt (knoten " + request.Node +
                "). tragen sie ihn ein oder verwenden sie den ssh-zugriff");
  }
  const std::string directory = joinPath(root->second, "dump");
  if (auto made = MakeDirectoryAll(directory, 0700); !made) {
    return Fail(Wrap(made.error(), "das verzeichnis {} liess sich nicht anlegen: %w", Quote(directory)));
  }
  const std::string requestedPath = joinPath(directory, request.FileName);
  const auto cannotCreate = [&](const Error& cause) {
    return Fail(Wrap(cause, "das archiv {} liess sich nicht anlegen: %w", Quote(requestedPath)));
  };

  // The first free name of the two. A name taken between this look and the publishing is noticed there:
  // the publishing never replaces a file.
  const auto taken = [](const std::string& path) -> Result<bool> {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return Fail(PathError("lstat", path, errno));
  };
  std::string fileName = request.FileName;
  auto requestedTaken = taken(requestedPath);
  if (!requestedTaken) return cannotCreate(requestedTaken.error());
  if (*requestedTaken) {
    if (request.AlternateFileName.empty()) {
      return Fail(Wrap(ErrArchiveNameTaken, "das archiv {} wird nicht angelegt: %w", Quote(requestedPath)));
    }
    const std::string alternatePath = joinPath(directory, request.AlternateFileName);
    auto alternateTaken = taken(alternatePath);
    if (!alternateTaken) return cannotCreate(alternateTaken.error());
    if (*alternateTaken) {
      return Fail(Wrap(ErrArchiveNameTaken, "das archiv {} wird nicht angelegt, auch nicht als {}: %w",
                       Quote(requestedPath), Quote(request.AlternateFileName)));
    }
    fileName = request.AlternateFileName;
  }
  const std::string finalPath = joinPath(directory, fileName);

  // A random suffix keeps two uploads of the same archive name apart; the exclusive creation makes
  // sure a clash is noticed instead of sharing a file.
  for (int attempt = 0;; ++attempt) {
    auto suffix = temporarySuffix();
    if (!suffix) return cannotCreate(suffix.error());
    const std::string temporaryPath = joinPath(directory, "." + fileName + ".teil-" + *suffix);
    const int fd = ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      CreatedArchive created;
      created.Stream =
          std::make_unique<localArchiveUpload>(fd, directory, temporaryPath, finalPath, request.SizeBytes);
      created.FileName = fileName;
      created.VolumeID = archiveVolumeID(request.Storage, fileName);
      return created;
    }
    if (errno != EEXIST || attempt >= 8) return cannotCreate(PathError("open", temporaryPath, errno));
  }
}

Result<std::unique_ptr<ReadCloser>> LocalArchiveTransport::OpenArchive(const Context&,
                                                                       const std::string& node,
                                                                       const std::string& volumeID) const {
  const size_t colon = volumeID.find(':');
  const std::string storage = colon == std::string::npos ? std::string() : volumeID.substr(0, colon);
  const std::string rest = colon == std::string::npos ? volumeID : volumeID.substr(colon + 1);
  if (colon == std::string::npos || !rest.starts_with("backup/")) {
    return Fail("der datentraeger " + Quote(volumeID) +
                " ist kein sicherungsarchiv der form speicher:backup/name");
  }
  const std::string fileName = rest.substr(7);
  if (auto valid = validateArchiveFileName(fileName); !valid) return Fail(valid.error());
  const auto root = mountRoots_.find(storage);
  if (root == mountRoots_.end()) {
    return Fail("fuer den proxmox-speicher " + Quote(storage) + " ist kein lokaler pfad hinterlegt (knoten " +
                node + "). tragen sie ihn ein oder verwenden sie den ssh-zugriff");
  }
  const std::string path = joinPath(joinPath(root->second, "dump"), fileName);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return std::make_unique<localArchiveReader>(fd);
}

}  // namespace holdrim::proxmox
