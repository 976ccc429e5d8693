// Reading, rebuilding, completing and updating "indexes/catalog.json" of a repository handle.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "common/path.h"
#include "platform/crypto/hash.h"
#include "repository/internal/atomic_file.h"
#include "repository/internal/documents.h"
#include "repository/internal/forget_journal.h"
#include "repository/internal/format.h"
#include "repository/local.h"

namespace holdrim::repository {

using logging::A;

namespace {

// The manifests a forget that was cut short is taking out ("journals/forget.json"): backup identifier and
// the digest of the manifest file it meant. Empty without such a journal; nullopt when the journal cannot
// be read (then nobody can tell which manifests are on their way out).
std::optional<std::map<std::string, std::string>> manifestsBeingForgotten(const documentPlace& place) {
  auto journal = readDocument<forgetJournal>(place);
  if (!journal) {
    if (IsNotExistError(journal.error())) return std::map<std::string, std::string>{};
    return std::nullopt;
  }
  if (!*journal) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& b : (*journal)->Backups) out[b.BackupID] = b.ManifestDigest;
  return out;
}

}  // namespace

Result<repository::Catalog> LocalRepository::Catalog(const Context& ctx) {
  std::lock_guard guard(catalogMutex_);
  return loadCatalogLocked(ctx);
}

Result<std::vector<CatalogEntry>> LocalRepository::ListBackups(const Context& ctx) {
  auto catalog = Catalog(ctx);
  if (!catalog) return Fail(catalog.error());
  return std::move(catalog->Entries);
}

Result<std::vector<std::string>> LocalRepository::AddMissingBackupsToCatalog(const Context& ctx) {
  if (!Writable()) {
    return Fail("das repository wurde nur lesend geöffnet und kann nicht beschrieben werden");
  }
  std::lock_guard guard(catalogMutex_);
  catalogCompletion completion;
  auto catalog = loadCatalogLocked(ctx, {}, &completion);
  if (!catalog) return Fail(catalog.error());
  if (!completion.written) return Fail(completion.written.error());
  return std::move(completion.added);
}

Result<repository::Catalog> LocalRepository::loadCatalogLocked(const Context& ctx,
                                                               std::string_view committing,
                                                               catalogCompletion* completion) {
  if (keepsCatalog()) {
    if (auto kept = keptCatalog()) return std::move(*kept);
  }
  auto file = readCatalogDocument(documentAt("indexes/catalog.json"));
  if (!file) {
    if (IsNotExistError(file.error())) {
      logger_->Warn("der katalog fehlt und wird aus den manifesten neu aufgebaut");
      return rebuildCatalogLocked(ctx);
    }
    return Fail(Wrap(file.error(), "der katalog konnte nicht gelesen werden: %w"));
  }
  if (!*file) {
    logger_->Warn("der katalog ist unlesbar und wird aus den manifesten neu aufgebaut",
                  {A("error", file->error())});
    return rebuildCatalogLocked(ctx);
  }
  repository::Catalog catalog = std::move(**file);
  if (catalog.RepositoryID != descriptor_.RepositoryID) {
    logger_->Warn(
        "der katalog gehört zu einem anderen repository und wird neu aufgebaut",
        {A("catalog_repository_id", catalog.RepositoryID), A("repository_id", descriptor_.RepositoryID)});
    return rebuildCatalogLocked(ctx);
  }
  std::vector<std::string> added = addMissingBackupsLocked(catalog, committing);
  Status written;
  if (!added.empty() && Writable()) {
    // Completing the catalog is a side step: when it cannot be written (a full disk), the caller still
    // works with the completed catalog, and the next writing access tries again.
    written = writeCatalog(catalog);
    if (!written) {
      logger_->Warn("der katalog konnte nicht um fehlende backups ergänzt werden",
                    {A("grund", written.error())});
    } else if (completion == nullptr) {
      for (const auto& id : added) {
        logger_->Warn("ein abgeschlossenes backup fehlte im katalog und wurde nachgetragen",
                      {A("backup_id", id)});
      }
    }
  }
  // A completed catalog that could not be written is not kept: the next load completes it again and tries
  // once more to write it.
  if (keepsCatalog() && written) keepCatalog(&catalog);
  if (completion != nullptr) {
    completion->added = std::move(added);
    completion->written = std::move(written);
  }
  return catalog;
}

std::optional<repository::Catalog> LocalRepository::keptCatalog() {
  std::lock_guard guard(keptCatalogMutex_);
  return keptCatalog_;
}

void LocalRepository::keepCatalog(const repository::Catalog* catalog) {
  std::lock_guard guard(keptCatalogMutex_);
  if (catalog != nullptr) {
    keptCatalog_ = *catalog;
  } else {
    keptCatalog_.reset();
  }
}

