// Listing a repository for its check: chunk files (format 1) or packs and index files (format 2), manifest
// files, the catalog file and the leftovers of interrupted sessions, all read-only.
#include "repository/inspect.h"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/path.h"
#include "platform/crypto/hash.h"
#include "repository/chunk_index.h"
#include "repository/internal/atomic_file.h"
#include "repository/internal/documents.h"
#include "repository/internal/forget_journal.h"
#include "repository/internal/format.h"
#include "repository/internal/internals.h"
#include "repository/pack.h"

namespace holdrim::repository {
namespace {

constexpr std::string_view kManifestSuffix = ".manifest.json";
constexpr std::string_view kJournalSuffix = ".journal.json";

struct directoryEntry {
  std::string name;
  bool isDirectory = false;
  int64_t size = 0;
};

// The entries of a directory, sorted by name; a missing directory is empty. Sizes come from one status
// query per entry; an entry that vanished meanwhile is passed over.
Result<std::vector<directoryEntry>> listDirectory(FileSystem& fs, const std::string& path) {
  auto names = fs.ReadDirectory(path);
  if (!names) {
    if (IsNotExistError(names.error())) return std::vector<directoryEntry>{};
    return Fail(Wrap(names.error(), "das verzeichnis konnte nicht gelesen werden: %w"));
  }
  std::vector<directoryEntry> entries;
  entries.reserve(names->size());
  for (auto& e : *names) {
    auto st = fs.Lstat(JoinPath(path, e.Name));
    if (!st) continue;
    entries.push_back({std::move(e.Name), S_ISDIR(st->st_mode), static_cast<int64_t>(st->st_size)});
  }
  return entries;
}

bool isHexPair(std::string_view name) {
  return name.size() == 2 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

void addFile(std::vector<SessionLeftover>& leftovers, const std::string& path, std::string_view name) {
  SessionLeftover l;
  l.Kind = name.starts_with(kTemporaryPrefix) ? LeftoverTemporaryFile : LeftoverUnknownFile;
  l.Path = path;
  leftovers.push_back(std::move(l));
}

// chunks/<2>/<2>/<identifier>: every well-formed identifier in the directory its first four characters
// name is a chunk; everything else there is a leftover.
Status listChunks(const Context& ctx, FileSystem& fs, const std::string& root, RepositoryContents& out) {
  auto first = listDirectory(fs, JoinPath(root, "chunks"));
  if (!first) return Fail(first.error());
  for (const auto& a : *first) {
    const std::string aPath = "chunks/" + a.name;
    if (!a.isDirectory || !isHexPair(a.name)) {
      if (!a.isDirectory) addFile(out.Leftovers, aPath, a.name);
      continue;
    }
    if (auto err = ctx.Err()) return Fail(*err);
    auto second = listDirectory(fs, JoinPath(root, aPath));
    if (!second) return Fail(second.error());
    for (const auto& b : *second) {
      const std::string bPath = aPath + "/" + b.name;
      if (!b.isDirectory || !isHexPair(b.name)) {
        if (!b.isDirectory) addFile(out.Leftovers, bPath, b.name);
        continue;
      }
      auto files = listDirectory(fs, JoinPath(root, bPath));
      if (!files) return Fail(files.error());
      for (const auto& f : *files) {
        if (f.isDirectory) continue;
        const bool inPlace = validateChunkIdentifier(f.name).has_value() &&
                             std::string_view(f.name).substr(0, 2) == a.name &&
                             std::string_view(f.name).substr(2, 2) == b.name;
        if (inPlace) {
          out.Chunks.push_back({f.name, f.size});
        } else {
          addFile(out.Leftovers, bPath + "/" + f.name, f.name);
        }
      }
    }
  }
  std::sort(out.Chunks.begin(), out.Chunks.end(),
            [](const ChunkFile& x, const ChunkFile& y) { return x.Identifier < y.Identifier; });
  return {};
}

SessionLeftover readJournal(const documentPlace& place, const std::string& relative) {
  SessionLeftover l;
  l.Kind = LeftoverJournal;
  l.Path = relative;
  auto journal = readDocument<sessionJournal>(place);
  if (!journal || !*journal) {
    l.Problem = journal ? journal->error().Text() : journal.error().Text();
    return l;
  }
  l.BackupID = (*journal)->BackupID;
  l.State = (*journal)->State;
  l.UpdatedAt = (*journal)->UpdatedAt;
  l.ProcessID = (*journal)->ProcessID;
  return l;
}

SessionLeftover readForgetJournal(const documentPlace& place) {
  SessionLeftover l;
  l.Kind = LeftoverForgetJournal;
  l.Path = std::string(kForgetJournalName);
  auto journal = readDocument<forgetJournal>(place);
  if (!journal || !*journal) {
    l.Problem = journal ? journal->error().Text() : journal.error().Text();
    return l;
  }
  for (const auto& b : (*journal)->Backups) l.ForgottenBackupIDs.push_back(b.BackupID);
  l.UpdatedAt = (*journal)->StartedAt;
  l.ProcessID = (*journal)->ProcessID;
  return l;
}

// "packs/<hh>/<id>" with hh the id's first two digits: the pack's id; nullopt for any other key.
std::optional<std::string> packIDOfKey(std::string_view key) {
  constexpr std::string_view prefix = "packs/";
  if (!key.starts_with(prefix) || key.size() != prefix.size() + 3 + 64) return std::nullopt;
  const std::string_view hh = key.substr(prefix.size(), 2);
  const std::string_view id = key.substr(prefix.size() + 3);
  if (key[prefix.size() + 2] != '/' || !crypto::IsLowerHexDigest(id) || id.substr(0, 2) != hh)
    return std::nullopt;
  return std::string(id);
}

void addUnknown(std::vector<SessionLeftover>& leftovers, std::string key) {
  SessionLeftover l;
  l.Kind = LeftoverUnknownFile;
  l.Path = std::move(key);
  leftovers.push_back(std::move(l));
}

// Format 2: everything through the storage, except the lock and the working directories of a local one.
Result<RepositoryContents> inspectPacked(const Context& ctx, const LocalRepository& repository) {
  using internal::repositoryInternals;
  Storage& storage = *repository.storage();
  RepositoryContents out;
  auto listed = [](const Status& st) -> Status {
    if (!st) return Fail(Wrap(st.error(), "das verzeichnis konnte nicht gelesen werden: %w"));
    return {};
  };
  if (storage.IsLocal()) {
    out.Locked =
        repository.fileSystem().Lstat(JoinPath(repository.RootPath(), "repository.lock")).has_value();
  } else if (auto st = listed(storage.List(ctx, "locks/",
                                           [&](const ObjectInfo&) -> Status {
                                             out.Locked = true;  // every object below locks/ is a lock
                                             return {};
                                           }));
             !st) {
    return Fail(st.error());
  }

  if (auto st = listed(storage.List(ctx, "packs/",
                                    [&](const ObjectInfo& info) -> Status {
                                      if (auto id = packIDOfKey(info.Key)) {
                                        out.Packs.push_back(PackFile{std::move(*id), info.Size, false});
                                      } else {
                                        addUnknown(out.Leftovers, info.Key);
                                      }
                                      return {};
                                    }));
      !st) {
    return Fail(st.error());
  }
  // Only the heads of the index files are read (the ids of packs and of superseded files), which needs no
  // key: 32 bytes per pack, none per chunk.
  std::vector<std::unique_ptr<IndexFile>> heads;
  if (auto st =
          listed(storage.List(ctx, "chunkindex/",
                              [&](const ObjectInfo& info) -> Status {
                                auto id = IndexIDOfKey(info.Key);
                                if (!id) {
                                  addUnknown(out.Leftovers, info.Key);
                                  return {};
                                }
                                IndexFileInfo f{crypto::Hex(*id), info.Size, 0, false, {}};
                                auto head =
                                    IndexFile::OpenHead(ctx, repository.storage(), info.Key, info.Size);
                                if (!head) {
                                  if (Is(head.error(), ErrCanceled) || Is(head.error(), ErrDeadlineExceeded))
                                    return Fail(head.error());
                                  f.Problem = head.error().Text();
                                  heads.push_back(nullptr);
                                } else {
                                  f.Records = (*head)->RecordCount();
                                  heads.push_back(std::move(*head));
                                }
                                out.IndexFiles.push_back(std::move(f));
                                return {};
                              }));
      !st) {
    return Fail(st.error());
  }
  std::vector<std::string> superseded;
  for (const auto& h : heads) {
    if (!h) continue;
    for (const auto& id : h->Supersedes()) superseded.push_back(crypto::Hex(id));
  }
  std::sort(superseded.begin(), superseded.end());
  std::vector<std::string> named;
  for (size_t i = 0; i < heads.size(); ++i) {
    IndexFileInfo& f = out.IndexFiles[i];
    f.Superseded = std::binary_search(superseded.begin(), superseded.end(), f.ID);
    if (f.Superseded) {
      SessionLeftover l;
      l.Kind = LeftoverSupersededIndex;
      l.Path = "chunkindex/" + f.ID;
      out.Leftovers.push_back(std::move(l));
      continue;
    }
    if (!heads[i]) continue;
    for (const auto& id : heads[i]->Packs()) named.push_back(crypto::Hex(id));
  }
  heads.clear();
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  std::vector<std::string> present;
  for (PackFile& p : out.Packs) {
    present.push_back(p.ID);
    p.Indexed = std::binary_search(named.begin(), named.end(), p.ID);
    if (!p.Indexed) {
      SessionLeftover l;
      l.Kind = LeftoverUnindexedPack;
      l.Path = PackKey(*crypto::DigestFromHex(p.ID));
      out.Leftovers.push_back(std::move(l));
    }
  }
  std::sort(present.begin(), present.end());
  for (const auto& id : named) {
    if (!std::binary_search(present.begin(), present.end(), id)) out.MissingPacks.push_back(id);
  }

  if (auto st = listed(
          storage.List(ctx, "manifests/",
                       [&](const ObjectInfo& info) -> Status {
                         const std::string_view name =
                             std::string_view(info.Key).substr(std::string_view("manifests/").size());
                         if (name.find('/') == std::string_view::npos &&
                             name.size() > kManifestSuffix.size() && name.ends_with(kManifestSuffix)) {
                           out.ManifestIDs.emplace_back(name.substr(0, name.size() - kManifestSuffix.size()));
                         }
                         return {};
                       }));
      !st) {
    return Fail(st.error());
  }
  std::sort(out.ManifestIDs.begin(), out.ManifestIDs.end());

  if (auto st = listed(storage.List(ctx, "journals/",
                                    [&](const ObjectInfo& info) -> Status {
                                      if (info.Key == kForgetJournalName) {
                                        out.Leftovers.push_back(readForgetJournal(
                                            repositoryInternals::documentAt(repository, info.Key)));
                                      } else if (info.Key.ends_with(kJournalSuffix) &&
                                                 info.Key.find('/', 9) == std::string::npos) {
                                        out.Leftovers.push_back(readJournal(
                                            repositoryInternals::documentAt(repository, info.Key), info.Key));
                                      } else {
                                        addUnknown(out.Leftovers, info.Key);
                                      }
                                      return {};
                                    }));
      !st) {
    return Fail(st.error());
  }

  if (storage.IsLocal()) {
    auto staging = listDirectory(repository.fileSystem(), JoinPath(repository.RootPath(), "staging"));
    if (!staging) return Fail(staging.error());
    for (const auto& e : *staging) {
      SessionLeftover l;
      l.Kind = e.isDirectory ? LeftoverStaging : LeftoverUnknownFile;
      l.Path = "staging/" + e.name;
      out.Leftovers.push_back(std::move(l));
    }
  }
  // Cut-short writes anywhere: packs and index files written as their bytes came, documents, lock attempts.
  if (auto st = listed(storage.ListTemporary(ctx, "",
                                             [&](const ObjectInfo& info) -> Status {
                                               SessionLeftover l;
                                               l.Kind = LeftoverTemporaryFile;
                                               l.Path = info.Key;
                                               out.Leftovers.push_back(std::move(l));
                                               return {};
                                             }));
      !st) {
    return Fail(st.error());
  }
  std::sort(out.Leftovers.begin(), out.Leftovers.end(),
            [](const SessionLeftover& a, const SessionLeftover& b) { return a.Path < b.Path; });
  return out;
}

}  // namespace

Result<RepositoryContents> InspectRepository(const Context& ctx, const LocalRepository& repository) {
  if (internal::repositoryInternals::packed(repository)) return inspectPacked(ctx, repository);
  const std::string& root = repository.RootPath();
  FileSystem& fs = repository.fileSystem();
  RepositoryContents out;
  out.Locked = fs.Lstat(JoinPath(root, "repository.lock")).has_value();

  if (auto st = listChunks(ctx, fs, root, out); !st) return Fail(st.error());

  auto manifests = listDirectory(fs, JoinPath(root, "manifests"));
  if (!manifests) return Fail(manifests.error());
  for (const auto& m : *manifests) {
    const std::string_view name = m.name;
    if (!m.isDirectory && name.size() > kManifestSuffix.size() && name.ends_with(kManifestSuffix)) {
      out.ManifestIDs.emplace_back(name.substr(0, name.size() - kManifestSuffix.size()));
    } else if (!m.isDirectory && name.starts_with(kTemporaryPrefix)) {
      addFile(out.Leftovers, "manifests/" + m.name, name);
    }
  }

  auto journals = listDirectory(fs, JoinPath(root, "journals"));
  if (!journals) return Fail(journals.error());
  for (const auto& j : *journals) {
    if (j.isDirectory) continue;
    if (std::string_view(j.name).ends_with(kJournalSuffix)) {
      out.Leftovers.push_back(
          readJournal(documentPlace{&fs, JoinPath(root, "journals/" + j.name)}, "journals/" + j.name));
    } else if ("journals/" + j.name == kForgetJournalName) {
      out.Leftovers.push_back(readForgetJournal(documentPlace{&fs, JoinPath(root, kForgetJournalName)}));
    } else {
      addFile(out.Leftovers, "journals/" + j.name, j.name);
    }
  }

  auto staging = listDirectory(fs, JoinPath(root, "staging"));
  if (!staging) return Fail(staging.error());
  for (const auto& s : *staging) {
    SessionLeftover l;
    l.Kind = s.isDirectory ? LeftoverStaging : LeftoverUnknownFile;
    l.Path = "staging/" + s.name;
    out.Leftovers.push_back(std::move(l));
  }

  // Temporary files of lock attempts cut short lie in the root (the next writer removes them).
  auto top = listDirectory(fs, root);
  if (!top) return Fail(top.error());
  for (const auto& e : *top) {
    if (!e.isDirectory && std::string_view(e.name).starts_with(kTemporaryPrefix))
      addFile(out.Leftovers, e.name, e.name);
  }

  // Cut-short atomic writes of the descriptor, the catalog and the data key.
  for (const char* dir : {"format", "indexes", "metadata"}) {
    auto entries = listDirectory(fs, JoinPath(root, dir));
    if (!entries) return Fail(entries.error());
    for (const auto& e : *entries) {
      if (!e.isDirectory && std::string_view(e.name).starts_with(kTemporaryPrefix)) {
        addFile(out.Leftovers, std::string(dir) + "/" + e.name, e.name);
      }
    }
  }
  std::sort(out.Leftovers.begin(), out.Leftovers.end(),
            [](const SessionLeftover& a, const SessionLeftover& b) { return a.Path < b.Path; });
  return out;
}

StoredManifest InspectManifest(const LocalRepository& repository, std::string_view backupID) {
  StoredManifest out;
  if (auto st = validateBackupIdentifier(backupID); !st) {
    out.Check = st;
    return out;
  }
  auto manifest = readManifestDocument(internal::repositoryInternals::documentAt(
      repository, internal::repositoryInternals::manifestKey(backupID)));
  if (!manifest) {
    if (IsNotExistError(manifest.error())) {
      out.Check = Fail(Wrap(ErrBackupNotFound, "%w (kennung {})", backupID));
    } else {
      out.Check = Fail(Wrap(manifest.error(), "das manifest konnte nicht gelesen werden: %w"));
    }
    return out;
  }
  if (!*manifest) {
    out.Check = Fail(manifest->error());
    return out;
  }
  out.Check = VerifyManifest(**manifest);
  out.IdentifierMismatch = (*manifest)->BackupID != backupID;
  out.Manifest = std::move(**manifest);
  return out;
}

Result<StoredCatalog> InspectCatalog(const LocalRepository& repository) {
  StoredCatalog out;
  auto catalog =
      readCatalogDocument(internal::repositoryInternals::documentAt(repository, "indexes/catalog.json"));
  if (!catalog) {
    if (IsNotExistError(catalog.error())) return out;
    return Fail(Wrap(catalog.error(), "der katalog konnte nicht gelesen werden: %w"));
  }
  if (!*catalog) {
    out.State = StoredCatalog::Condition::Unreadable;
    out.Problem = catalog->error();
    return out;
  }
  out.Catalog = std::move(**catalog);
  out.State = out.Catalog.RepositoryID == repository.GetDescriptor().RepositoryID
                  ? StoredCatalog::Condition::Present
                  : StoredCatalog::Condition::Foreign;
  return out;
}

std::vector<std::string> CatalogEntryDifferences(const CatalogEntry& stored, const Manifest& manifest) {
  // Both entries in the catalog's own document form, compared member by member in the record's order.
  const auto a = nlohmann::ordered_json::parse(internal::MarshalCompact(stored));
  const auto b = nlohmann::ordered_json::parse(internal::MarshalCompact(catalogEntryFromManifest(manifest)));
  std::vector<std::string> differences;
  for (const auto& [key, value] : a.items()) {
    if (!b.contains(key) || b[key] != value) differences.push_back(key);
  }
  for (const auto& [key, value] : b.items()) {
    if (!a.contains(key)) differences.push_back(key);
  }
  return differences;
}

}  // namespace holdrim::repository
