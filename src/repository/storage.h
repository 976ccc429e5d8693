// Where the files of a repository live: a directory on a local file system, or a bucket (with a prefix) in
// object storage. Every file is named by its key, a relative name joined with "/" ("packs/3f/3fa2…",
// "manifests/x.manifest.json"); the same keys serve both, so a copy of a local repository into a bucket is a
// repository in object storage and the other way round. The repository's own code works only through this
// interface and never knows which of the two it has.
//
// What every implementation guarantees:
// - A file appears under its key only complete and durable: once Put or Commit of a writer returned, it
//   survives a crash or power loss, and no reader ever sees a part of it.
// - An existing key is replaced only by Put without Exclusive; an exclusive create fails with
//   ErrObjectExists when the key is taken, atomically (two creates of one key: exactly one wins).
// - Reads of a file that is removed meanwhile fail with a not-found error (IsNotExistError), never give other
//   bytes.
// - Every call that can block takes the context and ends early when it is cancelled.
//
// Errors: a missing key gives an error for which IsNotExistError holds; other failures carry the cause in
// the system's or the store's words.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/byte_buffer.h"
#include "common/context.h"
#include "common/error.h"
#include "common/filesystem.h"
#include "common/text.h"

namespace holdrim::repository {

// "unter diesem namen liegt bereits eine datei"
extern const Error ErrObjectExists;

// How the names of temporary files begin (in every directory, in object storage after the last "/").
inline constexpr std::string_view kTemporaryPrefix = ".tmp-";

// Checks a key before any storage uses it: relative elements joined with "/", none of them empty, "." or
// "..", no NUL byte, and no element beginning with kTemporaryPrefix (with `allowTemporary` the last one
// may: the key of a temporary file, as ListTemporary gives it). The error names the key and the reason.
Status ValidateKey(std::string_view key, bool allowTemporary = false);

// One file as a listing shows it.
struct ObjectInfo {
  std::string Key;
  int64_t Size = 0;
  // When the file was last written (its modification time; in object storage when it was stored).
  TimePoint ModifiedAt;
};

// How a file is written.
struct PutOptions {
  // Local file mode (ignored in object storage).
  mode_t Mode = 0600;
  // Fails with ErrObjectExists when the key exists, instead of replacing it.
  bool Exclusive = false;
  // Protects the file against removal and change: the Linux immutable flag on a local disk (a failure to set
  // it is reported through ProtectionFailed, never as the write's error), an Object Lock retention of mode
  // COMPLIANCE until RetainUntil in object storage.
  bool Protect = false;
  std::optional<TimePoint> RetainUntil;
  // Called with the file's key and the reason when protection could not be set; the file is written all
  // the same.
  std::function<void(std::string_view key, const Error& reason)> ProtectionFailed;
};

// A file written in pieces whose name may be known only once it is complete: a pack and an index file are
// named by the SHA-256 of their bytes. The writer is made for a prefix of the names it may get ("packs/",
// "chunkindex/"); nothing lies under any key until Commit returned. Abort (or the destructor of a writer
// that was not committed) leaves nothing behind; a crash may leave a temporary file, which List never
// shows and ListTemporary does.
class ObjectWriter {
 public:
  virtual ~ObjectWriter() = default;
  virtual Status Write(std::span<const std::byte> data) = 0;
  // The bytes written so far.
  virtual int64_t Size() const = 0;
  // Makes the file durable and puts it under `key` (which begins with the writer's prefix), replacing a
  // file of that name. Afterwards the writer takes nothing more; after a failure it can only be aborted,
  // and nothing new lies under the key.
  virtual Status Commit(const Context& ctx, std::string_view key) = 0;
  virtual void Abort() = 0;
};

// A file read from its start, piece by piece: a document is parsed as it comes, never held whole. The bytes
// are those of one version of the file; a file replaced meanwhile gives the old bytes or an error, never a
// mix of both.
class ObjectReader {
 public:
  virtual ~ObjectReader() = default;
  // Up to `buffer.size()` bytes; 0 at the end of the file.
  virtual Result<size_t> Read(std::span<std::byte> buffer) = 0;
};

// How writers of Create are best used: the commits worth running side by side, and how many writers a
// caller should keep open at once (0: no limit). A local disk gets one commit at a time (the flush is what
// takes long); object storage holds a writer's bytes in memory until its commit, so a caller keeps few
// open and commits several at once, each one PUT in flight.
struct WriteConcurrency {
  int ParallelCommits = 1;
  int OpenWriters = 0;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // Where the storage is, for messages ("/srv/repo", "s3://host/bucket/prefix"); never holds a secret.
  virtual std::string Location() const = 0;
  // Whether this is a local directory (a writer lock with flock and process checks, a staging directory).
  virtual bool IsLocal() const = 0;
  virtual WriteConcurrency PreferredWriteConcurrency() const { return {}; }
  // Whether a writer of a file named by the hash of its bytes (a pack, an index file) should look first
  // whether a file of that name lies there already, and keep it: it holds the same bytes, and it may be
  // protected against replacement or a replacement would leave a second version behind. Object storage in
  // a bucket without versions replaces it with the same bytes at no cost but the upload, and saves the
  // request of the look for every such file.
  virtual bool LooksBeforeStoringNamedContent(const Context&) { return true; }

