// The writer lock in object storage (see internal/lease_lock.h): taking it with a conditional create or,
// without conditional writes, by writing one's own lock and listing; taking over stale locks; renewing the
// lease; judging and removing locks for unlock.
#include "repository/internal/lease_lock.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "platform/crypto/hash.h"
#include "repository/errors.h"
#include "repository/internal/format.h"
#include "repository/internal/lock_holder.h"

namespace holdrim::repository {

// Content of a lock object: the members of the local lock, and the lease.
struct leaseInformation {
  int64_t ProcessID = 0;              // "process_id"
  std::string Hostname;               // "hostname"
  TimePoint AcquiredAt = ZeroTime();  // "acquired_at"
  std::string BootID;                 // "boot_id" (omitted when unknown)
  int64_t ProcessStartTicks = 0;      // "process_start_ticks" (omitted when unknown)
  TimePoint RenewedAt = ZeroTime();   // "renewed_at": the holder's clock at its last renewal
  int64_t LeaseSeconds = 0;           // "lease_seconds": stale after this long without renewal
};

namespace internal {

template <>
struct Schema<leaseInformation> {
  static constexpr const char* kName = "leaseInformation";
  template <class V, class R>
  static void Visit(V& v, R& r) {
    v("process_id", r.ProcessID);
    v("hostname", r.Hostname);
    v("acquired_at", r.AcquiredAt);
    v("boot_id", r.BootID, O::WhenEmpty);
    v("process_start_ticks", r.ProcessStartTicks, O::WhenEmpty);
    v("renewed_at", r.RenewedAt);
    v("lease_seconds", r.LeaseSeconds);
  }
};

namespace {

using logging::A;

constexpr uint64_t kMaxLockBytes = 64 * 1024;
// Rounds of taking the lock while other writers come and go at the same moment.
constexpr int kAcquireAttempts = 6;

std::span<const std::byte> bytesOf(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

Duration leaseOf(const leaseSettings& s) {
  return s.lease > Duration::zero() ? s.lease : Duration(kDefaultLease);
}

Error lockFailed(const Error& cause) {
  return Wrap(cause, "die repository-sperre konnte nicht gesetzt werden: %w");
}

// A lock object as read: its key, version, content and age on the store's clock.
struct foundLock {
  std::string key;
  std::string etag;
  std::string versionID;
  std::optional<leaseInformation> info;
  std::string problem;  // why the content is no lock document
  Duration age{0};
};

Result<std::optional<foundLock>> readLock(const Context& ctx, const objectstore::Client& client,
                                          const std::string& key) {
  for (int attempt = 0;; ++attempt) {
    auto head = client.Head(ctx, key);
    if (!head) {
      if (Is(head.error(), objectstore::ErrNotFound)) return std::optional<foundLock>();
      return Fail(head.error());
    }
    objectstore::GetOptions get;
    get.Range = objectstore::ByteRange{0, kMaxLockBytes + 1};
    get.IfMatch = head->ETag;
    auto body = client.GetObject(ctx, key, get);
    if (!body) {
      // Renewed or given back between the two requests: looked at again.
      if ((Is(body.error(), objectstore::ErrChanged) || Is(body.error(), objectstore::ErrNotFound)) &&
          attempt < 3) {
        continue;
      }
      if (Is(body.error(), objectstore::ErrNotFound)) return std::optional<foundLock>();
      return Fail(body.error());
    }
    foundLock out;
    out.key = key;
    out.etag = head->ETag;
    out.versionID = head->VersionID;
    const TimePoint serverNow = head->ServerTime ? *head->ServerTime : Now();
    out.age = serverNow > head->LastModified ? Duration(serverNow - head->LastModified) : Duration{0};
    const std::string_view text(reinterpret_cast<const char*>(body->Body.data()), body->Body.size());
    if (body->ObjectSize > kMaxLockBytes) {
      out.problem = "die sperre ist zu groß";
    } else if (TrimSpace(text).empty()) {
      out.problem = "die sperre ist leer";
    } else if (auto info = Unmarshal<leaseInformation>(text)) {
      out.info = std::move(*info);
    } else {
      out.problem = "die sperre ist unlesbar";
    }
    return std::optional<foundLock>(std::move(out));
  }
}

// The holder as this machine sees it: one of this machine (same host name and boot identifier) by its
// process; any other by its lease, on the store's clock.
LockHolder judge(FileSystem& fs, const foundLock& lock, const leaseSettings& settings) {
  LockHolder h;
  if (!lock.info) {
    h.Condition = LockHolder::State::Unreadable;
    h.Reason = lock.problem;
    return h;
  }
  const leaseInformation& info = *lock.info;
  h.ProcessID = info.ProcessID;
  h.Hostname = info.Hostname;
  h.AcquiredAt = info.AcquiredAt;
  const std::string boot = lockBootID(fs);
  if (!info.Hostname.empty() && info.Hostname == lockHostName() && !info.BootID.empty() &&
      info.BootID == boot) {
    lockInformation process;
    process.ProcessID = info.ProcessID;
    process.Hostname = info.Hostname;
    process.AcquiredAt = info.AcquiredAt;
    process.BootID = info.BootID;
    process.ProcessStartTicks = info.ProcessStartTicks;
    return judgeProcess(fs, process);
  }
  const Duration lease =
      info.LeaseSeconds > 0 ? Duration(std::chrono::seconds(info.LeaseSeconds)) : leaseOf(settings);
  if (lock.age > lease) {
    h.Condition = LockHolder::State::Stale;
    h.Reason = fmt::format("die sperre wurde seit {} nicht erneuert",
                           FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(lock.age)));
    return h;
  }
  h.Condition = LockHolder::State::Live;
  return h;
}

// Removes a lock object that was read: the version read (and in a bucket that keeps versions every other
// one of the key, as leftovers of holders that ended without giving their lock back), or, without
// versions, the object while it is still the one read.
Status removeLock(const Context& ctx, const objectstore::Client& client, const foundLock& lock) {
  if (lock.versionID.empty()) {
    auto head = client.Head(ctx, lock.key);
    if (!head) return Is(head.error(), objectstore::ErrNotFound) ? Status() : Status(Fail(head.error()));
    if (head->ETag != lock.etag) return {};  // renewed or replaced meanwhile: no longer the lock judged
    return client.Delete(ctx, lock.key);
  }
  std::vector<std::string> versions{lock.versionID};
  (void)client.ListVersions(ctx, lock.key, [&](const objectstore::ObjectVersion& v) -> Status {
    if (v.Key == lock.key && v.VersionID != lock.versionID && !v.IsLatest) versions.push_back(v.VersionID);
    return {};
  });
  for (const auto& v : versions) {
    if (auto st = client.Delete(ctx, lock.key, v); !st) return st;
  }
  return {};
}

// Every lock object but `own`, judged; stale ones removed (each named in a WARN line). The first one that
// is not stale, when there is one.
Result<std::optional<LockHolder>> othersHolding(const Context& ctx, const objectstore::Client& client,
                                                FileSystem& fs, const logging::LoggerPtr& logger,
                                                const leaseSettings& settings, const std::string& own) {
  std::vector<std::string> keys;
  auto listed = client.ListAll(ctx, kLockPrefix, [&](const objectstore::ObjectInfo& o) -> Status {
    if (o.Key != own) keys.push_back(o.Key);
    return {};
  });
  if (!listed) return Fail(lockFailed(listed.error()));
  for (const auto& key : keys) {
    auto found = readLock(ctx, client, key);
    if (!found) return Fail(lockFailed(found.error()));
    if (!*found) continue;
    const LockHolder h = judge(fs, **found, settings);
    if (h.Condition != LockHolder::State::Stale) return std::optional<LockHolder>(h);
    if (auto st = removeLock(ctx, client, **found); !st) return Fail(lockFailed(st.error()));
    logger->Warn("eine verwaiste schreibsperre wurde übernommen",
                 {A("process_id", h.ProcessID), A("hostname", h.Hostname), A("acquired_at", h.AcquiredAt),
                  A("grund", h.Reason)});
  }
  return std::optional<LockHolder>();
}

std::string documentFor(const lockInformation& own, TimePoint renewedAt, Duration lease) {
  leaseInformation info;
  info.ProcessID = own.ProcessID;
  info.Hostname = own.Hostname;
  info.AcquiredAt = own.AcquiredAt;
  info.BootID = own.BootID;
  info.ProcessStartTicks = own.ProcessStartTicks;
  info.RenewedAt = renewedAt;
  info.LeaseSeconds = std::chrono::duration_cast<std::chrono::seconds>(lease).count();
  return MarshalIndent(info);
}

Result<std::string> randomHolderName() {
  std::array<std::byte, 16> random{};
  if (auto st = crypto::RandomBytes(random); !st) return Fail(st.error());
  return crypto::Hex(std::span<const std::byte>(random));
}

}  // namespace

leaseLock::leaseLock(std::shared_ptr<objectstore::Client> client, FileSystemPtr fs, logging::LoggerPtr logger,
                     leaseSettings settings, std::string key, std::string etag, std::string document)
    : client_(std::move(client)),
      fs_(std::move(fs)),
      logger_(std::move(logger)),
      settings_(settings),
      key_(std::move(key)),
      stop_(Context::Background().WithCancel()),
      etag_(std::move(etag)),
      document_(std::move(document)),
      renewed_(std::chrono::steady_clock::now()) {}

Result<std::unique_ptr<leaseLock>> leaseLock::Acquire(const Context& ctx,
                                                      std::shared_ptr<objectstore::Client> client,
                                                      FileSystemPtr fs, logging::LoggerPtr logger,
                                                      leaseSettings settings) {
  const Duration lease = leaseOf(settings);
  const lockInformation own = ownLockInformation(*fs);
  const std::string document = documentFor(own, Now(), lease);
  std::string key;
  objectstore::PutResult written;
  std::optional<LockHolder> tookOver;
  std::string replacedVersion;

  if (settings.conditional) {
    key = std::string(kWriterLockKey);
    bool held = false;
    for (int attempt = 0; attempt < kAcquireAttempts && !held; ++attempt) {
      objectstore::PutOptions create;
      create.IfNoneMatch = true;
      auto put = client->Put(ctx, key, bytesOf(document), create);
      if (put) {
        written = *put;
        held = true;
        break;
      }
      if (!Is(put.error(), objectstore::ErrAlreadyExists)) return Fail(lockFailed(put.error()));
      auto found = readLock(ctx, *client, key);
      if (!found) return Fail(lockFailed(found.error()));
      if (!*found) continue;  // given back meanwhile
      const LockHolder h = judge(*fs, **found, settings);
      if (h.Condition != LockHolder::State::Stale) return Fail(describeExistingLock(h));
      // Replaced only while it is the very lock judged stale: of two takers one wins.
      objectstore::PutOptions replace;
      replace.IfMatch = (*found)->etag;
      auto taken = client->Put(ctx, key, bytesOf(document), replace);
      if (taken) {
        written = *taken;
        tookOver = h;
        replacedVersion = (*found)->versionID;
        held = true;
      } else if (!Is(taken.error(), objectstore::ErrChanged)) {
        return Fail(lockFailed(taken.error()));
      }
    }
    if (!held) return Fail(ErrRepositoryLocked);
    std::unique_ptr<leaseLock> lock(new leaseLock(client, fs, logger, settings, key, written.ETag, document));
    lock->versionID_ = written.VersionID;
    // A writer of the other protocol may hold a lock object of its own.
    auto others = othersHolding(ctx, *client, *fs, logger, settings, key);
    if (!others || *others) {
      (void)lock->Release();
      if (!others) return Fail(others.error());
      return Fail(describeExistingLock(**others));
    }
    if (!replacedVersion.empty()) (void)client->Delete(ctx, key, replacedVersion);
    if (tookOver) {
      logger->Warn("eine verwaiste schreibsperre wurde übernommen",
                   {A("process_id", tookOver->ProcessID), A("hostname", tookOver->Hostname),
                    A("acquired_at", tookOver->AcquiredAt), A("grund", tookOver->Reason)});
    }
    lock->start();
    return lock;
  }

  auto holder = randomHolderName();
  if (!holder) return Fail(lockFailed(holder.error()));
  key = std::string(kLockPrefix) + *holder + ".json";
  std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    // Another live writer before ours is written: the lock is taken.
    auto before = othersHolding(ctx, *client, *fs, logger, settings, key);
    if (!before) return Fail(before.error());
    if (*before) return Fail(describeExistingLock(**before));
    auto put = client->Put(ctx, key, bytesOf(document));
    if (!put) return Fail(lockFailed(put.error()));
    auto after = othersHolding(ctx, *client, *fs, logger, settings, key);
    if (after && !*after) {
      std::unique_ptr<leaseLock> lock(new leaseLock(client, fs, logger, settings, key, put->ETag, document));
      lock->versionID_ = put->VersionID;
      lock->start();
      return lock;
    }
    // Another writer came at the same moment: ours goes again, and after a pause of random length one of
    // the two finds the other's lock in place.
    foundLock mine{key, put->ETag, put->VersionID, std::nullopt, {}, Duration{0}};
    (void)removeLock(ctx, *client, mine);
    if (!after) return Fail(after.error());
    if (attempt + 1 >= kAcquireAttempts) return Fail(describeExistingLock(**after));
    std::uniform_int_distribution<int> pause(100, 400 * (attempt + 1));
    if (auto st = ctx.Wait(std::chrono::milliseconds(pause(rng))); !st) return Fail(st.error());
  }
}

leaseLock::~leaseLock() {
  (void)Release();
}

void leaseLock::start() {
  renewer_ = std::thread([this] { renewals(); });
}

std::optional<Error> leaseLock::Lost() const {
  std::lock_guard guard(mu_);
  if (lost_) return lost_;
  const auto since = std::chrono::steady_clock::now() - renewed_;
  if (since > leaseOf(settings_)) {
    return Error(
        fmt::format("die schreibsperre im objektspeicher liess sich seit {} nicht erneuern; ein "
                    "anderer vorgang darf sie inzwischen übernehmen",
                    FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(since))));
  }
  return std::nullopt;
}

