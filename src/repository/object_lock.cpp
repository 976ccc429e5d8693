// Object Lock on an immutable repository in object storage: the retention date of what is written now, and
// at the commit of a backup the retention of every object it needs extended to its date: its packs (also
// those it only refers to through deduplication), the index files naming them, the descriptor and the data
// key. Its own manifest is written with its date.
#include "repository/internal/object_lock.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "repository/internal/pack_store.h"
#include "repository/local.h"

namespace holdrim::repository {

namespace internal {

// Retention requests made side by side: small requests, as many as the client keeps in flight.
constexpr int kRetentionParallelism = objectstore::kDefaultMaxInFlight;

namespace {

TimePoint latestTime() {
  static const TimePoint kLatest = ParseRFC3339("9999-12-31T23:59:59Z").value();
  return kLatest;
}

}  // namespace

Duration retentionSlack(Duration period) {
  return std::min<Duration>(period / 4, std::chrono::hours(24 * 7));
}

TimePoint sharedRetention(TimePoint date, const Descriptor& descriptor) {
  const Duration slack = retentionSlack(descriptor.RetentionPeriod());
  if (date > latestTime() - slack) return latestTime();
  return date + slack;
}

TimePoint RetentionForNewObjects(const Descriptor& descriptor, TimePoint now) {
  const auto period = descriptor.RetentionSeconds > 0
                          ? std::chrono::seconds(descriptor.RetentionSeconds)
                          : std::chrono::duration_cast<std::chrono::seconds>(descriptor.RetentionPeriod());
  // Compared in seconds, so that a period of centuries does not overflow the nanoseconds of a duration.
  if (now.UnixSeconds() + period.count() >= latestTime().UnixSeconds()) return latestTime();
  return sharedRetention(now + period, descriptor);
}

}  // namespace internal

using logging::A;

void LocalRepository::SetReferencedChunkLister(ReferencedChunkLister lister) {
  chunkLister_ = std::move(lister);
}

std::optional<TimePoint> LocalRepository::retentionForNewObjects() const {
  if (!descriptor_.Immutable || storage_->IsLocal()) return std::nullopt;
  return internal::RetentionForNewObjects(descriptor_, now());
}

Status LocalRepository::protectBackupObjects(const Context& ctx, const Manifest& manifest) {
  if (!descriptor_.Immutable || storage_->IsLocal() || !packed() || !manifest.ImmutableUntil) return {};
  auto client = ObjectStoreClientOf(*storage_);
  if (!client) return {};
  const TimePoint date = *manifest.ImmutableUntil;
  const TimePoint extended = internal::sharedRetention(date, descriptor_);
  if (!chunkLister_) {
    return Fail(
        "ein backup eines unveränderlichen repositorys im objektspeicher kann so nicht abgeschlossen werden: "
        "die aufbewahrungsfrist seiner blöcke liesse sich nicht verlängern");
  }

  // The packs it needs: those of its entry stream's chunks and of every chunk its entries refer to.
  std::vector<PackID> packs;
  const auto add = [&](std::string_view chunkID) -> Status {
    auto id = internal::chunkIDOf(chunkID);
    if (!id) return Fail(id.error());
    auto where = packs_->Lookup(ctx, *id);
    if (!where) return Fail(where.error());
    if (!*where) {
      return Fail(
          Wrap(ErrChunkNotFound, "%w: das backup verweist auf den chunk {}, den kein index nennt", chunkID));
    }
    packs.push_back((*where)->Pack);
    // Neighbouring chunks mostly lie in one pack; the list stays short.
    if (packs.size() >= 4096) {
      std::sort(packs.begin(), packs.end());
      packs.erase(std::unique(packs.begin(), packs.end()), packs.end());
    }
    return {};
  };
  if (manifest.EntryStream) {
    for (const auto& chunk : manifest.EntryStream->Chunks) {
      if (auto st = add(chunk.Identifier); !st) return st;
    }
  }
  if (auto st = chunkLister_(ctx, *this, manifest, add); !st) {
    return Fail(Wrap(st.error(), "die blöcke des backups liessen sich nicht bestimmen: %w"));
  }
  std::sort(packs.begin(), packs.end());
  packs.erase(std::unique(packs.begin(), packs.end()), packs.end());

  std::vector<std::string> keys;
  keys.reserve(packs.size() + 8);
  for (const auto& p : packs) keys.push_back(PackKey(p));
  auto indexes = packs_->IndexKeysNaming(ctx, packs);
  if (!indexes) return Fail(indexes.error());
  keys.insert(keys.end(), indexes->begin(), indexes->end());
  keys.emplace_back("format/repository.json");
  if (storage_->Stat(ctx, "metadata/data-key.json")) keys.emplace_back("metadata/data-key.json");

  // Each object keeps a retention at least until the date; one that ends earlier is extended, with the
  // slack on top. What this handle learned of an object saves asking again at the next commit.
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> extendedCount{0};
  std::mutex failureMutex;
  std::optional<Error> failure;
  const auto work = [&] {
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= keys.size()) return;
      {
        std::lock_guard guard(failureMutex);
        if (failure) return;
      }
      const std::string& key = keys[i];
      {
        std::lock_guard guard(retentionMutex_);
        if (auto it = knownRetention_.find(key); it != knownRetention_.end() && it->second >= date) continue;
      }
      Status st;
      auto head = client->Head(ctx, key);
      if (!head) {
        st = Fail(head.error());
      } else if (head->RetainUntil && *head->RetainUntil >= date) {
        std::lock_guard guard(retentionMutex_);
        knownRetention_[key] = *head->RetainUntil;
      } else {
        st = client->PutRetention(ctx, key, head->VersionID, extended);
        if (st) {
          extendedCount.fetch_add(1);
          std::lock_guard guard(retentionMutex_);
          knownRetention_[key] = extended;
        }
      }
      if (!st) {
        std::lock_guard guard(failureMutex);
        if (!failure) {
          failure = Wrap(st.error(), "die aufbewahrungsfrist von {} liess sich nicht bis {} verlängern: %w",
                         Quote(key), FormatRFC3339(date));
        }
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  const size_t n = std::min<size_t>(internal::kRetentionParallelism, keys.size());
  for (size_t i = 1; i < n; ++i) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  if (failure) return Fail(*failure);
  logger_->Info("aufbewahrungsfristen verlängert",
                {A("backup_id", manifest.BackupID), A("objekte", static_cast<int64_t>(keys.size())),
                 A("verlängert", static_cast<int64_t>(extendedCount.load())), A("bis", date)});
  return {};
}

}  // namespace holdrim::repository
