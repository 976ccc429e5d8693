// The journal of a forget run, "journals/forget.json": written (durably) before the catalog loses the
// backups it names, removed once their manifests are gone and that removal is flushed. A journal found
// later tells of a run that stopped in between: its manifests may still lie beside a catalog that no
// longer lists them, and the next forget or prune removes them. Internal to the package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "repository/internal/format.h"

namespace holdrim::repository {

inline constexpr std::string_view kForgetJournalName = "journals/forget.json";

struct forgottenBackup {
  std::string BackupID;        // "backup_id"
  std::string ManifestDigest;  // "manifest_digest": hex SHA-256 of the manifest file; empty without one
};

struct forgetJournal {
  std::vector<forgottenBackup> Backups;  // "backups"
  TimePoint StartedAt = ZeroTime();      // "started_at"
  int64_t ProcessID = 0;                 // "process_id"
};

namespace internal {

template <>
struct Schema<forgottenBackup> {
  static constexpr const char* kName = "forgottenBackup";
  template <class V, class R>
  static void Visit(V& v, R& r) {
    v("backup_id", r.BackupID);
    v("manifest_digest", r.ManifestDigest, Omit::WhenEmpty);
  }
};

template <>
struct Schema<forgetJournal> {
  static constexpr const char* kName = "forgetJournal";
  template <class V, class R>
  static void Visit(V& v, R& r) {
    v("backups", r.Backups);
    v("started_at", r.StartedAt);
    v("process_id", r.ProcessID);
  }
};

}  // namespace internal
}  // namespace holdrim::repository
