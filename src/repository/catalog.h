// The catalog "indexes/catalog.json": an index of the complete backups of a repository, one entry per
// backup, newest first. The manifests stay the authority; the catalog is rebuilt from them whenever it is
// missing, unreadable or belongs to another repository.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "repository/manifest.h"

namespace holdrim::repository {

struct CatalogEntry {
  std::string BackupID;                           // "backup_id"
  std::string ChainID;                            // "chain_id"
  std::string ParentBackupID;                     // "parent_backup_id" (omitted when empty)
  repository::BackupType BackupType;              // "backup_type"
  repository::ConsistencyLevel ConsistencyLevel;  // "consistency_level"
  std::string SourceType;                         // "source_type"
  std::string SourceID;                           // "source_id"
  std::string SourceName;                         // "source_name"
  TimePoint StartedAt = ZeroTime();               // "started_at"
  TimePoint CompletedAt = ZeroTime();             // "completed_at"
  int64_t LogicalBytes = 0;                       // "logical_bytes"
  int64_t StoredBytes = 0;                        // "stored_bytes"
  int64_t ChunkCount = 0;                         // "chunk_count": TotalChunkCount of the manifest
  int64_t EntryCount = 0;                         // "entry_count": number of manifest entries
  std::optional<TimePoint> ImmutableUntil;        // "immutable_until" (omitted when absent)
  bool SelfContainedRestore = false;              // "self_contained_restore" (omitted when false)
  std::string ManifestHash;                       // "manifest_hash": ContentHash of the manifest
};

struct Catalog {
  int64_t CatalogVersion = 0;          // "catalog_version": 1
  std::string RepositoryID;            // "repository_id"
  std::vector<CatalogEntry> Entries;   // "entries": written as [] when empty
  TimePoint GeneratedAt = ZeroTime();  // "generated_at"
  bool RebuiltFromManifests = false;   // "rebuilt_from_manifests"
};

}  // namespace holdrim::repository
