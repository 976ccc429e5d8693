#include "providers/proxmox/transport_local.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/path.h"
#include "common/text.h"
#include "providers/proxmox/transport_write.h"

namespace holdrim::proxmox {
namespace {

// The open temporary file of one upload. Close publishes it under its final name once; an upload
// abandoned without Close removes its temporary file.
class localArchiveUpload final : public ArchiveUpload {
 public:
  localArchiveUpload(int file, std::string temporaryPath, std::string finalPath)
      : file_(file), temporaryPath_(std::move(temporaryPath)), finalPath_(std::move(finalPath)) {}
  ~localArchiveUpload() override {
    std::call_once(closeOnce_, [this] {
      ::close(file_);
      ::unlink(temporaryPath_.c_str());
    });
  }

  Status Write(std::span<const std::byte> data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(file_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("write", temporaryPath_, errno));
      }
      data = data.subspan(static_cast<size_t>(n));
    }
    return {};
  }

  Status Close() override {
    std::call_once(closeOnce_, [this] { closeError_ = closeFile(); });
    return closeError_;
  }

  Status Abort() override {
    std::call_once(closeOnce_, [this] {
      ::close(file_);
      ::unlink(temporaryPath_.c_str());
    });
    return {};
  }

 private:
  Status closeFile() {
    if (::fsync(file_) != 0) {
      const Error cause = PathError("sync", temporaryPath_, errno);
      ::close(file_);
      ::unlink(temporaryPath_.c_str());
      return Fail(Wrap(cause, "das archiv liess sich nicht sichern: %w"));
    }
    if (::close(file_) != 0) {
      const Error cause = PathError("close", temporaryPath_, errno);
      ::unlink(temporaryPath_.c_str());
      return Fail(cause);
    }
    if (::rename(temporaryPath_.c_str(), finalPath_.c_str()) != 0) {
      const Error cause =
          Error("rename " + temporaryPath_ + " " + finalPath_ + ": " + SystemErrorText(errno));
      ::unlink(temporaryPath_.c_str());
      return Fail(Wrap(cause, "das archiv liess sich nicht an seinen platz bringen: %w"));
    }
    return {};
  }

  int file_;
  std::string temporaryPath_;
  std::string finalPath_;
  std::once_flag closeOnce_;
  Status closeError_;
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
  const std::string& node = request.Node;
  const std::string& storage = request.Storage;
  const std::string& fileName = request.FileName;
  if (auto valid = validateArchiveFileName(fileName); !valid) return Fail(valid.error());
  const auto root = mountRoots_.find(storage);
  if (root == mountRoots_.end()) {
    return Fail("fuer den proxmox-speicher " + Quote(storage) + " ist kein lokaler pfad hinterlegt (knoten " +
                node + "). tragen sie ihn ein oder verwenden sie den ssh-zugriff");
  }
  const std::string directory = joinPath(root->second, "dump");
  if (auto made = MakeDirectoryAll(directory, 0700); !made) {
    return Fail(Wrap(made.error(), "das verzeichnis {} liess sich nicht anlegen: %w", Quote(directory)));
  }
  const std::string finalPath = joinPath(directory, fileName);
  const auto cannotCreate = [&](const Error& cause) {
    return Fail(Wrap(cause, "das archiv {} liess sich nicht anlegen: %w", Quote(finalPath)));
  };
  // A random suffix keeps two uploads of the same archive name apart; the exclusive creation makes
  // sure a clash is noticed instead of sharing a file.
  for (int attempt = 0;; ++attempt) {
    auto suffix = temporarySuffix();
    if (!suffix) return cannotCreate(suffix.error());
    const std::string temporaryPath = joinPath(directory, "." + fileName + ".teil-" + *suffix);
    const int fd = ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      CreatedArchive created;
      created.Stream = std::make_unique<localArchiveUpload>(fd, temporaryPath, finalPath);
      created.FileName = fileName;
      created.VolumeID = archiveVolumeID(storage, fileName);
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
