// Creating, opening and closing a repository, its layout, the descriptor checks and the writer lock.
#include "repository/local.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/path.h"
#include "common/uuid.h"
#include "repository/internal/atomic_file.h"
#include "repository/internal/documents.h"
#include "repository/internal/format.h"
#include "repository/internal/lease_lock.h"
#include "repository/internal/object_lock.h"
#include "repository/internal/pack_store.h"

namespace holdrim::repository {
namespace {

using logging::A;

// The subdirectories of a repository of format 1, always created in this order. A repository of format 2
// gets its directories from its storage as files go into them.
constexpr const char* kLayoutOrder[] = {"format",   "manifests",    "chunks",   "indexes",
                                        "journals", "verification", "metadata", "staging"};

// The key is relative to the storage's root. For a local repository it names the same file as
// descriptorPath, so this spelling and the literal paths to format/repository.json have to stay
// equal.
constexpr std::string_view kDescriptorKey = "format/repository.json";

// The repository's root as a clean absolute path.
Result<std::string> ResolveRoot(std::string_view path) {
  auto root = holdrim::AbsolutePath(path);
  if (!root) return Fail(Wrap(root.error(), "der repository-pfad konnte nicht aufgelöst werden: %w"));
  return root;
}

// Gives timeSource_ a plain function to hold, so that now() goes through the handle's member
// instead of calling the clock directly.
TimePoint SystemNow() {
  return Now();
}

// The bucket of a new repository in object storage: created when it is missing (with object lock for an
// immutable repository), checked for object lock when it is one, and the store checked for the conditional
// writes the writer lock relies on. A key that may not create buckets goes on with the bucket as it is.
Status prepareBucket(const Context& ctx, Storage& storage, bool immutable,
                     const ObjectStoreSettings& settings) {
  // The client is used without a null check, so the storage must be one made by OpenObjectStorage.
  // Create keeps to that by calling this for remote locations only.
  auto client = ObjectStoreClientOf(storage);
  const std::string bucket = client->location().Bucket;
  // An existing bucket counts as success here. Its properties are then still unknown, which is why
  // the checks below run whether or not this call made the bucket.
  if (auto st = client->CreateBucket(ctx, immutable); !st && !Is(st.error(), objectstore::ErrAlreadyExists)) {
    const auto* e = As<objectstore::S3Error>(st.error());
    // Status and code must both match to go on. A 403 with another code, such as
    // SignatureDoesNotMatch, means that the credentials or the request are wrong, and it ends the
    // creation with the store's own error.
    if (!e || e->StatusCode != 403 || e->Code != "AccessDenied") {
      return Fail(Wrap(st.error(), "der bucket {} konnte nicht angelegt werden: %w", Quote(bucket)));
    }
  }
  // Object lock is asked for even after a successful creation, because the bucket may have existed
  // before or the creation may have been denied. A failed query and a plain "no" give different
  // errors, so an unanswered question is not reported as a missing object lock.
  if (immutable) {
    auto locked = client->BucketObjectLockEnabled(ctx);
    if (!locked) {
      return Fail(Wrap(locked.error(), "ob der bucket {} object lock kennt, liess sich nicht erfragen: %w",
                       Quote(bucket)));
    }
    if (!*locked) {
      return Fail(fmt::format(
          "ein unveränderliches repository im objektspeicher braucht einen bucket mit object lock; der "
          "bucket "
          "{} hat es nicht eingeschaltet (object lock lässt sich nur beim anlegen eines buckets einschalten: "
          "einen neuen bucket wählen, den holdrim init mit object lock anlegt)",
          Quote(bucket)));
    }
  }
  // With NoConditionalWrites set the store is not probed at all, since the writer lock then does
  // without such writes.
  if (!settings.NoConditionalWrites) {
    auto honoured = client->ConditionalWritesHonoured(ctx);
    if (!honoured) {
      return Fail(Wrap(honoured.error(),
                       "ob der objektspeicher bedingte schreibvorgänge beachtet, liess sich "
                       "nicht prüfen: %w"));
    }
    if (!*honoured) {
      // radosgw passes them over in a bucket that keeps versions, as every bucket with object lock does.
      return Fail(
          Wrap(objectstore::ErrConditionalWritesIgnored,
               "%w{}; mit --s3-no-conditional-writes sperrt holdrim ohne sie, mit einem zeitfenster, in "
               "dem zwei schreiber zugleich beginnen können (siehe README)",
               immutable ? " (manche objektspeicher übergehen sie in buckets mit object lock)" : ""));
    }
  }
  return {};
}

}  // namespace

// ---- Descriptor -----------------------------------------------------------------------------------

std::string encodeDescriptor(const Descriptor& descriptor) {
  return internal::MarshalIndent(descriptor);
}

// Any parse failure becomes ErrNotRepository and the parser's own error is dropped. The fields are
// not judged here; that is left to Validate.
Result<Descriptor> decodeDescriptor(std::string_view bytes) {
  auto d = internal::Unmarshal<Descriptor>(bytes);
  if (!d) return Fail(Wrap(ErrNotRepository, "%w: der descriptor ist unlesbar"));
  return d;
}

// The order decides which error the user sees. A foreign document fails on its identifier before
// its version is looked at, and a newer format is reported as such before its hash algorithm could
// be called unknown. A version of 0, as a missing number would leave it, passes the upper limit
// and is caught by the lower one.
Status Descriptor::Validate() const {
  if (Identifier != RepositoryIdentifier) return Fail(ErrNotRepository);
  if (FormatVersion > CurrentFormatVersion) {
    return Fail(Wrap(ErrUnsupportedFormat, "%w: gefunden wurde Version {}, unterstützt wird bis Version {}",
                     FormatVersion, CurrentFormatVersion));
  }
  if (FormatVersion < 1) {
    return Fail(Wrap(ErrUnsupportedFormat, "%w: die Formatversion {} ist ungültig", FormatVersion));
  }
  if (HashAlgorithm != HashAlgorithmSHA256) {
    return Fail(Wrap(ErrUnsupportedFormat, "%w: das Hashverfahren {} ist unbekannt", Quote(HashAlgorithm)));
  }
  if (RepositoryID.empty()) return Fail(Wrap(ErrNotRepository, "%w: dem Repository fehlt seine Kennung"));
  return {};
}

// Zero or a negative number stands for "not set" and gives 720 hours, which is 30 days.
Duration Descriptor::RetentionPeriod() const {
  if (RetentionSeconds <= 0) return std::chrono::hours(720);
  // Values beyond what a duration in nanoseconds can hold (about 292 years) are clipped to it.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1'000'000'000;
  // The limit works out at 9,223,372,036 seconds. A stored 10,000,000,000 is cut down to it;
  // without the cut the conversion to nanoseconds would exceed 64 bits and overflow.
  return std::chrono::seconds(std::min(RetentionSeconds, kMaxSeconds));
}

// Unlike RetentionPeriod, an unset value here means no minimum at all, so the result is zero and
// not 30 days.
Duration Descriptor::MinimumRetentionPeriod() const {
  if (MinimumRetentionSeconds <= 0) return Duration{0};
  constexpr int64_t kMaxSeconds = INT64_MAX / 1'000'000'000;
  return std::chrono::seconds(std::min(MinimumRetentionSeconds, kMaxSeconds));
}

// ---- Handle ---------------------------------------------------------------------------------------

LocalRepository::LocalRepository(std::string rootPath, Descriptor descriptor, logging::LoggerPtr logger,
                                 FileSystemPtr fs, StoragePtr storage,
                                 std::shared_ptr<const SecretSealer> sealer)
    : rootPath_(std::move(rootPath)),
      descriptor_(std::move(descriptor)),
      logger_(std::move(logger)),
      timeSource_(SystemNow),
      fs_(std::move(fs)),
      storage_(std::move(storage)),
      sealer_(std::move(sealer)) {
  // Format 1 leaves packs_ null, so code that uses packs_ has to ask packed() first. The test
  // reads descriptor_, which the initialiser list has already filled.
  if (!packed()) return;
  std::function<Result<std::vector<std::byte>>()> loadKey;
  // The key is not loaded here but when the pack store calls the function. Without a sealer the
  // function stays empty. The lambda holds a bare this, which works because the handle owns the
  // pack store; it must not be handed to anything that outlives the handle.
  if (sealer_) loadKey = [this] { return loadDataKey(*sealer_); };
  packs_ = std::make_unique<internal::packStore>(
      storage_, logger_, std::move(loadKey),
      protectedPut(0600, "ein datenblock konnte nicht gegen löschung geschützt werden"));
}

LocalRepository::~LocalRepository() {
  // A handle dropped without Close still gives its lock back, so that a forgotten Close does not block
  // every later writer.
  (void)releaseLock();
}

// Takes lockMutex_, which is not recursive. Code that already holds it must read lockHeld_
// directly and must not call this or keepsCatalog, or it would deadlock.
bool LocalRepository::Writable() const {
  std::lock_guard guard(lockMutex_);
  return lockHeld_;
}

std::string LocalRepository::descriptorPath() const {
  return JoinPath(rootPath_, "format/repository.json");
}
std::string LocalRepository::lockPath() const {
  return JoinPath(rootPath_, "repository.lock");
}
// The identifier goes into the name unchanged: "b1" gives manifests/b1.manifest.json below the
// root. A slash in it would lead into another directory, so it has to be a valid identifier before
// it gets here.
std::string LocalRepository::manifestPath(std::string_view backupID) const {
  return JoinPath(rootPath_, fmt::format("manifests/{}.manifest.json", backupID));
}
std::string LocalRepository::catalogPath() const {
  return JoinPath(rootPath_, "indexes/catalog.json");
}
std::string LocalRepository::dataKeyPath() const {
  return JoinPath(rootPath_, "metadata/data-key.json");
}
std::string LocalRepository::journalPath(std::string_view sessionID) const {
  return JoinPath(rootPath_, fmt::format("journals/{}.journal.json", sessionID));
}
// The same relative path as in manifestPath, without the root, for access through the storage. The
// two patterns have to be changed together, as do those of journalPath and journalKey.
std::string LocalRepository::manifestKey(std::string_view backupID) {
  return fmt::format("manifests/{}.manifest.json", backupID);
}
std::string LocalRepository::journalKey(std::string_view sessionID) {
  return fmt::format("journals/{}.journal.json", sessionID);
}
std::string LocalRepository::stagingPath(std::string_view sessionID) const {
  return JoinPath(rootPath_, fmt::format("staging/{}", sessionID));
}

// Exactly one of the two pointers is set, and that tells the reader and writer of the document
// which way to go: the storage with a key, or the file system with a full path. Both are borrowed
// from the handle, so the place must not outlive it.
documentPlace LocalRepository::documentAt(std::string_view key) const {
  if (packed()) return documentPlace{nullptr, {}, storage_.get(), std::string(key)};
  return documentPlace{fs_.get(), JoinPath(rootPath_, key)};
}

std::string LocalRepository::locationOf(std::string_view key) const {
  return JoinPath(storage_->Location(), key);
}

PutOptions LocalRepository::protectedPut(mode_t mode, std::string_view protectionWarning) const {
  PutOptions options;
  options.Mode = mode;
  options.Protect = descriptor_.Immutable;
  options.RetainUntil = retentionForNewObjects();
  if (options.Protect) {
    // The callback owns copies of the logger, the warning and the location, because the options
    // can be kept longer than this call, as the pack store does. protectionWarning is a view, and
    // capturing it as it is could leave it dangling.
    options.ProtectionFailed = [logger = logger_, warning = std::string(protectionWarning),
                                location = storage_->Location()](std::string_view key, const Error& reason) {
      logger->Warn(warning, {A("pfad", JoinPath(location, key)), A("grund", reason)});
    };
  }
  return options;
}

Status LocalRepository::putDocument(std::string_view key, std::string_view bytes, mode_t mode, bool protect,
                                    std::string_view protectionWarning,
                                    std::optional<TimePoint> retainUntil) {
  PutOptions options{.Mode = mode};
  // Replaces the plain options as a whole, which is why the mode is passed again. Without protect
  // the file gets its mode and nothing else, even on an immutable repository.
  if (protect) options = protectedPut(mode, protectionWarning);
  // The caller's date replaces a retention date but does not introduce one. Where
  // retentionForNewObjects gives none, the field stays empty even though retainUntil was passed.
  if (protect && retainUntil && options.RetainUntil) options.RetainUntil = retainUntil;
  return storage_->Put(Context::Background(), key, bytes, options);
}

// The counterpart of protectedPut for chunk files reached by their path. A failure is logged and
// not returned, because the chunk is already stored and stays readable without the flag.
void LocalRepository::protectStoredChunk(const std::string& path) {
  if (!descriptor_.Immutable) return;
  if (auto st = setImmutableFlag(*fs_, path, true); !st) {
    logger_->Warn("ein datenblock konnte nicht gegen löschung geschützt werden",
                  {A("pfad", path), A("grund", st.error())});
  }
}

Status LocalRepository::Close() {
  return releaseLock();
}

// ---- Create and Open ------------------------------------------------------------------------------

namespace {

// The root directory with mode 0700, set explicitly (the umask may have taken bits when it was made).
Status SetRootMode(FileSystem& fs, const std::string& root) {
  // O_DIRECTORY makes the call fail when something other than a directory has the root's name. The
  // mode is then set on the opened directory, not by looking the path up a second time.
  auto dir = fs.Open(root, O_RDONLY | O_DIRECTORY);
  Status st = dir ? dir->SetMode(0700) : Status(Fail(dir.error()));
  if (!st) return Fail(Wrap(st.error(), "die rechte des repositorys konnten nicht gesetzt werden: %w"));
  return {};
}

}  // namespace

// The descriptor is written before the lock is taken and the first catalog follows under the lock.
// If a later step fails, the descriptor stays: another Create then gives ErrRepositoryExists,
// while Open can go on, since a missing catalog is rebuilt. The caller's context is not used; the
// storage calls run under the background context.
Result<LocalRepositoryPtr> Create(const Context&, std::string_view path, logging::LoggerPtr logger,
                                  const CreateOptions& options) {
  if (!logger) logger = logging::Discard();
  FileSystemPtr fs = options.FileSystem ? options.FileSystem : RealFileSystem();
  if (options.FormatVersion != FormatVersionFiles && options.FormatVersion != FormatVersionPacks) {
    return Fail(Wrap(ErrUnsupportedFormat,
                     "%w: ein repository der Formatversion {} kann nicht angelegt werden",
                     options.FormatVersion));
  }
  const bool packed = options.FormatVersion == FormatVersionPacks;
  const bool remote = IsObjectStoreLocation(path);
  if (remote && !packed) {
    return Fail(Wrap(ErrUnsupportedFormat,
                     "%w: im objektspeicher gibt es repositorys nur im format 2; format 1 braucht ein "
                     "verzeichnis auf einem lokalen datenträger"));
  }
  // For a remote location this is provisional. Once the storage is open, its own spelling of the
  // location replaces it, and that is what messages and RootPath show.
  auto root = remote ? Result<std::string>(TrimSpace(path)) : ResolveRoot(path);
  if (!root) return Fail(root.error());
  StoragePtr storage;
  if (remote) {
    auto opened = OpenObjectStorage(path, options.ObjectStore, logger);
    if (!opened) return Fail(opened.error());
    storage = std::move(*opened);
    *root = storage->Location();
    // Must stay the same condition as the one for d.Immutable below, which cannot be read yet
    // because the descriptor does not exist. If they differed, an immutable repository could end
    // up in a bucket that was not checked for object lock.
    const bool immutable = options.Immutable || options.Kind == RepositoryKindHardenedLinux;
    if (auto st = prepareBucket(Context::Background(), *storage, immutable, options.ObjectStore); !st) {
      return Fail(st.error());
    }
  } else {
    storage = NewLocalStorage(*root, fs);
  }
  // Looked up before any directory is made or the root's mode is changed, so a refused Create
  // leaves the files of an existing repository as they were.
  const bool exists = packed ? storage->Stat(Context::Background(), kDescriptorKey).has_value()
                             : fs->Stat(JoinPath(*root, "format/repository.json")).has_value();
  if (exists) return Fail(Wrap(ErrRepositoryExists, "%w: {}", *root));
  // The root holds the writer lock and the sessions' working directories, which live on a local disk.
  if (storage->IsLocal()) {
    if (auto s = ensureDirectory(*fs, *root); !s) return Fail(s.error());
    if (auto s = SetRootMode(*fs, *root); !s) return Fail(s.error());
  }
  if (!packed) {
    for (const char* sub : kLayoutOrder) {
      if (auto s = ensureDirectory(*fs, JoinPath(*root, sub)); !s) return Fail(s.error());
    }
  }

  auto id = NewRandomUUID();
  if (!id) return Fail(id.error());
  Descriptor d;
  d.Identifier = RepositoryIdentifier;
  d.FormatVersion = options.FormatVersion;
  d.RepositoryID = *id;
  d.Name = options.Name;
  d.Kind = options.Kind.empty() ? RepositoryKindLocal : options.Kind;
  d.HashAlgorithm = HashAlgorithmSHA256;
  d.ChunkFanoutDepth = packed ? 1 : 2;
  d.Immutable = options.Immutable || d.Kind == RepositoryKindHardenedLinux;
  // The cast drops fractions of a second: 90.5 seconds are stored as 90, and half a second as 0,
  // which RetentionPeriod then reads as 30 days.
  d.RetentionSeconds = std::chrono::duration_cast<std::chrono::seconds>(options.Retention).count();
  d.MinimumRetentionSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(options.MinimumRetention).count();
  d.EncryptionRequired = options.EncryptionRequired;
  d.CreatedAt = Now();
  d.CreatedByVersion = options.CreatedByVersion;

  auto repoLogger = logging::WithComponent(logger, "repository");
  if (packed) {
    // Built by hand because protectedPut belongs to a handle and none exists yet. The retention
    // date is reckoned from d.CreatedAt, so it matches the time recorded in the descriptor.
    PutOptions put{.Mode = 0600, .Protect = d.Immutable};
    if (remote && d.Immutable) put.RetainUntil = internal::RetentionForNewObjects(d, d.CreatedAt);
    put.ProtectionFailed = [&repoLogger](std::string_view, const Error& reason) {
      repoLogger->Warn("der descriptor konnte nicht gegen löschung geschützt werden", {A("grund", reason)});
    };
    if (auto s = storage->Put(Context::Background(), kDescriptorKey, encodeDescriptor(d), put); !s) {
      return Fail(Wrap(s.error(), "der repository-descriptor konnte nicht geschrieben werden: %w"));
    }
  } else {
    const std::string descriptorFile = JoinPath(*root, "format/repository.json");
    if (auto s = writeFileAtomically(*fs, descriptorFile, encodeDescriptor(d), 0600); !s) {
      return Fail(Wrap(s.error(), "der repository-descriptor konnte nicht geschrieben werden: %w"));
    }
    // The flag comes last, once the file lies complete under its final name, since a file
    // protected against changes could no longer be replaced. Failing to set it gives a warning and
    // the repository is used without it.
    if (d.Immutable) {
      if (auto s = setImmutableFlag(*fs, descriptorFile, true); !s) {
        repoLogger->Warn("der descriptor konnte nicht gegen löschung geschützt werden",
                         {A("grund", s.error())});
      }
    }
  }
  repoLogger->Info(
      "repository angelegt",
      {A("path", *root), A("repository_id", d.RepositoryID), A("kind", d.Kind), A("immutable", d.Immutable),
       A("aufbewahrungsfrist", d.RetentionPeriod()), A("mindestfrist", d.MinimumRetentionPeriod())});

  // The constructor is private, so make_shared cannot reach it. The sealer is null, which leaves
  // the pack store of this handle without a way to load a data key by itself.
  LocalRepositoryPtr repo(new LocalRepository(*root, d, repoLogger, fs, storage, nullptr));
  // Set before acquireLock, because these settings choose whether the writer lock in object
  // storage relies on conditional writes. Open keeps the same order.
  repo->objectStore_ = options.ObjectStore;
  if (auto s = repo->acquireLock(); !s) return Fail(s.error());

  repository::Catalog first;
  first.CatalogVersion = 1;
  first.RepositoryID = d.RepositoryID;
  first.GeneratedAt = Now();
  first.RebuiltFromManifests = false;
  if (auto s = repo->writeCatalog(first); !s) {
    // The caller gets only the error; the lock is given back so the half-made repository can be opened.
    (void)repo->releaseLock();
    return Fail(s.error());
  }
  return repo;
}

// The descriptor is read and validated before anything is written, so a path that holds no
// repository gets neither subdirectories nor a lock. Open creates no root and prepares no bucket.
Result<LocalRepositoryPtr> Open(const Context&, std::string_view path, const OpenOptions& options) {
  logging::LoggerPtr logger = options.Logger ? options.Logger : logging::Discard();
  FileSystemPtr fs = options.FileSystem ? options.FileSystem : RealFileSystem();
  const bool readOnly = options.ReadOnly;
  const bool remote = IsObjectStoreLocation(path);
  auto root = remote ? Result<std::string>(TrimSpace(path)) : ResolveRoot(path);
  if (!root) return Fail(root.error());
  StoragePtr storage;
  if (remote) {
    auto opened = OpenObjectStorage(path, options.ObjectStore, logger);
    if (!opened) return Fail(opened.error());
    storage = std::move(*opened);
    *root = storage->Location();
  } else {
    storage = NewLocalStorage(*root, fs);
  }
  // Read through the storage whatever the format (which the descriptor tells); for a local repository that
  // is the file below the root, read as it always was.
  auto d = readDocument<Descriptor>(documentPlace{nullptr, {}, storage.get(), std::string(kDescriptorKey)});
  // Three outcomes are kept apart: no descriptor means that this is no repository, another read
  // error is passed on as such, and a document that was read but not understood arrives as an
  // empty value and is handled below.
  if (!d) {
    if (IsNotExistError(d.error())) return Fail(Wrap(ErrNotRepository, "%w: {}", *root));
    return Fail(Wrap(d.error(), "der repository-descriptor konnte nicht gelesen werden: %w"));
  }
  if (!*d) return Fail(Wrap(ErrNotRepository, "%w: der descriptor ist unlesbar"));
  // Has to come before the handle is built, whose constructor chooses between chunk files and
  // packs by the format version.
  if (auto s = (*d)->Validate(); !s) return Fail(s.error());

  if (remote && (*d)->FormatVersion < FormatVersionPacks) {
    return Fail(Wrap(ErrUnsupportedFormat,
                     "%w: ein repository des formats {} im objektspeicher kann dieses programm nicht lesen",
                     (*d)->FormatVersion));
  }
  // The descriptor is moved out here, so from now on it is read from repo->descriptor_ and no
  // longer from d.
  LocalRepositoryPtr repo(new LocalRepository(
      *root, std::move(**d), logging::WithComponent(logger, "repository"), fs, storage, options.Sealer));
  repo->objectStore_ = options.ObjectStore;
  // A read-only handle skips both steps: missing subdirectories stay missing, and Writable gives
  // false because no lock is held.
  if (!readOnly) {
    if (!repo->packed()) {
      for (const char* sub : kLayoutOrder) {
        if (auto s = ensureDirectory(*fs, JoinPath(*root, sub)); !s) return Fail(s.error());
      }
    }
    if (auto s = repo->acquireLock(); !s) return Fail(s.error());
  }
  repo->logger_->Info(
      "repository geöffnet",
      {A("path", *root), A("repository_id", repo->descriptor_.RepositoryID), A("read_only", readOnly)});
  return repo;
}

}  // namespace holdrim::repository