// A commit writes the manifest and then the catalog. When the process or the machine stops between the
// two, or the catalog cannot be written (a full disk), the manifest stands as a complete backup while the
// catalog lacks it: the keep rules would never see it, and a later incremental backup would not find its
// parent. Every manifest that the catalog does not list is therefore read, and one that is complete (sealed,
// its checksum right, naming its own identifier) is added. Left out are the backup whose own commit is at
// work (`committing`: it adds itself) and every manifest a forget that was cut short is taking out (it names
// the backup with the digest of that very file; the next forget or prune finishes the forget and removes it).
std::vector<std::string> LocalRepository::addMissingBackupsLocked(repository::Catalog& catalog,
                                                                  std::string_view committing) {
  auto ids = listManifestBackupIDs();
  if (!ids) return {};           // without a listing nothing is known to be missing
  std::set<std::string> listed;  // copies: entries are added below
  for (const auto& e : catalog.Entries) listed.insert(e.BackupID);
  std::optional<std::map<std::string, std::string>> forgotten;
  bool forgottenRead = false;
  std::vector<std::string> added;
  for (const std::string& id : *ids) {
    if (listed.contains(id) || id == committing || !validateBackupIdentifier(id)) continue;
    if (!forgottenRead) {
      forgotten = manifestsBeingForgotten(documentAt(kForgetJournalName));
      forgottenRead = true;
    }
    if (!forgotten) return {};  // an unreadable forget journal: nothing is added back on a guess
    const auto going = forgotten->find(id);
    crypto::Sha256Stream digest;
    std::function<void(std::string_view)> seen;
    if (going != forgotten->end()) seen = [&digest](std::string_view bytes) { digest.Update(bytes); };
    auto manifest = readManifestDocument(documentAt(manifestKey(id)), seen);
    if (!manifest || !*manifest || !VerifyManifest(**manifest) || (*manifest)->BackupID != id) continue;
    if (going != forgotten->end() && digest.FinalHex() == going->second) continue;
    catalog.Entries.push_back(catalogEntryFromManifest(**manifest));
    added.push_back(id);
  }
  if (!added.empty()) {
    sortCatalogEntries(catalog.Entries);
    catalog.GeneratedAt = now();
    catalog.RebuiltFromManifests = false;
  }
  return added;
}

// A rebuild through a read-only handle is returned but not written: without the writer lock the file
// could replace a catalog that a writer is appending to at the same time, and that entry would be lost.
// Manifests that a forget cut short is taking out stay out of the rebuilt catalog, as they stay out of a
// completed one.
Result<repository::Catalog> LocalRepository::rebuildCatalogLocked(const Context& ctx) {
  auto ids = listManifestBackupIDs();
  if (!ids) return Fail(ids.error());
  repository::Catalog catalog;
  catalog.CatalogVersion = 1;
  catalog.RepositoryID = descriptor_.RepositoryID;
  catalog.GeneratedAt = now();
  catalog.RebuiltFromManifests = true;
  const auto forgotten =
      manifestsBeingForgotten(documentAt(kForgetJournalName)).value_or(std::map<std::string, std::string>{});
  int64_t skipped = 0;
  for (const std::string& id : *ids) {
    if (auto err = ctx.Err()) return Fail(*err);
    const auto going = forgotten.find(id);
    crypto::Sha256Stream digest;
    std::function<void(std::string_view)> seen;
    if (going != forgotten.end()) seen = [&digest](std::string_view bytes) { digest.Update(bytes); };
    auto manifest = readManifestDocument(documentAt(manifestKey(id)), seen);
    if (!manifest) {
      logger_->Error("ein manifest konnte beim wiederaufbau nicht gelesen werden",
                     {A("backup_id", id), A("error", manifest.error())});
      ++skipped;
      continue;
    }
    if (!*manifest) {
      logger_->Error("ein manifest ist beschädigt und wird nicht in den katalog aufgenommen",
                     {A("backup_id", id), A("error", manifest->error())});
      ++skipped;
      continue;
    }
    if (auto st = VerifyManifest(**manifest); !st) {
      logger_->Error("ein backup ist unvollständig und wird nicht in den katalog aufgenommen",
                     {A("backup_id", id), A("error", st.error())});
      ++skipped;
      continue;
    }
    if (going != forgotten.end() && digest.FinalHex() == going->second) continue;
    catalog.Entries.push_back(catalogEntryFromManifest(**manifest));
  }
  sortCatalogEntries(catalog.Entries);
  if (Writable()) {
    if (auto st = writeCatalog(catalog); !st) return Fail(st.error());
  }
  logger_->Info(
      "katalog aus den manifesten neu aufgebaut",
      {A("backups", static_cast<int64_t>(catalog.Entries.size())), A("uebersprungene_manifeste", skipped)});
  return catalog;
}

Status LocalRepository::appendToCatalog(const Manifest& manifest) {
  std::lock_guard guard(catalogMutex_);
  // The session committing here has its manifest in place already; its backup is added below.
  auto catalog = loadCatalogLocked(Context::Background(), manifest.BackupID);
  if (!catalog) return Fail(catalog.error());
  CatalogEntry entry = catalogEntryFromManifest(manifest);
  bool replaced = false;
  for (auto& existing : catalog->Entries) {
    if (existing.BackupID == entry.BackupID) {
      existing = entry;
      replaced = true;
      break;
    }
  }
  if (!replaced) catalog->Entries.push_back(std::move(entry));
  sortCatalogEntries(catalog->Entries);
  catalog->GeneratedAt = now();
  catalog->RebuiltFromManifests = false;
  return writeCatalog(*catalog);
}

Status LocalRepository::writeCatalog(const repository::Catalog& catalog) {
  const std::string bytes = encodeCatalog(catalog);
  if (packed()) {
    if (auto st = putDocument("indexes/catalog.json", bytes, 0600); !st) {
      keepCatalog(nullptr);  // what is stored now is not known: the next load reads it
      return Fail(Wrap(st.error(), "der katalog konnte nicht geschrieben werden: %w"));
    }
    if (keepsCatalog()) keepCatalog(&catalog);
    return {};
  }
  if (auto st = MakeDirectoryAll(*fs_, directoryOf(catalogPath()), 0700); !st) {
    return Fail(Wrap(st.error(), "das katalogverzeichnis konnte nicht angelegt werden: %w"));
  }
  if (auto st = writeFileAtomically(*fs_, catalogPath(), bytes, 0600); !st) {
    return Fail(Wrap(st.error(), "der katalog konnte nicht geschrieben werden: %w"));
  }
  return {};
}

}  // namespace holdrim::repository
