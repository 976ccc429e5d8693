// The S3 client under a repository in object storage: any S3-compatible store (tested against Ceph's
// radosgw), path-style addressing, requests signed with AWS Signature Version 4 with the real SHA-256 of
// every body (the store checks it), and the operations a repository needs: put (optionally as an atomic
// create and with an object lock retention), get (whole or a byte range), head, delete, list, bucket
// creation, object retention, and a probe whether the store honours conditional creates.
//
// Keys are relative to the location's prefix. Every call takes a context (cancellation, deadline) and may
// run from many threads at once: up to `MaxInFlight` exchanges run at a time, each on a pooled connection.
// Transient failures (5xx, 429, 503 SlowDown, connection errors) are retried with growing, jittered waits;
// a refusal also pauses every other caller and, with `RequestsPerSecond`, slows the pace. Every request
// sent is counted per operation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_buffer.h"
#include "common/context.h"
#include "common/error.h"
#include "common/time.h"
#include "platform/logging/logging.h"
#include "platform/objectstore/errors.h"
#include "platform/objectstore/location.h"

namespace holdrim::objectstore {

// The number of exchanges in flight when ClientOptions leaves it open. Against one radosgw on loopback over
// HTTPS (tests/objectstore/objectstore_bench.cpp), puts of 16 MiB went 171, 332, 588, 740 and 772 MiB/s with
// 1, 2, 4, 8 and 16 in flight, gets 536, 947, 1334, 1504 and 1675 MiB/s: eight reach nearly all of it while
// holding at most eight packs' answers in memory. Small requests gain further (4 KiB puts 2375/s with 8,
// 3334/s with 16), which a caller with many small objects can ask for.
inline constexpr int kDefaultMaxInFlight = 8;
// The largest body of one put: S3's limit for a single PUT. Packs go up in one PUT each: one PUT on one
// connection moved 182 MiB/s at 16 MiB and 216 MiB/s at 256 MiB, and packs go up side by side, so parts
// of a multipart upload would buy nothing for them.
inline constexpr uint64_t kMaxPutBytes = uint64_t{5} << 30;

// The zero value of every field means "absent"; NewClient applies the defaults.
struct ClientOptions {
  objectstore::Location Location;
  objectstore::Credentials Credentials;
  std::string Region;                // empty: kDefaultRegion
  std::string CAFile;                // PEM file of the authorities to trust instead of the system's
  std::string TLSFingerprintSHA256;  // hex, colons and case free; pins the server certificate
  int MaxInFlight = 0;               // 0 or less: kDefaultMaxInFlight
  double RequestsPerSecond = 0;      // 0 or less: no limit of our own
  int MaximumRetries = 0;            // retries after the first attempt; 0 or less: 8
  Duration RetryBaseDelay{0};        // the wait before the first retry, doubled each time; 0 or less: 250 ms
  Duration StallTimeout{0};          // a transfer that moves no byte this long fails; 0 or less: 60 s
};

struct PutOptions {
  // An atomic create: ErrAlreadyExists when the key exists (If-None-Match: *).
  bool IfNoneMatch = false;
  // An atomic replacement: only while the object's ETag is this one (If-Match), ErrChanged otherwise (also
  // when the object is gone).
  std::string IfMatch;
  // COMPLIANCE retention until this instant (rounded up to the second); the bucket needs object lock.
  std::optional<TimePoint> RetainUntil;
  // The body's SHA-256 in lower-case hex when the caller has it already; computed when empty.
  std::string ContentSHA256;
};

struct PutResult {
  std::string ETag;       // without quotes
  std::string VersionID;  // empty in a bucket without versioning
};

// Offset and length of a range of an object's bytes; without a length up to the end.
struct ByteRange {
  uint64_t Offset = 0;
  std::optional<uint64_t> Length;
};

struct ObjectInfo {
  std::string Key;  // relative to the location's prefix
  uint64_t Size = 0;
  std::string ETag;  // without quotes
  TimePoint LastModified;
  std::string VersionID;  // from Head only
  // From Head only: the object lock retention of the object, when it has one and the store tells it.
  std::string RetentionMode;
  std::optional<TimePoint> RetainUntil;
  // From Head only: the store's clock when it answered (its Date header), to compare LastModified with.
  std::optional<TimePoint> ServerTime;
};

// What Get asks for beyond the key.
struct GetOptions {
  std::optional<ByteRange> Range;
  // Only while the object's ETag is this one (If-Match): ErrChanged otherwise.
  std::string IfMatch;
  // That version of the object (in a bucket with versioning).
  std::string VersionID;
};

struct GetResult {
  ByteBuffer Body;
  std::string ETag;         // without quotes
  std::string VersionID;    // empty in a bucket without versioning
  uint64_t ObjectSize = 0;  // of the whole object, also for a range
};

// One version of an object (or a delete marker) in a bucket with versioning.
struct ObjectVersion {
  std::string Key;  // relative to the location's prefix
  std::string VersionID;
  bool IsLatest = false;
  bool IsDeleteMarker = false;
  uint64_t Size = 0;
  TimePoint LastModified;
};

struct ListPage {
  std::vector<ObjectInfo> Objects;
  std::string NextToken;  // empty on the last page
};

struct Retention {
  std::string Mode;  // "COMPLIANCE" or "GOVERNANCE"
  TimePoint RetainUntil;
};

// A key that a multi-object delete could not remove, with the store's code and message.
struct DeleteFailure {
  std::string Key;
  std::string Code;
  std::string Message;
};

// The requests sent so far (every attempt counts), per operation, and what became of them.
struct RequestCounts {
  uint64_t Put = 0;
  uint64_t Get = 0;
  uint64_t Head = 0;
  uint64_t Delete = 0;  // single and multi-object deletes
  uint64_t List = 0;
  uint64_t Other = 0;          // buckets, retention, object lock configuration
  uint64_t Retries = 0;        // attempts after the first
  uint64_t Refused = 0;        // answers 503 / 429 / SlowDown
  uint64_t BytesSent = 0;      // request bodies
  uint64_t BytesReceived = 0;  // answer bodies
  uint64_t Total() const { return Put + Get + Head + Delete + List + Other; }
};

// The wait before a retry. The client waits on the context; tests may install a recording one.
using RetryWait = std::function<Status(const Context& ctx, Duration d)>;

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Stores the body under the key (one PUT, up to kMaxPutBytes). With IfNoneMatch: ErrAlreadyExists when the
  // key exists; a retry after an attempt whose answer was lost reads the object back and counts it as ours
  // when it holds our bytes.
  Result<PutResult> Put(const Context& ctx, std::string_view key, std::span<const std::byte> body,
                        const PutOptions& options = {}) const;
  // The object's bytes, or those of the range. ErrNotFound when there is no such key.
  Result<ByteBuffer> Get(const Context& ctx, std::string_view key, std::optional<ByteRange> range = {}) const;
  // The same with the object's ETag, version and size, optionally only while its ETag is a given one. A
  // range that begins at or beyond the object's end gives no bytes (and the object's size).
  Result<GetResult> GetObject(const Context& ctx, std::string_view key, const GetOptions& options) const;
  // Size, ETag, time and version of the object. ErrNotFound when there is no such key.
  Result<ObjectInfo> Head(const Context& ctx, std::string_view key) const;
  // Removes the object (a missing key is no error). In a bucket with versioning (object lock) a delete
  // without a version only hides the object behind a delete marker; with a version it removes that version,
  // which the store refuses (403 AccessDenied) while a retention holds it.
  Status Delete(const Context& ctx, std::string_view key, std::string_view versionID = {}) const;
  // Removes up to 1000 objects in one request; returns the keys the store could not remove.
  Result<std::vector<DeleteFailure>> DeleteMany(const Context& ctx, std::span<const std::string> keys) const;
  // One page (up to 1000 objects) of the keys that begin with `prefix` (relative to the location's prefix),
  // in key order; `token` is the previous page's NextToken, empty for the first.
  Result<ListPage> List(const Context& ctx, std::string_view prefix, std::string_view token = {}) const;
  // Every object below the prefix, page by page; stops at the first error of `each`.
  Status ListAll(const Context& ctx, std::string_view prefix,
                 const std::function<Status(const ObjectInfo&)>& each) const;
  // Every version and delete marker of the objects below the prefix (a bucket with versioning), in key
  // order, the newest version of a key first; stops at the first error of `each`.
  Status ListVersions(const Context& ctx, std::string_view prefix,
                      const std::function<Status(const ObjectVersion&)>& each) const;

