// The storage of a repository in object storage: any S3-compatible store (tested against Ceph's radosgw),
// reached through the client of platform/objectstore at a location s3://host[:port]/bucket[/prefix]. Every
// file of the repository is an object whose key is the prefix, a "/" and the file's key, so that a copy of a
// local repository into the bucket is a repository in object storage and the other way round.
//
// How the guarantees of Storage are kept:
// - Durable and complete: a PUT that the store acknowledged. A writer of Create holds its bytes in memory
//   until Commit and sends them in one PUT under their final key, with the body's SHA-256 (for packs and
//   index files the name itself), which the store checks. Nothing is staged on a local disk.
// - Exclusive creates are PUTs with If-None-Match: *.
// - Reads of one object that is replaced meanwhile give its earlier bytes or an error: every piece after the
//   first is read with If-Match on the first piece's ETag.
// - Protection is an Object Lock retention of mode COMPLIANCE until PutOptions::RetainUntil; nothing can
//   lift it before that date, so Unprotect fails until then, and the store itself refuses the removal.
// - In a bucket that keeps versions (every bucket with object lock) a removal removes every version of the
//   key instead of hiding it behind a delete marker, and a file that replaces another one removes the
//   earlier versions once it is stored, so that nothing piles up unseen.
// - A missing object gives an error that IsNotExistError recognises; a removal the store refuses because a
//   retention holds the object carries EPERM, as a file with the immutable flag does on a disk.
//
// Ranged reads of packs and index files (whose names are the hashes of their bytes, so what a name holds
// never changes) go through a cache of aligned pieces: a restore or a check reads a pack's blocks more or
// less in order, and one GET of a piece serves every block in it instead of one GET per block; the records
// of the index files a backup looks chunks up in are read once per piece. A reader that goes through packs
// in order (a restore of a whole tree) gets a pack's window of kPackWindowPieces pieces in one GET instead of
// one GET per piece, from the first pack it reads in order on, until it reads out of order again. The cache
// holds at most
// kPackCacheBytes of pack pieces and kIndexCacheBytes of index pieces; a piece is fetched once when several
// threads want it at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/logging/logging.h"
#include "platform/objectstore/client.h"
#include "repository/storage.h"

namespace holdrim::repository {

// What a repository location in object storage needs beyond its text: the settings the programs take as
// flags. Credentials and region come from the environment (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
// AWS_SESSION_TOKEN, AWS_DEFAULT_REGION).
struct ObjectStoreSettings {
  std::string CAFile;             // PEM file of the authorities to trust instead of the system's
  std::string FingerprintSHA256;  // pins the server's certificate
  double RequestsPerSecond = 0;   // 0: no limit of our own
  // The writer lock without atomic creates (see the README): for a store that ignores If-None-Match.
  bool NoConditionalWrites = false;
  // Looks the AWS variables up; null: the process environment.
  objectstore::EnvLookup Environment;
  // How long the writer lock holds without renewal; 0: five minutes (tests choose less).
  Duration LockLease{0};
  // Settings of the client beyond these (tests: retries, waits); the location and credentials are set here.
  objectstore::ClientOptions Client;
};

// Pieces of packs and of index files kept for ranged reads, at most.
inline constexpr uint64_t kPackPieceBytes = uint64_t{4} << 20;
inline constexpr uint64_t kPackCacheBytes = uint64_t{64} << 20;
// A reader going through packs in order gets a window of this many pieces in one GET (a pack of 16 MiB
// whole), with at most kPackWindowFetches such GETs on their way at once.
inline constexpr uint64_t kPackWindowPieces = 4;
inline constexpr int kPackWindowFetches = 4;
inline constexpr uint64_t kIndexPieceBytes = uint64_t{256} << 10;
inline constexpr uint64_t kIndexCacheBytes = uint64_t{32} << 20;
// Packs a session keeps open and closes side by side in object storage (see PreferredWriteConcurrency).
inline constexpr int kObjectStoreOpenPacks = 3;
inline constexpr int kObjectStoreParallelCommits = 4;

// A request rate as the programs take it: "100/s" or "100", a positive number of requests per second.
// Error: "%q ist keine anzahl von anfragen je sekunde (zum beispiel 100/s)".
Result<double> ParseRequestRate(std::string_view text);

// Whether the text names a location in object storage (s3:// or s3+http://, in any letter case) rather
// than a directory.
bool IsObjectStoreLocation(std::string_view location);

// The storage at the location: the location parsed and checked, the credentials and region read, and the
// client built (nothing is sent yet). Errors: those of ParseLocation, CredentialsFromEnvironment and
// NewClient.
Result<StoragePtr> OpenObjectStorage(std::string_view location, const ObjectStoreSettings& settings,
                                     logging::LoggerPtr logger);

// The storage over a client that is set up already.
StoragePtr NewS3Storage(std::shared_ptr<objectstore::Client> client, logging::LoggerPtr logger);

// The client under a storage in object storage; null for any other storage.
std::shared_ptr<objectstore::Client> ObjectStoreClientOf(const Storage& storage);
// The requests a storage in object storage has sent so far; nullopt for any other storage.
std::optional<objectstore::RequestCounts> RequestCountsOf(const Storage& storage);

}  // namespace holdrim::repository
