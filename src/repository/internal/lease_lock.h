// The writer lock of a repository in object storage: a lock object with its holder and a lease that the
// holder renews from a thread of its own. Internal to the package.
//
// With conditional writes (the default) the lock is "locks/writer.json", created with If-None-Match: *, so
// that of two writers exactly one gets it; renewals and the takeover of a stale lock replace it with
// If-Match on the ETag that was read, so that a renewal notices a lock taken over and two takers of one
// stale lock cannot both win. Without conditional writes (a store that ignores the conditions) every writer
// writes a lock object of its own, "locks/<holder>.json", lists "locks/" and gives its own up again when it
// finds another live one; a writer that finds one before it writes its own fails at once.
//
// Both protocols look at every lock object under "locks/", so writers of either kind keep each other out.
//
// A lock is stale when its holder ran on this machine (same host name and boot identifier) and is gone, or
// when it was not renewed for longer than its lease; the age is the store's own: the time of its answer
// against the object's last change, so that the clocks of the writers do not matter.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "common/filesystem.h"
#include "platform/logging/logging.h"
#include "platform/objectstore/client.h"
#include "repository/lock.h"

namespace holdrim::repository::internal {

inline constexpr std::string_view kLockPrefix = "locks/";
inline constexpr std::string_view kWriterLockKey = "locks/writer.json";
// How long a lock holds without renewal; the holder renews it every fifth of that.
inline constexpr std::chrono::seconds kDefaultLease{300};

struct leaseSettings {
  bool conditional = true;
  Duration lease = kDefaultLease;  // 0 or less: kDefaultLease
};

class leaseLock {
 public:
  // Takes the lock, or fails with ErrRepositoryLocked naming the holder (and how to clear the lock).
  static Result<std::unique_ptr<leaseLock>> Acquire(const Context& ctx,
                                                    std::shared_ptr<objectstore::Client> client,
                                                    FileSystemPtr fs, logging::LoggerPtr logger,
                                                    leaseSettings settings);
  // Gives the lock back (Release) if that was not done.
  ~leaseLock();
  leaseLock(const leaseLock&) = delete;
  leaseLock& operator=(const leaseLock&) = delete;

  // Stops the renewals and removes the lock object while it is still ours.
  Status Release();
  // Why the lock no longer holds: another writer took it over, or no renewal succeeded for longer than the
  // lease (then another writer may take it over at any moment). nullopt while it holds.
  std::optional<Error> Lost() const;

 private:
  leaseLock(std::shared_ptr<objectstore::Client> client, FileSystemPtr fs, logging::LoggerPtr logger,
            leaseSettings settings, std::string key, std::string etag, std::string document);
  // Starts the renewals.
  void start();
  void renewals();
  Status renewOnce(const Context& ctx);

  std::shared_ptr<objectstore::Client> client_;
  FileSystemPtr fs_;
  logging::LoggerPtr logger_;
  const leaseSettings settings_;
  const std::string key_;
  const Context stop_;
  mutable std::mutex mu_;
  std::string etag_;       // of our last write
  std::string versionID_;  // of our last write; empty in a bucket without versions
  std::string document_;
  std::optional<Error> lost_;
  std::chrono::steady_clock::time_point renewed_;
  bool released_ = false;
  std::thread renewer_;
};

// The lock as it lies (the writer lock first, else the first other lock object); nullopt when there is
// none.
Result<std::optional<LockHolder>> InspectLease(const Context& ctx, const objectstore::Client& client,
                                               FileSystem& fs, leaseSettings settings);
// Removes the stale lock objects, or with `force` every one; fails with ErrRepositoryLocked while a live
// one is there (without `force`). The holder of the first one removed; nullopt when there was none.
Result<std::optional<LockHolder>> RemoveLease(const Context& ctx, const objectstore::Client& client,
                                              FileSystem& fs, bool force, leaseSettings settings);

}  // namespace holdrim::repository::internal
