// Reading, rebuilding and updating "indexes/catalog.json" of a repository handle.
#include <fmt/format.h>

#include <algorithm>

#include "common/path.h"
#include "repository/internal/atomic_file.h"
#include "repository/internal/format.h"
#include "repository/local.h"

namespace holdrim::repository {

using logging::A;

Result<repository::Catalog> LocalRepository::Catalog(const Context& ctx) {
  std::lock_guard guard(catalogMutex_);
  return loadCatalogLocked(ctx);
}

Result<std::vector<CatalogEntry>> LocalRepository::ListBackups(const Context& ctx) {
  auto catalog = Catalog(ctx);
  if (!catalog) return Fail(catalog.error());
  return std::move(catalog->Entries);
}

Result<repository::Catalog> LocalRepository::loadCatalogLocked(const Context& ctx,
                                                               std::string_view committing) {
  auto bytes = ReadWholeFile(*fs_, catalogPath());
  if (!bytes) {
    if (IsNotExistError(bytes.error())) {
      logger_->Warn("der katalog fehlt und wird aus den manifesten neu aufgebaut");
      return rebuildCatalogLocked(ctx);
    }
    return Fail(Wrap(bytes.error(), "der katalog konnte nicht gelesen werden: %w"));
  }
  auto catalog = decodeCatalog(*bytes);
  if (!catalog) {
    logger_->Warn("der katalog ist unlesbar und wird aus den manifesten neu aufgebaut",
                  {A("error", catalog.error())});
    return rebuildCatalogLocked(ctx);
  }
  if (catalog->RepositoryID != descriptor_.RepositoryID) {
    logger_->Warn(
        "der katalog gehört zu einem anderen repository und wird neu aufgebaut",
        {A("catalog_repository_id", catalog->RepositoryID), A("repository_id", descriptor_.RepositoryID)});
    return rebuildCatalogLocked(ctx);
  }
  if (auto added = addInterruptedCommitsLocked(*catalog, committing); added > 0 && Writable()) {
    if (auto st = writeCatalog(*catalog); !st) return Fail(st.error());
  }
  return catalog;
}

// A commit writes the manifest and then the catalog, and removes its journal only after both. When the
// process or the machine stops between the two, the manifest stands as a complete backup while the catalog
// lacks it, and a later incremental backup would not find its parent. Every journal left behind therefore
// has its backup checked: a manifest that verifies and is missing from the catalog is added to it.
int64_t LocalRepository::addInterruptedCommitsLocked(repository::Catalog& catalog,
                                                     std::string_view committing) {
  auto journals = fs_->ReadDirectory(JoinPath(rootPath_, "journals"));
  if (!journals) return 0;  // without a listing nothing is known to be missing
  constexpr std::string_view kSuffix = ".journal.json";
  int64_t added = 0;
  for (const DirectoryEntry& journal : *journals) {
    const std::string_view name = journal.Name;
    if (journal.IsDirectory || name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
    const std::string id(name.substr(0, name.size() - kSuffix.size()));
    const bool listed = std::any_of(catalog.Entries.begin(), catalog.Entries.end(),
                                    [&](const CatalogEntry& e) { return e.BackupID == id; });
    if (listed || id == committing || !validateBackupIdentifier(id) || !fs_->Stat(manifestPath(id))) continue;
    auto manifest = ReadManifest(Context::Background(), id);
    if (!manifest) continue;
    logger_->Warn("ein abgeschlossenes backup fehlte im katalog und wird nachgetragen", {A("backup_id", id)});
    catalog.Entries.push_back(catalogEntryFromManifest(*manifest));
    ++added;
  }
  if (added > 0) {
    sortCatalogEntries(catalog.Entries);
    catalog.GeneratedAt = now();
  }
  return added;
}

// A rebuild through a read-only handle is returned but not written: without the writer lock the file
// could replace a catalog that a writer is appending to at the same time, and that entry would be lost.
Result<repository::Catalog> LocalRepository::rebuildCatalogLocked(const Context& ctx) {
  auto ids = listManifestBackupIDs();
  if (!ids) return Fail(ids.error());
  repository::Catalog catalog;
  catalog.CatalogVersion = 1;
  catalog.RepositoryID = descriptor_.RepositoryID;
  catalog.GeneratedAt = now();
  catalog.RebuiltFromManifests = true;
  int64_t skipped = 0;
  for (const std::string& id : *ids) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto bytes = ReadWholeFile(*fs_, manifestPath(id));
    if (!bytes) {
      logger_->Error("ein manifest konnte beim wiederaufbau nicht gelesen werden",
                     {A("backup_id", id), A("error", bytes.error())});
      ++skipped;
      continue;
    }
    auto manifest = decodeManifest(*bytes);
    if (!manifest) {
      logger_->Error("ein manifest ist beschädigt und wird nicht in den katalog aufgenommen",
                     {A("backup_id", id), A("error", manifest.error())});
      ++skipped;
      continue;
    }
    if (auto st = VerifyManifest(*manifest); !st) {
      logger_->Error("ein backup ist unvollständig und wird nicht in den katalog aufgenommen",
                     {A("backup_id", id), A("error", st.error())});
      ++skipped;
      continue;
    }
    catalog.Entries.push_back(catalogEntryFromManifest(*manifest));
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
  // The session committing here still has its journal; its backup is added below, not as a leftover.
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
  if (auto st = MakeDirectoryAll(*fs_, directoryOf(catalogPath()), 0700); !st) {
    return Fail(Wrap(st.error(), "das katalogverzeichnis konnte nicht angelegt werden: %w"));
  }
  if (auto st = writeFileAtomically(*fs_, catalogPath(), bytes, 0600); !st) {
    return Fail(Wrap(st.error(), "der katalog konnte nicht geschrieben werden: %w"));
  }
  return {};
}

}  // namespace holdrim::repository
