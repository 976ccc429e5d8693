#include "providers/proxmox/transport_local.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <mutex>

#include "common/filesystem.h"
#include "common/path.h"
#include "common/text.h"
#include "providers/proxmox/internal/transport_write.h"

namespace holdrim::proxmox {
namespace {

// The open temporary file of one upload. Close publishes it under its final name once, and only when the
// announced size was written; Abort, or the destructor of an upload that was never ended, removes it.
class localArchiveUpload final : public ArchiveUpload {
 public:
  localArchiveUpload(FileSystemPtr fs, UniqueFd file, std::string directory, std::string finalPath,
                     int64_t sizeBytes)
      : fs_(std::move(fs)),
        file_(std::move(file)),
        directory_(std::move(directory)),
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
    // After a failed write the count stays short, so Close reports the archive as incomplete.
    if (auto st = file_.WriteAll(data); !st) return st;
    written_ += static_cast<int64_t>(data.size());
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
      // The descriptor goes either way; only the removal of the temporary file can be reported.
      (void)file_.Close();
      abortError_ = removeTemporary();
      state_ = state::aborted;
    }
    // After Close there is nothing left to remove: the temporary file is either published or gone.
    return state_ == state::aborted ? abortError_ : Status{};
  }

 private:
  enum class state { open, closed, aborted };

  const std::string& temporaryPath() const { return file_.Path(); }

  Status removeTemporary() const {
    if (auto removed = fs_->Remove(temporaryPath()); !removed && ErrnoOf(removed.error()) != ENOENT) {
      return Fail(Wrap(removed.error(), "die temporaere datei {} liess sich nicht entfernen: %w",
                       Quote(temporaryPath())));
    }
    return {};
  }

  // Every failure removes the temporary file, so nothing of this upload stays behind.
  Status publish() {
    const auto discard = [this](const Error& cause) {
      (void)removeTemporary();  // the cause is what the caller needs to hear
      return Fail(cause);
    };
    if (written_ != sizeBytes_) {
      (void)file_.Close();  // released either way; the incomplete archive is the error
      return discard(Error(fmt::format("das archiv {} wurde nicht vollstaendig geschrieben: {} von {} bytes",
                                       Quote(finalPath_), written_, sizeBytes_)));
    }
    if (auto synced = file_.Sync(); !synced) {
      (void)file_.Close();  // released either way; the failed flush is the error
      return discard(Wrap(synced.error(), "das archiv liess sich nicht sichern: %w"));
    }
    if (auto closed = file_.Close(); !closed) return discard(closed.error());
    if (auto published = publishWithoutReplacing(temporaryPath(), finalPath_); !published) {
      return discard(published.error());
    }
    // The name itself is made durable too. A failure here changes nothing of the result: the archive lies
    // complete under its name, and the restore that follows reads it right away.
    (void)SyncDirectory(*fs_, directory_);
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
    const auto failed = [](const Error& cause) {
      return Fail(Wrap(cause, "das archiv liess sich nicht an seinen platz bringen: %w"));
    };
    auto renamed = fs_->RenameNoReplace(from, to);
    if (renamed) return {};
    const int errnum = ErrnoOf(renamed.error());
    if (errnum == EEXIST) return taken();
    if (errnum != EINVAL && errnum != ENOSYS && errnum != EOPNOTSUPP) return failed(renamed.error());
    if (auto linked = fs_->Link(from, to); !linked) {
      if (ErrnoOf(linked.error()) == EEXIST) return taken();
      return failed(linked.error());
    }
    // The archive is in place under its final name; a temporary name left behind is only clutter.
    (void)fs_->Remove(from);
    return {};
  }

  FileSystemPtr fs_;
  UniqueFd file_;
  std::string directory_;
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
  explicit localArchiveReader(UniqueFd file) : file_(std::move(file)) {}
  ~localArchiveReader() override { (void)Close(); }
  Result<size_t> Read(std::span<std::byte> buf) override {
    std::lock_guard lock(mutex_);
    if (!file_.IsOpen()) return Fail(PathError("read", file_.Path(), EBADF));
    auto n = file_.Read(buf);
    if (n && *n == 0 && !buf.empty()) return Fail(ErrEOF);  // the end of the archive, as readers report it
    return n;
  }
  // A read-only file: closing it has nothing to report.
  Status Close() override {
    std::lock_guard lock(mutex_);
    (void)file_.Close();
    return {};
  }

 private:
  std::mutex mutex_;
  UniqueFd file_;
};

std::string joinPath(const std::string& directory, const std::string& name) {
  return CleanPath(directory + "/" + name);
}

}  // namespace

std::shared_ptr<LocalArchiveTransport> NewLocalArchiveTransport(
    const std::map<std::string, std::string>& mountRoots, FileSystemPtr fs) {
  std::shared_ptr<LocalArchiveTransport> transport(new LocalArchiveTransport());
  transport->fs_ = fs ? std::move(fs) : RealFileSystem();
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
  if (auto made = MakeDirectoryAll(*fs_, directory, 0700); !made) {
    return Fail(Wrap(made.error(), "das verzeichnis {} liess sich nicht anlegen: %w", Quote(directory)));
  }
  const std::string requestedPath = joinPath(directory, request.FileName);
  const auto cannotCreate = [&](const Error& cause) {
    return Fail(Wrap(cause, "das archiv {} liess sich nicht anlegen: %w", Quote(requestedPath)));
  };

  // The first free name of the two. A name taken between this look and the publishing is noticed there:
  // the publishing never replaces a file.
  const auto taken = [this](const std::string& path) -> Result<bool> {
    auto st = fs_->Lstat(path);
    if (st) return true;
    if (IsNotExistError(st.error())) return false;
    return Fail(st.error());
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
    auto file = fs_->Open(temporaryPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (file) {
      CreatedArchive created;
      created.Stream = std::make_unique<localArchiveUpload>(fs_, std::move(*file), directory, finalPath,
                                                            request.SizeBytes);
      created.FileName = fileName;
      created.VolumeID = archiveVolumeID(request.Storage, fileName);
      return created;
    }
    if (ErrnoOf(file.error()) != EEXIST || attempt >= 8) return cannotCreate(file.error());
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
  auto file = fs_->Open(path, O_RDONLY);
  if (!file) return Fail(file.error());
  return std::make_unique<localArchiveReader>(std::move(*file));
}

}  // namespace holdrim::proxmox
