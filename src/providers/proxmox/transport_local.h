// Staging archives on a storage that is mounted on this machine (for example an NFS or CIFS export that is
// also the Proxmox storage): the archive is written into a hidden temporary file in the storage's "dump"
// directory, flushed, and given its final name only when the upload is closed with the announced size
// written. The final name is never taken from an existing file.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/filesystem.h"
#include "providers/proxmox/transport.h"

namespace holdrim::proxmox {

class LocalArchiveTransport final : public ArchiveWriter, public ArchiveTransport {
 public:
  // Chooses the request's file name, or its alternate when a file of that name exists, and opens
  // "<mount root>/dump/.<name>.teil-<random>" exclusively with mode 0600 (creating "dump" with mode 0700
  // when missing). Errors: the file name check; "fuer den proxmox-speicher %q ist kein lokaler pfad
  // hinterlegt (knoten %s). tragen sie ihn ein oder verwenden sie den ssh-zugriff" before any file is
  // touched; "das verzeichnis %q liess sich nicht anlegen: %w"; ErrArchiveNameTaken wrapped as "das archiv
  // %q wird nicht angelegt[, auch nicht als %q]: %w"; "das archiv %q liess sich nicht anlegen: %w".
  // The node plays no part besides the message.
  //
  // Close of the upload: "das archiv %q wurde nicht vollstaendig geschrieben: N von M bytes"; "das archiv
  // liess sich nicht sichern: %w" (flush); ErrArchiveNameTaken wrapped when the name was taken meanwhile;
  // "das archiv liess sich nicht an seinen platz bringen: %w". Each removes the temporary file.
  Result<CreatedArchive> CreateArchive(const Context& ctx, const ArchiveRequest& request) const override;

  // Opens a staged archive by its volume identifier "<storage>:backup/<name>" for reading.
  Result<std::unique_ptr<ReadCloser>> OpenArchive(const Context& ctx, const std::string& node,
                                                  const std::string& volumeID) const override;

  // Storage identifier to local directory, each path lexically cleaned.
  const std::map<std::string, std::string>& mountRoots() const { return mountRoots_; }

 private:
  friend std::shared_ptr<LocalArchiveTransport> NewLocalArchiveTransport(
      const std::map<std::string, std::string>& mountRoots, FileSystemPtr fs);
  LocalArchiveTransport() = default;
  std::map<std::string, std::string> mountRoots_;
  FileSystemPtr fs_;
};

// Never fails; every path is cleaned (duplicate separators, "." and "..", trailing separator). Every file
// operation goes through `fs`, the real file system when none is given.
std::shared_ptr<LocalArchiveTransport> NewLocalArchiveTransport(
    const std::map<std::string, std::string>& mountRoots, FileSystemPtr fs = nullptr);

}  // namespace holdrim::proxmox
