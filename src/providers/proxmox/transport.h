// The seams of archive staging: putting a guest's disk archive as a file into the "dump" directory of a
// node's backup storage (`ArchiveWriter`), reading one back (`ArchiveTransport`), and finding the directory
// of a storage on a node (`StoragePathResolver`, implemented by the provider). The transports themselves
// live in transport_local.h (a locally mounted storage) and transport_ssh.h (a shell command on the node).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/io.h"

namespace holdrim::proxmox {

// Returned by the orchestration when a cluster has no way to reach its nodes' archives; the transports
// never return it themselves.
extern const Error
    ErrNoArchiveAccess;  // "es ist kein zugriffsweg auf die sicherungsarchive des knotens eingerichtet"

// A staged archive is never put over an existing file: CreateArchive returns this (wrapped) when the name
// and its alternate are both taken, Close when the name was taken by someone else while the upload ran.
extern const Error ErrArchiveNameTaken;  // "der dateiname ist auf dem speicher bereits vergeben"

// A writable stream that must be closed. Only a successful Close means that everything written arrived;
// Close runs its work once, and later calls (from any thread) return the first result.
class WriteCloser : public Writer {
 public:
  virtual Status Close() = 0;
};

// A readable stream that must be closed.
class ReadCloser : public Reader {
 public:
  virtual Status Close() = 0;
};

// What to stage: the archive is written as exactly SizeBytes bytes.
struct ArchiveRequest {
  std::string Node;
  std::string Storage;
  std::string FileName;           // the name asked for
  std::string AlternateFileName;  // used when FileName is already taken on the storage; empty: taken fails
  int64_t SizeBytes = 0;
};

// An archive being staged. Exactly one of Close and Abort ends it.
//
// Write refuses bytes beyond SizeBytes. Close (inherited) publishes under the final name only when exactly
// SizeBytes bytes arrived and reached stable storage, never replacing an existing file; on any failure the
// temporary file is removed and nothing lies under the final name. It runs once; later calls return the
// first result.
//
// Abort removes the temporary file without publishing; it has no effect after Close and returns the first
// result when called again. A failure to remove (or to learn whether the node removed it) is returned, so
// the caller can log it. It works also when the upload's context has already ended (it then waits a short
// time of its own). The destructor aborts an upload that was neither closed nor aborted.
class ArchiveUpload : public WriteCloser {
 public:
  virtual Status Abort() = 0;
};

// A new archive being staged: the stream to write it into, the file name actually used (FileName or
// AlternateFileName of the request) and that name's Proxmox volume identifier ("<storage>:backup/<name>"),
// which the restore call and the removal of the archive take.
struct CreatedArchive {
  std::unique_ptr<ArchiveUpload> Stream;
  std::string FileName;
  std::string VolumeID;
};

// Opens a new archive on a node's storage. The transport decides which of the two names is free; the
// caller writes the whole archive and then closes the stream, or aborts it. The archive lies under its
// final name only after a successful close. Nothing else publishes it, and nothing replaces a file.
class ArchiveWriter {
 public:
  virtual ~ArchiveWriter() = default;
  virtual Result<CreatedArchive> CreateArchive(const Context& ctx, const ArchiveRequest& request) const = 0;
};

// The transport kept in the provider's options. Reading archives back is offered by both transports but
// called by no part of the system; callers that stage archives ask the same object for its ArchiveWriter
// side (every transport of this package implements both, see AsArchiveWriter).
class ArchiveTransport {
 public:
  virtual ~ArchiveTransport() = default;
  virtual Result<std::unique_ptr<ReadCloser>> OpenArchive(const Context& ctx, const std::string& node,
                                                          const std::string& volumeID) const = 0;
};

// The writing side of a transport, or null when it offers none.
inline std::shared_ptr<const ArchiveWriter> AsArchiveWriter(
    const std::shared_ptr<ArchiveTransport>& transport) {
  return std::dynamic_pointer_cast<const ArchiveWriter>(transport);
}

// The directory of a storage on a node, as Proxmox reports it ("path" of the storage's status).
class StoragePathResolver {
 public:
  virtual ~StoragePathResolver() = default;
  virtual Result<std::string> StoragePath(const Context& ctx, const std::string& node,
                                          const std::string& storage) const = 0;
};

}  // namespace holdrim::proxmox
