// Internal to package backupengine: what the check of format 1 (check.cpp) and that of format 2
// (check_packed.cpp) share: the backups as the check goes on, the grouping of findings, and the steps of the
// structure that do not depend on where chunks and entries lie (manifests, catalog, leftovers, the lock).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backupengine/check.h"
#include "backupengine/reader.h"
#include "repository/inspect.h"

namespace holdrim::backupengine {

struct backupState {
  std::string id;
  repository::StoredManifest stored;
  bool usable = false;        // decoded and sealed: its objects and chunks are checked
  std::vector<bool> refused;  // by entry: the entry check refuses it, a restore would leave it out
  std::vector<CheckFinding> damage;
  ChunkReaderPtr reader;
};

// The check as it goes on: the backups with their manifests; the rest as it will be reported.
struct checkReport {
  std::vector<backupState> backups;
  CheckResult result;  // everything but the backups
};

// Findings about chunks, grouped per backup and text, with their objects in the order they were added.
class findingCollector {
 public:
  void add(uint32_t backup, const std::string& kind, const std::string& text, const std::string& chunk,
           const std::string& object) {
    auto& f = groups_[{backup, text}];
    if (f.Kind.empty()) {
      f.Kind = kind;
      f.Text = text;
      f.ChunkID = chunk;
    }
    if (f.Objects.empty() || f.Objects.back() != object) f.Objects.push_back(object);
  }
  void moveInto(checkReport& r) {
    for (auto& [key, f] : groups_) r.backups[key.first].damage.push_back(std::move(f));
    groups_.clear();
  }

 private:
  std::map<std::pair<uint32_t, std::string>, CheckFinding> groups_;
};

// What the catalog check finds besides damage: backups whose session was cut short after their manifest
// was stored, and manifests a forget that was cut short left behind.
struct catalogLeftovers {
  std::set<std::string> interrupted;
  std::vector<std::string> forgottenLeft;
};

// The backups of the repository (or the one asked for), each with its manifest inspected; a backup whose
// manifest vanished meanwhile is left out. A manifest that holds its entries gets the entry check here.
Status inspectBackups(const Context& ctx, const repository::LocalRepository& repository,
                      const std::vector<std::string>& manifestIDs, const std::string& onlyBackup,
                      checkReport& report);
// The catalog against the manifests.
Status checkCatalog(const repository::LocalRepository& repository,
                    const repository::RepositoryContents& contents, const std::string& onlyBackup,
                    checkReport& report, catalogLeftovers& left);
// The leftovers of interrupted work with what the catalog check learnt of them, and the note on the lock.
void reportLeftovers(const repository::LocalRepository& repository,
                     const repository::RepositoryContents& contents, const catalogLeftovers& left,
                     const std::string& onlyBackup, checkReport& report);

// The check of a repository of format 2 (check_packed.cpp).
Result<CheckResult> checkPackedRepository(const Context& ctx,
                                          const repository::LocalRepositoryPtr& repository,
                                          const std::shared_ptr<const repository::SecretSealer>& secrets,
                                          const CheckOptions& options, CheckObserver& observer);

}  // namespace holdrim::backupengine