Status leaseLock::renewOnce(const Context& ctx) {
  std::string etag;
  std::string version;
  {
    std::lock_guard guard(mu_);
    etag = etag_;
    version = versionID_;
  }
  auto own = Unmarshal<leaseInformation>(document_);
  if (!own) return Fail(own.error());
  own->RenewedAt = Now();
  const std::string document = MarshalIndent(*own);
  objectstore::PutOptions replace;
  if (settings_.conditional) {
    replace.IfMatch = etag;
  } else {
    // Without conditions: renewed only while the lock object is still the one written last.
    auto head = client_->Head(ctx, key_);
    if (!head) {
      if (Is(head.error(), objectstore::ErrNotFound)) {
        return Fail(Wrap(ErrRepositoryLocked, "die schreibsperre wurde entfernt: %w"));
      }
      return Fail(head.error());
    }
    if (head->ETag != etag) return Fail(Wrap(ErrRepositoryLocked, "die schreibsperre wurde ersetzt: %w"));
  }
  auto put = client_->Put(ctx, key_, bytesOf(document), replace);
  if (!put) {
    if (Is(put.error(), objectstore::ErrChanged)) {
      return Fail(
          Wrap(ErrRepositoryLocked, "die schreibsperre wurde von einem anderen vorgang übernommen: %w"));
    }
    return Fail(put.error());
  }
  {
    std::lock_guard guard(mu_);
    etag_ = put->ETag;
    versionID_ = put->VersionID;
    renewed_ = std::chrono::steady_clock::now();
  }
  // The version renewed is of no use to anyone; it does not pile up in a bucket that keeps versions.
  if (!version.empty() && version != put->VersionID) (void)client_->Delete(ctx, key_, version);
  return {};
}