  // The whole file; a file longer than `limit` bytes fails before more than `limit` bytes are held.
  virtual Result<std::string> Get(const Context& ctx, std::string_view key, size_t limit) = 0;
  // The file for reading from its start (see ObjectReader); a missing key fails here.
  virtual Result<std::unique_ptr<ObjectReader>> Open(const Context& ctx, std::string_view key) = 0;
  // `length` bytes at `offset` into `out` (resized to what was read; a file that ends earlier gives fewer
  // bytes, never an error of its own).
  virtual Status GetRange(const Context& ctx, std::string_view key, int64_t offset, size_t length,
                          ByteBuffer& out) = 0;
  virtual Result<ObjectInfo> Stat(const Context& ctx, std::string_view key) = 0;

  // Writes a whole file durably under the key (see PutOptions).
  virtual Status Put(const Context& ctx, std::string_view key, std::span<const std::byte> data,
                     const PutOptions& options) = 0;
  Status Put(const Context& ctx, std::string_view key, std::string_view data, const PutOptions& options) {
    return Put(ctx, key, std::as_bytes(std::span(data.data(), data.size())), options);
  }
  // A file written in pieces and named at its Commit, with a key that begins with `prefix` (see
  // ObjectWriter); exclusive creation is not offered here.
  virtual Result<std::unique_ptr<ObjectWriter>> Create(const Context& ctx, std::string_view prefix,
                                                       const PutOptions& options) = 0;

  // Removes the file; a key that does not exist is success. A protected file is refused unless its
  // protection was lifted (Unprotect) or has run out. The key of a temporary file (ListTemporary) removes
  // that. A removal is durable once Delete returned (on a local disk its directory is flushed), so that
  // removals in a chosen order (forget: the manifests, then the journal) survive a power loss in that order.
  virtual Status Delete(const Context& ctx, std::string_view key) = 0;
  // Lifts the protection of a file that is about to be removed (clears the immutable flag; in object
  // storage nothing can lift a COMPLIANCE retention, so this fails while the date has not passed). A key
  // that does not exist is success.
  virtual Status Unprotect(const Context& ctx, std::string_view key) = 0;

  // Calls `each` for every file whose key begins with `prefix`, in ascending byte order of the keys;
  // temporary files of writes that did not finish are not listed. Stops at the first error of `each`.
  virtual Status List(const Context& ctx, std::string_view prefix,
                      const std::function<Status(const ObjectInfo&)>& each) = 0;
  // The temporary files of writes that did not finish whose final key would begin with `prefix`, in
  // ascending byte order of their keys, with their age: what prune clears away once no writer can still
  // be at work on them. Their keys serve only Delete.
  virtual Status ListTemporary(const Context& ctx, std::string_view prefix,
                               const std::function<Status(const ObjectInfo&)>& each) = 0;
};

using StoragePtr = std::shared_ptr<Storage>;

// The local directory at `root` (absolute), through the file system seam. Files are written to a ".tmp-"
// file in their directory, given their mode, flushed, renamed into place, and the directory flushed; missing
// directories are created with mode 0700 (their parents flushed). An exclusive Put links the flushed
// temporary file into place. A writer of Create writes its ".tmp-" file in the directory of its prefix as
// the bytes come and renames it into the directory of its key at Commit. Keys are relative names of
// elements joined with "/", none of them empty, ".", ".." or beginning with ".tmp-" (those name temporary
// files, and serve only Delete); any other key is refused before the file system is touched. List and
// ListTemporary show regular files only.
//
// Ranged reads of packs and index files keep their descriptors open in a small cache (the names of these
// files are the hashes of their bytes, so what a name holds never changes): a restore of many small chunks
// then opens each pack once instead of once per chunk. A file removed by this storage leaves the cache at
// once; one removed by another process is read on from its open descriptor (its bytes, as stored) until the
// cache lets it go.
StoragePtr NewLocalStorage(std::string root, FileSystemPtr fs);

}  // namespace holdrim::repository