  // Creates the location's bucket, with object lock (and so versioning) when asked. A bucket this user owns
  // already is ErrAlreadyExists on stores that answer 409 BucketAlreadyOwnedByYou; radosgw, like AWS in
  // us-east-1, answers 200 and leaves the bucket as it was (so check BucketObjectLockEnabled).
  Status CreateBucket(const Context& ctx, bool objectLock) const;
  // Whether object lock is on for the location's bucket.
  Result<bool> BucketObjectLockEnabled(const Context& ctx) const;
  // Whether the location's bucket keeps versions (versioning enabled, or suspended with versions kept).
  Result<bool> BucketVersioning(const Context& ctx) const;
  // The retention of the object (of its current version without `versionID`); nullopt when it has none.
  Result<std::optional<Retention>> GetRetention(const Context& ctx, std::string_view key,
                                                std::string_view versionID = {}) const;
  // Sets COMPLIANCE retention until the instant (rounded up to the second). A store refuses to shorten one.
  Status PutRetention(const Context& ctx, std::string_view key, std::string_view versionID,
                      TimePoint until) const;

  // Whether the store honours conditional PUTs: two creates of one new key below the prefix
  // (If-None-Match: *) must give one success and one refusal, and a replacement under the ETag of an
  // earlier version (If-Match) must be refused. The probe object is removed afterwards. False also when the
  // store refuses the conditions outright (501 NotImplemented, 400).
  Result<bool> ConditionalWritesHonoured(const Context& ctx) const;

  RequestCounts Counts() const;
  const objectstore::Location& location() const { return location_; }
  int maxInFlight() const;
  // Closes the idle connections; later calls open new ones.
  void closeIdleConnections() const;

  // Replaces the retry wait (tests only; call before the client is used).
  void setRetryWaitForTesting(RetryWait wait) { retryWait_ = std::move(wait); }
  // Observes the bytes moved during each transfer (tests only; call before the client is used).
  void setTransferObserverForTesting(std::function<void(uint64_t sent, uint64_t received)> observer);

  struct Impl;

 private:
  friend Result<std::shared_ptr<Client>> NewClient(logging::LoggerPtr logger, const ClientOptions& options);
  Client() = default;

  objectstore::Location location_;
  RetryWait retryWait_;
  std::unique_ptr<Impl> impl_;
};

// Checks the options (region, credentials, CA file) and builds the client; nothing is sent yet.
Result<std::shared_ptr<Client>> NewClient(logging::LoggerPtr logger, const ClientOptions& options);

}  // namespace holdrim::objectstore
