// The descriptor file "format/repository.json" that marks a directory as a repository, and the settings
// of a new repository.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/filesystem.h"
#include "common/text.h"
#include "repository/storage_s3.h"

namespace holdrim::repository {

using RepositoryKind = std::string;
inline const RepositoryKind RepositoryKindLocal = "local";
inline const RepositoryKind RepositoryKindHardenedLinux = "hardened_linux";

using HashAlgorithm = std::string;
inline const HashAlgorithm HashAlgorithmSHA256 = "sha256";

inline constexpr const char* RepositoryIdentifier = "holdrim-repository";
// The format versions: 1 keeps one file per chunk and the entries in the manifest; 2 keeps chunks in packs
// with index files and the entries in an entry stream (docs/repository-format.md). This program reads and
// writes both; CurrentFormatVersion is the highest it knows.
inline constexpr int FormatVersionFiles = 1;
inline constexpr int FormatVersionPacks = 2;
inline constexpr int CurrentFormatVersion = FormatVersionPacks;

struct Descriptor {
  std::string Identifier;                   // "identifier": always "holdrim-repository"
  int64_t FormatVersion = 0;                // "format_version"
  std::string RepositoryID;                 // "repository_id": random UUID v4
  std::string Name;                         // "name"
  RepositoryKind Kind;                      // "kind": "local" or "hardened_linux"
  repository::HashAlgorithm HashAlgorithm;  // "hash_algorithm": "sha256"
  int64_t ChunkFanoutDepth = 0;             // "chunk_fanout_depth": 2, in format 2 1 (recorded only)
  bool Immutable = false;                   // "immutable"
  int64_t RetentionSeconds = 0;             // "retention_seconds" (omitted when 0)
  int64_t MinimumRetentionSeconds = 0;      // "minimum_retention_seconds" (omitted when 0)
  bool EncryptionRequired = false;          // "encryption_required"
  TimePoint CreatedAt = ZeroTime();         // "created_at"
  std::string CreatedByVersion;             // "created_by_version"

  // Checks identifier, format version, hash algorithm and repository identifier, in that order
  // (ErrNotRepository, ErrUnsupportedFormat).
  Status Validate() const;
  // RetentionSeconds as a duration; 30 days when it is 0 or negative.
  Duration RetentionPeriod() const;
  // MinimumRetentionSeconds as a duration; zero when it is 0 or negative.
  Duration MinimumRetentionPeriod() const;
};

// The settings of Create.
struct CreateOptions {
  std::string Name;
  std::string Kind;  // empty means "local"
  bool Immutable = false;
  Duration Retention{0};
  Duration MinimumRetention{0};
  bool EncryptionRequired = false;
  std::string CreatedByVersion;
  // The file system the repository is created on and the handle works through; null: the real one.
  FileSystemPtr FileSystem;
  // 1 or 2 (FormatVersionFiles, FormatVersionPacks); anything else is refused with ErrUnsupportedFormat.
  int FormatVersion = FormatVersionFiles;
  // For a location in object storage; unused for a directory.
  ObjectStoreSettings ObjectStore;
};

}  // namespace holdrim::repository
