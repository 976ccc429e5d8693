// The writer lock: taking it (or taking over a stale one), giving it back, judging another holder, and
// removing a lock by hand.
//
// Taking the lock: the lock information is written into a new temporary file beside the lock, flushed and
// held with flock(LOCK_EX), and then linked to "repository.lock"; the link fails with EEXIST while another
// lock is there. Whoever reads the lock therefore always finds it complete. A stale lock (its holder ran on
// this machine and is gone) is taken over: the taker opens it, gets flock(LOCK_EX|LOCK_NB) on it (which
// fails while another taker, or a holder judged wrongly, has it), checks that the name still leads to that
// same file with the same content, renames its own complete and flocked lock over it, and only then lets
// the old one go. Of several takers of one stale lock exactly one renames; the others find the new lock and
// its live holder.
#include "repository/lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <optional>
#include <thread>
#include <vector>

#include "common/path.h"
#include "repository/internal/atomic_file.h"
#include "repository/internal/format.h"
#include "repository/internal/lease_lock.h"
#include "repository/internal/lock_holder.h"

namespace holdrim::repository {

using logging::A;

namespace {

// A lock file is read whole (its content is compared before a takeover); anything longer is no lock this
// system wrote.
constexpr size_t kMaxLockFileBytes = 64 * 1024;
// How long a writer waits for another one that is taking over the same stale lock at that moment.
constexpr int kTakeoverAttempts = 100;
constexpr auto kTakeoverPause = std::chrono::milliseconds(20);

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The identifier of this boot of the machine; empty when unknown (no /proc).
std::string BootID(FileSystem& fs) {
  auto id = ReadFileAtMost(fs, "/proc/sys/kernel/random/boot_id", 128);
  return id ? std::string(TrimSpace(*id)) : std::string();
}

// What /proc/<pid>/stat tells of a process: its state letter and its start (field 22, clock ticks after
// boot). Fields are counted after the command name, which may itself hold blanks and parentheses.
struct processStat {
  char state = 0;
  int64_t startTicks = 0;
};

std::optional<processStat> ReadProcessStat(FileSystem& fs, int64_t pid) {
  auto text = ReadFileAtMost(fs, fmt::format("/proc/{}/stat", pid), 4096);
  if (!text) return std::nullopt;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;  // from field 3 (the state) on
  std::string_view rest = std::string_view(*text).substr(close + 1);
  while (!rest.empty()) {
    rest = TrimSpace(rest);
    const auto blank = rest.find(' ');
    fields.push_back(rest.substr(0, blank));
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank);
  }
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  processStat out;
  out.state = fields[0][0];
  const std::string_view ticks = fields[19];  // field 22
  const auto [end, ec] = std::from_chars(ticks.data(), ticks.data() + ticks.size(), out.startTicks);
  if (ec != std::errc() || end != ticks.data() + ticks.size()) out.startTicks = 0;
  return out;
}

// The lock information of this process.
lockInformation OwnLockInformation(FileSystem& fs) {
  lockInformation info;
  info.ProcessID = static_cast<int64_t>(::getpid());
  info.Hostname = HostName();
  info.AcquiredAt = Now();
  info.BootID = BootID(fs);
  if (auto self = ReadProcessStat(fs, info.ProcessID)) info.ProcessStartTicks = self->startTicks;
  return info;
}

// A lock file that is there, opened: its identity and its content as read.
struct existingLock {
  UniqueFd file;
  struct stat identity {};
  std::string content;
  std::optional<lockInformation> info;  // absent: empty, too long or no lock document
};

std::string holderText(const lockInformation& info) {
  return fmt::format("Prozess {} auf {}, seit {}", info.ProcessID, info.Hostname,
                     FormatRFC3339(info.AcquiredAt));
}

// Reads the open file from its start, at most kMaxLockFileBytes (and one byte more, to tell a longer one).
Result<std::string> ReadFromStart(const UniqueFd& file) {
  std::string content(kMaxLockFileBytes + 1, '\0');
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n =
        ::pread(file.Get(), content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", file.Path(), errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  content.resize(done);
  return content;
}

// The lock file at `path`; nullopt when there is none.
Result<std::optional<existingLock>> OpenExistingLock(FileSystem& fs, const std::string& path) {
  auto file = fs.Open(path, O_RDONLY | O_NOFOLLOW);
  if (!file) {
    if (IsNotExistError(file.error())) return std::optional<existingLock>();
    return Fail(file.error());
  }
  existingLock out;
  auto st = file->Stat();
  if (!st) return Fail(st.error());
  out.identity = *st;
  auto content = ReadFromStart(*file);
  if (!content) return Fail(content.error());
  out.content = std::move(*content);
  if (S_ISREG(st->st_mode) && out.content.size() <= kMaxLockFileBytes && !TrimSpace(out.content).empty()) {
    if (auto info = internal::Unmarshal<lockInformation>(out.content)) out.info = std::move(*info);
  }
  out.file = std::move(*file);
  return std::optional<existingLock>(std::move(out));
}

// The holder of the lock judged from this machine. A lock of another host, or one without a host name,
// cannot be judged; one of this host as judgeProcess says.
LockHolder Judge(FileSystem& fs, const existingLock& lock) {
  LockHolder h;
  if (!lock.info) {
    h.Condition = LockHolder::State::Unreadable;
    h.Reason = lock.content.size() > kMaxLockFileBytes ? "die sperrdatei ist zu groß"
               : TrimSpace(lock.content).empty()       ? "die sperrdatei ist leer"
                                                       : "die sperrdatei ist unlesbar";
    return h;
  }
  const lockInformation& info = *lock.info;
  const std::string host = HostName();
  if (info.Hostname.empty() || host.empty() || info.Hostname != host) {
    h.ProcessID = info.ProcessID;
    h.Hostname = info.Hostname;
    h.AcquiredAt = info.AcquiredAt;
    h.Condition = LockHolder::State::OtherHost;
    return h;
  }
  return internal::judgeProcess(fs, info);
}

// Whether someone holds flock on the lock file (a live holder, or a writer taking a stale lock over).
bool FlockHeldElsewhere(const existingLock& lock) {
  if (::flock(lock.file.Get(), LOCK_EX | LOCK_NB) == 0) {
    ::flock(lock.file.Get(), LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

}  // namespace

namespace internal {

std::string lockHostName() {
  return HostName();
}

std::string lockBootID(FileSystem& fs) {
  return BootID(fs);
}

lockInformation ownLockInformation(FileSystem& fs) {
  return OwnLockInformation(fs);
}

// A holder of this host is stale when the machine was started again since (another boot identifier), when
// no process has the number any more (or only its remains, a zombie), or when the process with that number
// started at another time than the one recorded.
LockHolder judgeProcess(FileSystem& fs, const lockInformation& info) {
  LockHolder h;
  h.ProcessID = info.ProcessID;
  h.Hostname = info.Hostname;
  h.AcquiredAt = info.AcquiredAt;
  if (info.ProcessID <= 0 || info.ProcessID > INT_MAX) {
    h.Condition = LockHolder::State::Unreadable;
    h.Reason = "die sperrdatei nennt keinen gültigen prozess";
    return h;
  }
  h.Condition = LockHolder::State::Stale;
  if (const std::string boot = BootID(fs); !info.BootID.empty() && !boot.empty() && info.BootID != boot) {
    h.Reason = "der rechner wurde seither neu gestartet";
    return h;
  }
  if (::kill(static_cast<pid_t>(info.ProcessID), 0) != 0 && errno == ESRCH) {
    h.Reason = "der prozess läuft nicht mehr";
    return h;
  }
  const auto stat = ReadProcessStat(fs, info.ProcessID);
  if (stat && (stat->state == 'Z' || stat->state == 'X')) {
    h.Reason = "der prozess läuft nicht mehr";
    return h;
  }
  if (stat && info.ProcessStartTicks > 0 && stat->startTicks > 0 &&
      stat->startTicks != info.ProcessStartTicks) {
    h.Reason = "die prozessnummer gehört inzwischen einem anderen prozess";
    return h;
  }
  h.Condition = LockHolder::State::Live;
  return h;
}

}  // namespace internal

std::string LockHolder::Description() const {
  if (Condition == State::Unreadable && Hostname.empty() && ProcessID == 0) return Reason;
  lockInformation info;
  info.ProcessID = ProcessID;
  info.Hostname = Hostname;
  info.AcquiredAt = AcquiredAt;
  return holderText(info);
}

// The error for a lock that is held, naming its holder and how the lock is cleared. `held`: a lock that
// counts as stale, but someone keeps flock on it.
Error describeExistingLock(const LockHolder& holder, bool held) {
  switch (holder.Condition) {
    case LockHolder::State::Unreadable:
      return Wrap(ErrRepositoryLocked,
                  "%w ({}: ihr halter ist nicht zu erkennen); läuft kein schreibender vorgang mehr, hebt "
                  "holdrim unlock --force die sperre auf",
                  holder.Reason);
    case LockHolder::State::OtherHost:
      return Wrap(
          ErrRepositoryLocked,
          "%w ({}; ob er noch läuft, ist von diesem rechner aus nicht zu erkennen); läuft dort nichts "
          "mehr, hebt holdrim unlock --force die sperre auf",
          holder.Description());
    case LockHolder::State::Stale:
      if (held) {
        return Wrap(ErrRepositoryLocked,
                    "%w ({}; {}, doch ein anderer vorgang hält die sperre); ist sicher, dass keiner mehr "
                    "schreibt, hebt holdrim unlock --force die sperre auf",
                    holder.Description(), holder.Reason);
      }
      [[fallthrough]];
    case LockHolder::State::Live:
      break;
  }
  return Wrap(ErrRepositoryLocked,
              "%w ({}; der prozess läuft noch); ist sicher, dass er nicht mehr schreibt, hebt holdrim unlock "
              "--force die sperre auf",
              holder.Description());
}

Status LocalRepository::acquireLock() {
  if (!storage_->IsLocal()) {
    internal::leaseSettings settings;
    settings.conditional = !objectStore_.NoConditionalWrites;
    settings.lease = objectStore_.LockLease;
    auto lease = internal::leaseLock::Acquire(Context::Background(), ObjectStoreClientOf(*storage_), fs_,
                                              logger_, settings);
    if (!lease) return Fail(lease.error());
    std::lock_guard guard(lockMutex_);
    lease_ = std::move(*lease);
    lockHeld_ = true;
    return {};
  }
  const std::string path = lockPath();
  const auto failed = [](const Error& cause) {
    return Wrap(cause, "die repository-sperre konnte nicht gesetzt werden: %w");
  };
  auto temp = createTemporaryFile(*fs_, rootPath_);
  if (!temp) return Fail(failed(temp.error()));
  const std::string tempPath = temp->Path();
  const auto discard = [&](Error err) {
    (void)temp->Close();
    (void)fs_->Remove(tempPath);
    return Fail(std::move(err));
  };
  // Ours from the start: whoever finds this file under the lock's name finds it held.
  if (::flock(temp->Get(), LOCK_EX | LOCK_NB) != 0)
    return discard(failed(PathError("flock", tempPath, errno)));
  const lockInformation own = OwnLockInformation(*fs_);
  // A failure to write the information (a full disk) is ignored: the lock holds by the file's existence,
  // and others treat a lock they cannot read as held.
  (void)temp->WriteAll(jsonMarshalIndent(own));
  if (auto st = temp->Sync(); !st) {
    return discard(Wrap(st.error(), "die repository-sperre konnte nicht gesichert werden: %w"));
  }

  std::optional<LockHolder> tookOver;
  for (int attempt = 0;; ++attempt) {
    auto linked = fs_->Link(tempPath, path);
    if (linked) {
      (void)fs_->Remove(tempPath);  // the lock's own name is enough; a name left over is cleared below
      break;
    }
    if (ErrnoOf(linked.error()) != EEXIST) return discard(failed(linked.error()));
    auto existing = OpenExistingLock(*fs_, path);
    if (!existing) {
      LockHolder unreadable;
      unreadable.Reason = "die sperrdatei ist unlesbar (" + existing.error().Text() + ")";
      return discard(describeExistingLock(unreadable));
    }
    if (!*existing) {
      if (attempt < kTakeoverAttempts) continue;  // given back meanwhile: link again
      return discard(ErrRepositoryLocked);
    }
    const LockHolder holder = Judge(*fs_, **existing);
    if (holder.Condition != LockHolder::State::Stale) return discard(describeExistingLock(holder));
    UniqueFd& old = (*existing)->file;
    if (::flock(old.Get(), LOCK_EX | LOCK_NB) != 0) {
      // Another writer takes it over right now (or a holder judged wrongly keeps it): its lock will show.
      if (errno != EWOULDBLOCK || attempt >= kTakeoverAttempts)
        return discard(describeExistingLock(holder, true));
      std::this_thread::sleep_for(kTakeoverPause);
      continue;
    }
    auto now = fs_->Lstat(path);
    auto content = ReadFromStart(old);
    if (!now || now->st_dev != (*existing)->identity.st_dev || now->st_ino != (*existing)->identity.st_ino ||
        !content || *content != (*existing)->content) {
      if (attempt >= kTakeoverAttempts) return discard(describeExistingLock(holder, true));
      continue;  // replaced or given back meanwhile: look again
    }
    if (auto st = fs_->Rename(tempPath, path); !st) return discard(failed(st.error()));
    tookOver = holder;
    break;  // the old file (and its flock) goes with `existing`
  }

  auto identity = temp->Stat();
  std::lock_guard guard(lockMutex_);
  if (identity) lockIdentity_ = {identity->st_dev, identity->st_ino};
  lockHandle_ = UniqueFd(*fs_, temp->Release(), path);
  lockHeld_ = true;
  if (tookOver) {
    logger_->Warn("eine verwaiste schreibsperre wurde übernommen",
                  {A("process_id", tookOver->ProcessID), A("hostname", tookOver->Hostname),
                   A("acquired_at", tookOver->AcquiredAt), A("grund", tookOver->Reason)});
  }
  removeLeftoverLockFiles();
  return {};
}

// Temporary files of lock attempts that ended before their link or their cleanup (a process killed
// there): each that nobody holds flock on goes. One that a writer is preparing right now is held.
void LocalRepository::removeLeftoverLockFiles() {
  auto names = fs_->ReadDirectory(rootPath_);
  if (!names) return;
  for (const auto& e : *names) {
    if (e.IsDirectory || !std::string_view(e.Name).starts_with(kTemporaryPrefix)) continue;
    const std::string path = JoinPath(rootPath_, e.Name);
    auto file = fs_->Open(path, O_RDONLY | O_NOFOLLOW);
    if (!file) continue;
    if (::flock(file->Get(), LOCK_EX | LOCK_NB) != 0) continue;
    auto opened = file->Stat();
    auto named = fs_->Lstat(path);
    if (opened && named && opened->st_dev == named->st_dev && opened->st_ino == named->st_ino) {
      (void)fs_->Remove(path);
    }
  }
}

std::optional<Error> LocalRepository::lockLost() const {
  std::lock_guard guard(lockMutex_);
  if (!lease_) return std::nullopt;
  return lease_->Lost();
}

Status LocalRepository::releaseLock() {
  std::lock_guard guard(lockMutex_);
  if (!lockHeld_) return {};
  if (lease_) {
    lockHeld_ = false;
    auto lease = std::move(lease_);
    return lease->Release();
  }
  // The descriptor is released by close even when close reports an error; it is never closed twice.
  if (auto st = lockHandle_.Close(); !st) {
    // The lock stays held and its file in place; a later Close removes the file.
    return Fail(Wrap(st.error(), "die repository-sperre konnte nicht geschlossen werden: %w"));
  }
  lockHeld_ = false;
  // Only our own lock goes: after `holdrim unlock --force` the name may lead to another writer's by now.
  if (auto named = fs_->Lstat(lockPath());
      named && lockIdentity_ &&
      (named->st_dev != lockIdentity_->first || named->st_ino != lockIdentity_->second)) {
    return {};
  }
  if (auto st = fs_->Remove(lockPath()); !st && !IsNotExistError(st.error())) {
    return Fail(Wrap(st.error(), "die repository-sperre konnte nicht entfernt werden: %w"));
  }
  return {};
}

namespace {

internal::leaseSettings leaseSettingsOf(const LocalRepository& repository) {
  internal::leaseSettings settings;
  settings.conditional = !repository.objectStoreSettings().NoConditionalWrites;
  settings.lease = repository.objectStoreSettings().LockLease;
  return settings;
}

}  // namespace

Result<std::optional<LockHolder>> InspectLock(const LocalRepository& repository) {
  FileSystem& fs = repository.fileSystem();
  if (auto client = ObjectStoreClientOf(*repository.storage())) {
    return internal::InspectLease(Context::Background(), *client, fs, leaseSettingsOf(repository));
  }
  auto existing = OpenExistingLock(fs, JoinPath(repository.RootPath(), "repository.lock"));
  if (!existing) return Fail(Wrap(existing.error(), "die repository-sperre konnte nicht gelesen werden: %w"));
  if (!*existing) return std::optional<LockHolder>();
  LockHolder holder = Judge(fs, **existing);
  if (holder.Condition == LockHolder::State::Stale && FlockHeldElsewhere(**existing)) {
    holder.Condition = LockHolder::State::Live;
    holder.Reason.clear();
  }
  return std::optional<LockHolder>(std::move(holder));
}

Result<std::optional<LockHolder>> RemoveLock(const Context& ctx, const LocalRepository& repository,
                                             bool force) {
  FileSystem& fs = repository.fileSystem();
  if (auto client = ObjectStoreClientOf(*repository.storage())) {
    return internal::RemoveLease(ctx, *client, fs, force, leaseSettingsOf(repository));
  }
  const std::string path = JoinPath(repository.RootPath(), "repository.lock");
  for (int attempt = 0;; ++attempt) {
    auto existing = OpenExistingLock(fs, path);
    if (!existing) {
      if (!force) {
        LockHolder unreadable;
        unreadable.Reason = "die sperrdatei ist unlesbar (" + existing.error().Text() + ")";
        return Fail(describeExistingLock(unreadable));
      }
      // Forced: the file goes even when it cannot be read.
      LockHolder unreadable;
      unreadable.Reason = "die sperrdatei ist unlesbar";
      if (auto st = fs.Remove(path); !st && !IsNotExistError(st.error())) {
        return Fail(Wrap(st.error(), "die repository-sperre konnte nicht entfernt werden: %w"));
      }
      return std::optional<LockHolder>(std::move(unreadable));
    }
    if (!*existing) return std::optional<LockHolder>();
    LockHolder holder = Judge(fs, **existing);
    if (!force && holder.Condition != LockHolder::State::Stale) return Fail(describeExistingLock(holder));
    const bool flocked = ::flock((*existing)->file.Get(), LOCK_EX | LOCK_NB) == 0;
    if (!flocked && !force) {
      if (errno != EWOULDBLOCK || attempt >= kTakeoverAttempts)
        return Fail(describeExistingLock(holder, true));
      std::this_thread::sleep_for(kTakeoverPause);
      continue;
    }
    auto named = fs.Lstat(path);
    if (!named || named->st_dev != (*existing)->identity.st_dev ||
        named->st_ino != (*existing)->identity.st_ino) {
      if (attempt >= kTakeoverAttempts) return Fail(describeExistingLock(holder, true));
      continue;  // replaced or given back meanwhile: judge again
    }
    if (auto st = fs.Remove(path); !st && !IsNotExistError(st.error())) {
      return Fail(Wrap(st.error(), "die repository-sperre konnte nicht entfernt werden: %w"));
    }
    return std::optional<LockHolder>(std::move(holder));
  }
}

}  // namespace holdrim::repository
