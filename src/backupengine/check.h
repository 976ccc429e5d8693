// The check of a repository, which changes nothing in it.
//
// The structure: every manifest's seal, the catalog against the manifests, every referenced chunk present
// with its stored length, and every entry of a sealed manifest through the repository's entry check, the
// one a restore applies before it writes: what it refuses is damage of its object, found from the structure
// alone, and that object's content is not read. With ReadData also the content: every chunk is read once,
// its stored digest compared with what each backup recorded, the block opened and unpacked and its plain
// bytes hashed against the chunk's identifier, and every object's content hash and length computed over its
// chunks in order (objects with the same chunk list, such as an unchanged file in the next backup, once).
//
// In format 2 the structure also reads every entry stream, each entry through the same entry check, notes
// every chunk the entries and the streams refer to and finds it in the index files in force (in sorted runs
// past a memory bound), and compares every index record with the table of its pack. With ReadData every pack
// is read once, on several threads, its bytes against its name, every block opened and hashed against its
// lookup key; then the content hash of every object is checked: of an object of one chunk against that chunk
// (whose block was checked), of an object of several chunks over its chunks in order (objects with the same
// chunk list once). The entry streams are read again only when a chunk has a problem or the content is read,
// so that no entry is held in memory. A repository with a data key needs it (the index names chunks by keyed
// lookup keys), and an encrypted backup too.
//
// Damage is reported per backup with the objects it affects, and in format 2 damage of the packs and index
// files themselves beside it. Chunks that no backup refers to and what interrupted sessions left behind
// (packs no index names, superseded index files, temporary files, journals) are reported too, but they are
// no damage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "repository/inspect.h"
#include "repository/pack_check.h"
#include "repository/repository.h"

namespace holdrim::backupengine {

struct CheckOptions {
  std::string BackupID;  // only this backup (and its leftovers); empty: the whole repository
  bool ReadData = false;
};

// One damage of a backup.
struct CheckFinding {
  // A fixed word for programs: "manifest", "manifest_identifier", "catalog_without_manifest",
  // "missing_from_catalog", "catalog_mismatch", "chunk_missing", "chunk_length", "chunk_digest",
  // "chunk_damaged", "content_hash", "content_size", "entry_stream" (format 2: the stream cannot be read
  // whole), or the kind of the entry check's refusal.
  std::string Kind;
  std::string Text;                  // the German description
  std::string ChunkID;               // the chunk's identifier, when the damage is about one
  std::vector<std::string> Objects;  // the objects it affects, in manifest order
  int64_t EveryObject = -1;          // >= 0: every object of the backup (this many) is affected
};

struct CheckedBackup {
  std::string BackupID;
  std::vector<CheckFinding> Damage;  // empty: sound
};

// A leftover of an interrupted session or write, with what the check learnt about it.
struct CheckLeftover {
  repository::SessionLeftover Leftover;
  // A session journal in state "committing" whose backup is complete but not in the catalog: the session
  // ended after its manifest was stored.
  bool InterruptedCommit = false;
  // A forget journal: the manifests of the backups it took out of the catalog that are still there.
  std::vector<std::string> ManifestsLeft;
};

struct CheckResult {
  std::vector<CheckedBackup> Backups;  // in the order of their identifiers, then those only the catalog lists
  // Distinct chunks the sound entries refer to (format 2: and the entry streams).
  int64_t ChunksChecked = 0;
  // ReadData: plain bytes hashed (format 2: the bytes of the packs read, and the plain bytes of the objects
  // of several chunks hashed).
  int64_t BytesRead = 0;
  // ReadData: distinct chunk lists of files (format 2: of files of several chunks).
  int64_t ObjectsHashed = 0;
  std::vector<repository::ChunkFile> Unreferenced;  // format 1, whole repository only
  // Format 2: damage of packs and index files (each also shows in the backups whose chunks it affects).
  std::vector<repository::ChunkStoreFinding> StoreDamage;
  // Format 2, whole repository only: chunks the index names that no backup refers to, and their stored bytes.
  int64_t UnreferencedBlocks = 0;
  int64_t UnreferencedBytes = 0;
  int64_t PacksRead = 0;  // format 2, ReadData
  std::vector<CheckLeftover> Leftovers;
  std::vector<std::string> Notes;  // German sentences on the state of the repository; no damage
  int64_t DamageCount() const;
  int64_t DamagedBackups() const;
};

// What a caller learns while the content is read. The calls come from one thread at a time.
class CheckObserver {
 public:
  virtual ~CheckObserver() = default;
  // Before the first chunk is read (ReadData only): the plain bytes and the objects to hash.
  virtual void ContentCheckStarted(int64_t /*totalBytes*/, int64_t /*totalObjects*/) {}
  // Plain bytes of an object hashed.
  virtual void ContentRead(int64_t /*plainBytes*/) {}
  // The content of an object (and of those with the same chunk list) is checked.
  virtual void ObjectHashed() {}
};

// Checks the repository; the handle may be read-only. `secrets` opens the data key of encrypted backups
// when their content is read (may be null). Damage is in the result; the call fails only when the check
// cannot be made. Errors: those of InspectRepository and InspectCatalog; ErrInvalidBackupID for a malformed
// BackupID; ErrBackupNotFound ("%w (kennung %s)") when neither a manifest nor the catalog knows the backup
// asked for; "das backup %s kann nicht gelesen werden: %w" (those of
// NewChunkReader) with ReadData; the context's error. No exception leaves it. The observer may be null.
Result<CheckResult> CheckRepository(const Context& ctx, repository::LocalRepositoryPtr repository,
                                    std::shared_ptr<const repository::SecretSealer> secrets,
                                    const CheckOptions& options, CheckObserver* observer);

}  // namespace holdrim::backupengine