void leaseLock::renewals() {
  const Duration interval = leaseOf(settings_) / 5;
  for (;;) {
    if (!stop_.Wait(interval)) return;
    auto st = renewOnce(stop_);
    if (st) continue;
    if (stop_.Done()) return;
    if (Is(st.error(), ErrRepositoryLocked)) {
      {
        std::lock_guard guard(mu_);
        lost_ = st.error();
      }
      logger_->Error("die schreibsperre ging verloren; der vorgang schliesst nichts mehr ab",
                     {A("grund", st.error())});
      return;
    }
    if (auto lost = Lost()) {
      logger_->Error("die schreibsperre ging verloren; der vorgang schliesst nichts mehr ab",
                     {A("grund", *lost)});
      return;
    }
    logger_->Warn("die schreibsperre im objektspeicher liess sich nicht erneuern; es wird weiter versucht",
                  {A("grund", st.error())});
  }
}

Status leaseLock::Release() {
  stop_.Cancel();
  if (renewer_.joinable()) renewer_.join();
  std::lock_guard guard(mu_);
  if (released_) return {};
  released_ = true;
  if (lost_) return {};  // no longer ours
  foundLock mine{key_, etag_, versionID_, std::nullopt, {}, Duration{0}};
  if (auto st = removeLock(Context::Background(), *client_, mine); !st) {
    return Fail(Wrap(st.error(), "die repository-sperre konnte nicht entfernt werden: %w"));
  }
  return {};
}

Result<std::optional<LockHolder>> InspectLease(const Context& ctx, const objectstore::Client& client,
                                               FileSystem& fs, leaseSettings settings) {
  std::vector<std::string> keys;
  auto listed = client.ListAll(ctx, kLockPrefix, [&](const objectstore::ObjectInfo& o) -> Status {
    keys.push_back(o.Key);
    return {};
  });
  if (!listed) return Fail(Wrap(listed.error(), "die repository-sperre konnte nicht gelesen werden: %w"));
  std::stable_partition(keys.begin(), keys.end(), [](const std::string& k) { return k == kWriterLockKey; });
  for (const auto& key : keys) {
    auto found = readLock(ctx, client, key);
    if (!found) return Fail(Wrap(found.error(), "die repository-sperre konnte nicht gelesen werden: %w"));
    if (*found) return std::optional<LockHolder>(judge(fs, **found, settings));
  }
  return std::optional<LockHolder>();
}

Result<std::optional<LockHolder>> RemoveLease(const Context& ctx, const objectstore::Client& client,
                                              FileSystem& fs, bool force, leaseSettings settings) {
  std::vector<std::string> keys;
  auto listed = client.ListAll(ctx, kLockPrefix, [&](const objectstore::ObjectInfo& o) -> Status {
    keys.push_back(o.Key);
    return {};
  });
  if (!listed) return Fail(Wrap(listed.error(), "die repository-sperre konnte nicht gelesen werden: %w"));
  std::vector<std::pair<foundLock, LockHolder>> locks;
  for (const auto& key : keys) {
    auto found = readLock(ctx, client, key);
    if (!found) return Fail(Wrap(found.error(), "die repository-sperre konnte nicht gelesen werden: %w"));
    if (!*found) continue;
    LockHolder h = judge(fs, **found, settings);
    if (!force && h.Condition != LockHolder::State::Stale) return Fail(describeExistingLock(h));
    locks.emplace_back(std::move(**found), std::move(h));
  }
  std::optional<LockHolder> first;
  for (const auto& [lock, holder] : locks) {
    if (auto st = removeLock(ctx, client, lock); !st) {
      return Fail(Wrap(st.error(), "die repository-sperre konnte nicht entfernt werden: %w"));
    }
    if (!first) first = holder;
  }
  return first;
}

}  // namespace internal
}  // namespace holdrim::repository
