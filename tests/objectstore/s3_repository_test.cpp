// Repositories in object storage: created and opened at s3:// locations, backups committed through
// sessions and read back, a copy of a local repository into a bucket and back, the writer lock between
// writers (both protocols, stale locks, renewals, a lock lost), object lock on a hardened repository, and,
// against the store in the test process, refused requests answered with backoff, a store that ignores
// conditional writes, and answers cut at every request of a backup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "backupengine/entry_references.h"
#include "backupengine/reader.h"
#include "objectstore/local_store.h"
#include "objectstore/s3_fixture.h"
#include "repository/lock.h"
#include "repository/maintenance.h"
#include "repository/storage_s3.h"

namespace holdrim::repository {
namespace {

using holdrim::testing::CephCluster;
using holdrim::testing::CommitFiles;
using holdrim::testing::LocalStore;
using holdrim::testing::StoreReply;
using holdrim::testing::StoreRequest;
using holdrim::testing::TestSecrets;
using holdrim::testing::UniqueBucket;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Files = std::map<std::string, std::string>;

const Context& Bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

std::string Pattern(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x);
  }
  return out;
}

// Every file of the backup with its content, read back through its entry stream and chunk reader (each
// chunk checked against its identifier).
Result<Files> ReadFiles(const LocalRepositoryPtr& repo, const std::string& backupID) {
  auto manifest = repo->ReadManifest(Bg(), backupID);
  if (!manifest) return Fail(manifest.error());
  auto reader = backupengine::NewChunkReader(repo, TestSecrets(), *manifest);
  if (!reader) return Fail(reader.error());
  backupengine::ChunkBuffers streamBuffers;
  backupengine::ChunkBuffers buffers;
  backupengine::EntryStreamReader entries(
      *manifest->EntryStream,
      [&](const Context& c, const ChunkReference& r) { return (*reader)->Read(c, r, streamBuffers); });
  Files out;
  ManifestEntry e;
  for (;;) {
    auto next = entries.Next(Bg(), e);
    if (!next) return Fail(next.error());
    if (!*next) return out;
    std::string content;
    for (const auto& c : e.Chunks) {
      auto plain = (*reader)->Read(Bg(), c, buffers);
      if (!plain) return Fail(plain.error());
      content.append(reinterpret_cast<const char*>(plain->data()), plain->size());
    }
    out[e.Path] = std::move(content);
  }
}

OpenOptions Writable(const ObjectStoreSettings& settings) {
  OpenOptions o;
  o.ReadOnly = false;
  o.Sealer = TestSecrets();
  o.ObjectStore = settings;
  return o;
}

OpenOptions ReadOnly(const ObjectStoreSettings& settings) {
  OpenOptions o = Writable(settings);
  o.ReadOnly = true;
  return o;
}

CreateOptions Format2(const ObjectStoreSettings& settings) {
  CreateOptions o;
  o.FormatVersion = FormatVersionPacks;
  o.ObjectStore = settings;
  return o;
}

std::vector<std::string> AllKeys(const objectstore::Client& client) {
  std::vector<std::string> out;
  EXPECT_TRUE(client.ListAll(Bg(), "", [&](const objectstore::ObjectInfo& o) -> Status {
    out.push_back(o.Key);
    return {};
  }));
  return out;
}

std::shared_ptr<objectstore::Client> ClientOf(const LocalRepositoryPtr& repo) {
  return ObjectStoreClientOf(*repo->storage());
}

TEST(S3Repository, BackupsGoInAndComeBackOnBothKinds) {
  HOLDRIM_REQUIRE_CEPH(ceph);
  const auto settings = holdrim::testing::CephSettings(*ceph);
  const std::string location = ceph->Location(UniqueBucket("round") + "/team/repo");

  CreateOptions format1 = Format2(settings);
  format1.FormatVersion = FormatVersionFiles;
  auto refused = Create(Bg(), location, nullptr, format1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrUnsupportedFormat)) << refused.error().Text();

  auto created = Create(Bg(), location, nullptr, Format2(settings));
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ((*created)->RootPath(), location);
  EXPECT_TRUE((*created)->Writable());
  (*created)->SetReferencedChunkLister(backupengine::ReferencedChunkListerFor(TestSecrets()));
  const Files plain{{"a.txt", "erste datei"}, {"big.bin", Pattern(3 << 20, 1)}, {"empty", ""}};
  ASSERT_TRUE(CommitFiles(**created, "plain", plain));
  const Files sealed{{"a.txt", "erste datei"}, {"secret.txt", "geheim"}};
  ASSERT_TRUE(CommitFiles(**created, "sealed", sealed, true));
  ASSERT_TRUE((*created)->Close());

  auto again = Create(Bg(), location, nullptr, Format2(settings));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrRepositoryExists));

  auto repo = Open(Bg(), location, ReadOnly(settings));
  ASSERT_TRUE(repo) << repo.error().Text();
  EXPECT_EQ((*repo)->FormatVersion(), FormatVersionPacks);
  auto backups = (*repo)->ListBackups(Bg());
  ASSERT_TRUE(backups) << backups.error().Text();
  ASSERT_EQ(backups->size(), 2u);
  auto plainBack = ReadFiles(*repo, "plain");
  ASSERT_TRUE(plainBack) << plainBack.error().Text();
  EXPECT_TRUE(*plainBack == plain);
  auto sealedBack = ReadFiles(*repo, "sealed");
  ASSERT_TRUE(sealedBack) << sealedBack.error().Text();
  EXPECT_TRUE(*sealedBack == sealed);

  // The objects lie under the prefix with the keys of a repository on disk; no session or lock is left.
  std::set<std::string> kinds;
  for (const auto& key : AllKeys(*ClientOf(*repo))) kinds.insert(key.substr(0, key.find('/')));
  EXPECT_EQ(kinds,
            (std::set<std::string>{"chunkindex", "format", "indexes", "manifests", "metadata", "packs"}));
  const auto counts = RequestCountsOf(*(*repo)->storage());
  ASSERT_TRUE(counts);
  EXPECT_GT(counts->Get, 0u);
  EXPECT_EQ(counts->Put, 0u);  // a reader writes nothing
}

TEST(S3Repository, AWrongSecretIsAClearErrorAndWritesNothing) {
  HOLDRIM_REQUIRE_CEPH(ceph);
  const std::string bucket = UniqueBucket("secret");
  const std::string location = ceph->Location(bucket);
  const auto wrong = holdrim::testing::CephSettings(*ceph, "falsch-" + ceph->SecretAccessKey.substr(0, 6));
  auto created = Create(Bg(), location, nullptr, Format2(wrong));
  ASSERT_FALSE(created);
  EXPECT_THAT(created.error().Text(), HasSubstr("SignatureDoesNotMatch"));
  EXPECT_THAT(created.error().Text(), HasSubstr("AWS_SECRET_ACCESS_KEY"));
  EXPECT_THAT(created.error().Text(), ::testing::Not(HasSubstr(ceph->SecretAccessKey)));

  const auto right = holdrim::testing::CephSettings(*ceph);
  auto storage = OpenObjectStorage(location, right, nullptr);
  ASSERT_TRUE(storage);
  auto client = ObjectStoreClientOf(**storage);
  auto head = client->List(Bg(), "");
  ASSERT_FALSE(head);  // not even the bucket was made
  EXPECT_THAT(head.error().Text(), HasSubstr("NoSuchBucket"));

  ASSERT_TRUE(Create(Bg(), location, nullptr, Format2(right)));
  const auto before = AllKeys(*client);
  auto opened = Open(Bg(), location, Writable(wrong));
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().Text(), HasSubstr("SignatureDoesNotMatch"));
  EXPECT_EQ(AllKeys(*client), before);
}

TEST(S3Repository, ACopyOfALocalRepositoryIsARepositoryInTheBucketAndBack) {
  HOLDRIM_REQUIRE_CEPH(ceph);
  namespace fs = std::filesystem;
  const auto settings = holdrim::testing::CephSettings(*ceph);
  char pattern[] = "/tmp/holdrim-s3copy-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  const std::string local = dir + "/local";
  {
    auto repo = Create(Bg(), local, nullptr, {.FormatVersion = FormatVersionPacks});
    ASSERT_TRUE(repo) << repo.error().Text();
    ASSERT_TRUE(CommitFiles(**repo, "on-disk", {{"x", "von der platte"}, {"y", Pattern(100000, 2)}}, true));
    ASSERT_TRUE((*repo)->Close());
  }
  // Any sync tool: every file to the object of its relative name.
  const std::string location = ceph->Location(UniqueBucket("copy") + "/copied");
  auto storage = OpenObjectStorage(location, settings, nullptr);
  ASSERT_TRUE(storage);
  auto client = ObjectStoreClientOf(**storage);
  ASSERT_TRUE(client->CreateBucket(Bg(), false));
  for (const auto& e : fs::recursive_directory_iterator(local)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_TRUE(
        client->Put(Bg(), e.path().lexically_relative(local).string(), std::as_bytes(std::span(bytes))));
  }
  {
    auto repo = Open(Bg(), location, Writable(settings));
    ASSERT_TRUE(repo) << repo.error().Text();
    auto back = ReadFiles(*repo, "on-disk");
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->at("x"), "von der platte");
    ASSERT_TRUE(CommitFiles(**repo, "in-bucket", {{"x", "von der platte"}, {"z", "im bucket"}}, true));
    ASSERT_TRUE((*repo)->Close());
  }
  // And back to a disk.
  const std::string copied = dir + "/back";
  for (const auto& key : AllKeys(*client)) {
    auto body = client->Get(Bg(), key);
    ASSERT_TRUE(body);
    fs::create_directories(fs::path(copied + "/" + key).parent_path());
    std::ofstream(copied + "/" + key, std::ios::binary)
        .write(reinterpret_cast<const char*>(body->data()), static_cast<std::streamsize>(body->size()));
  }
  auto repo = Open(Bg(), copied, ReadOnly({}));
  ASSERT_TRUE(repo) << repo.error().Text();
  auto first = ReadFiles(*repo, "on-disk");
  ASSERT_TRUE(first) << first.error().Text();
  auto second = ReadFiles(*repo, "in-bucket");
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->at("z"), "im bucket");
  fs::remove_all(dir);
}

class S3LockTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter: the protocol without conditional writes.
  ObjectStoreSettings Settings(const CephCluster& ceph, bool noConditions) const {
    auto s = holdrim::testing::CephSettings(ceph);
    s.NoConditionalWrites = noConditions;
    return s;
  }
};

TEST_P(S3LockTest, ASecondWriterIsKeptOutUntilTheFirstIsDone) {
  HOLDRIM_REQUIRE_CEPH(ceph);
  const std::string location = ceph->Location(UniqueBucket("lock"));
  const auto mine = Settings(*ceph, GetParam());
  const auto other = Settings(*ceph, !GetParam());
  auto first = Create(Bg(), location, nullptr, Format2(mine));
  ASSERT_TRUE(first) << first.error().Text();
  // Writers of either protocol keep each other out; readers never look at the lock.
  for (const auto& settings : {mine, other}) {
    auto second = Open(Bg(), location, Writable(settings));
    ASSERT_FALSE(second);
    EXPECT_TRUE(Is(second.error(), ErrRepositoryLocked)) << second.error().Text();
    EXPECT_THAT(second.error().Text(), HasSubstr(fmt::format("Prozess {} auf ", ::getpid())));
    EXPECT_TRUE(Open(Bg(), location, ReadOnly(settings)));
  }
  auto inspected = InspectLock(**first);
  ASSERT_TRUE(inspected && *inspected);
  EXPECT_EQ((*inspected)->Condition, LockHolder::State::Live);
  auto kept = RemoveLock(Bg(), **first, false);
  ASSERT_FALSE(kept);
  EXPECT_TRUE(Is(kept.error(), ErrRepositoryLocked));
  ASSERT_TRUE((*first)->Close());
  EXPECT_FALSE(*InspectLock(**first));  // given back

  auto second = Open(Bg(), location, Writable(other));
  ASSERT_TRUE(second) << second.error().Text();
  // Racing writers: exactly one of them gets the lock.
  ASSERT_TRUE((*second)->Close());
  std::atomic<int> won{0}, lost{0};
  std::vector<LocalRepositoryPtr> holders(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < holders.size(); ++i) {
    threads.emplace_back([&, i] {
      auto repo = Open(Bg(), location, Writable(i % 2 == 0 ? mine : other));
      if (repo) {
        holders[i] = *repo;
        ++won;
      } else if (Is(repo.error(), ErrRepositoryLocked)) {
        ++lost;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), 5);
}

TEST_P(S3LockTest, StaleLocksAreTakenOverAndUnlockRemovesThem) {
  HOLDRIM_REQUIRE_CEPH(ceph);
  const std::string location = ceph->Location(UniqueBucket("stale"));
  const auto settings = Settings(*ceph, GetParam());
  ASSERT_TRUE(Create(Bg(), location, nullptr, Format2(settings)));
  auto reader = Open(Bg(), location, ReadOnly(settings));
  ASSERT_TRUE(reader);
  auto client = ClientOf(*reader);
  const std::string key = GetParam() ? "locks/0123456789abcdef.json" : "locks/writer.json";
  const auto lockObject = [](const std::string& host, int64_t pid, int lease) {
    return fmt::format(
        "{{\n  \"process_id\": {},\n  \"hostname\": \"{}\",\n  \"acquired_at\": \"2026-01-02T03:04:05Z\",\n  "
        "\"renewed_at\": \"2026-01-02T03:04:05Z\",\n  \"lease_seconds\": {}\n}}\n",
        pid, host, lease);
  };
  const auto put = [&](const std::string& body) {
    ASSERT_TRUE(client->Put(Bg(), key, std::as_bytes(std::span(body.data(), body.size()))));
  };

  // Another host's lock within its lease keeps writers out; unlock removes it only with --force.
  put(lockObject("anderer-rechner", 4711, 600));
  auto blocked = Open(Bg(), location, Writable(settings));
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().Text(), HasSubstr("Prozess 4711 auf anderer-rechner"));
  ASSERT_FALSE(RemoveLock(Bg(), **reader, false));
  auto forced = RemoveLock(Bg(), **reader, true);
  ASSERT_TRUE(forced && *forced) << (forced ? "" : forced.error().Text());
  EXPECT_EQ((*forced)->ProcessID, 4711);
  EXPECT_FALSE(*InspectLock(**reader));

  // One not renewed for longer than its lease (on the store's clock) is stale and taken over.
  put(lockObject("anderer-rechner", 4712, 1));
  std::this_thread::sleep_for(2100ms);
  auto stale = InspectLock(**reader);
  ASSERT_TRUE(stale && *stale);
  EXPECT_EQ((*stale)->Condition, LockHolder::State::Stale);
  EXPECT_THAT((*stale)->Reason, HasSubstr("nicht erneuert"));
  auto log = std::make_shared<StringWriter>();
  OpenOptions o = Writable(settings);
  o.Logger = logging::New(*log, "test", "warn", "text");
  auto taker = Open(Bg(), location, o);
  ASSERT_TRUE(taker) << taker.error().Text();
  EXPECT_THAT(log->text, HasSubstr("eine verwaiste schreibsperre wurde übernommen"));
  EXPECT_THAT(log->text, HasSubstr("process_id=4712"));
  ASSERT_TRUE((*taker)->Close());

  // One of this machine whose process is gone is stale at once, as on a disk.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::ifstream bootFile("/proc/sys/kernel/random/boot_id");
  std::string boot;
  std::getline(bootFile, boot);
  const std::string ours = fmt::format(
      "{{\n  \"process_id\": 999999999,\n  \"hostname\": \"{}\",\n  \"acquired_at\": "
      "\"2026-01-02T03:04:05Z\",\n  "
      "\"boot_id\": \"{}\",\n  \"renewed_at\": \"2026-01-02T03:04:05Z\",\n  \"lease_seconds\": 600\n}}\n",
      host, boot);
  put(ours);
  auto dead = RemoveLock(Bg(), **reader, false);
  ASSERT_TRUE(dead && *dead) << (dead ? "" : dead.error().Text());
  EXPECT_EQ((*dead)->Reason, "der prozess läuft nicht mehr");
  put(ours);
  ASSERT_TRUE(Open(Bg(), location, Writable(settings)));

  // An unreadable lock blocks, as on a disk.
  put("kein sperrdokument");
  auto unreadable = Open(Bg(), location, Writable(settings));
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().Text(), HasSubstr("die sperre ist unlesbar"));
}

TEST_P(S3LockTest, TheLeaseIsRenewedAndALostLockCommitsNothing) {
  HOLDRIM_REQUIRE_CEPH(ceph);
  const std::string location = ceph->Location(UniqueBucket("lease"));
  auto settings = Settings(*ceph, GetParam());
  settings.LockLease = 2s;
  auto repo = Create(Bg(), location, nullptr, Format2(settings));
  ASSERT_TRUE(repo) << repo.error().Text();
  auto client = ClientOf(*repo);
  std::string key;
  for (const auto& k : AllKeys(*client)) {
    if (k.starts_with("locks/")) key = k;
  }
  ASSERT_FALSE(key.empty());
  const auto renewedAt = [&] {
    auto body = client->Get(Bg(), key);
    EXPECT_TRUE(body);
    const std::string text(reinterpret_cast<const char*>(body->data()), body->size());
    const size_t at = text.find("\"renewed_at\": \"");
    return text.substr(at + 15, text.find('"', at + 15) - at - 15);
  };
  const std::string first = renewedAt();
  // Held across several leases: the renewals keep it alive for other writers.
  std::this_thread::sleep_for(3s);
  EXPECT_NE(renewedAt(), first);
  auto other = Open(Bg(), location, Writable(settings));
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ErrRepositoryLocked));
  ASSERT_TRUE(CommitFiles(**repo, "held", {{"a", "b"}}));

  // Someone removes the lock by force and another writer takes it: the first notices at its next renewal
  // and commits nothing more.
  ASSERT_TRUE(RemoveLock(Bg(), **repo, true));
  auto taker = Open(Bg(), location, Writable(settings));
  ASSERT_TRUE(taker) << taker.error().Text();
  std::this_thread::sleep_for(1s);
  auto refused = CommitFiles(**repo, "after-loss", {{"a", "c"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrRepositoryLocked)) << refused.error().Text();
  EXPECT_THAT(refused.error().Text(), HasSubstr("das backup wird nicht abgeschlossen"));
  ASSERT_TRUE((*repo)->Close());
  // The taker's lock is not touched by the one who lost it.
  auto still = InspectLock(**taker);
  ASSERT_TRUE(still && *still);
  EXPECT_EQ((*still)->Condition, LockHolder::State::Live);
}

INSTANTIATE_TEST_SUITE_P(Protocols, S3LockTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? "OhneBedingteSchreibvorgaenge" : "Bedingt";
});

TEST(S3Repository, AHardenedRepositoryKeepsEveryObjectABackupNeedsUntilItsDate) {
  HOLDRIM_REQUIRE_CEPH(ceph);
  const auto settings = holdrim::testing::CephSettings(*ceph);
  CreateOptions hardened = Format2(settings);
  hardened.Kind = RepositoryKindHardenedLinux;
  hardened.Retention = 4s;

  // A bucket without object lock cannot hold it.
  const std::string plainBucket = UniqueBucket("nolock");
  {
    auto storage = OpenObjectStorage(ceph->Location(plainBucket), settings, nullptr);
    ASSERT_TRUE(ObjectStoreClientOf(**storage)->CreateBucket(Bg(), false));
  }
  auto refused = Create(Bg(), ceph->Location(plainBucket), nullptr, hardened);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("braucht einen bucket mit object lock"));

  // This radosgw takes If-None-Match and If-Match for nothing in a bucket that keeps versions, as every
  // bucket with object lock does: init finds out and asks for the lock without them.
  const std::string location = ceph->Location(UniqueBucket("hardened") + "/h");
  auto conditional = Create(Bg(), location, nullptr, hardened);
  ASSERT_FALSE(conditional);
  EXPECT_TRUE(Is(conditional.error(), objectstore::ErrConditionalWritesIgnored))
      << conditional.error().Text();
  hardened.ObjectStore.NoConditionalWrites = true;
  auto repo = Create(Bg(), location, nullptr, hardened);
  ASSERT_TRUE(repo) << repo.error().Text();
  auto client = ClientOf(*repo);
  ASSERT_TRUE(*client->BucketObjectLockEnabled(Bg()));
  // Without a way to learn what a backup refers to, a commit would leave objects unprotected: refused.
  auto unlisted = CommitFiles(**repo, "unlisted", {{"a", "b"}});
  ASSERT_FALSE(unlisted);
  std::set<std::string> leftovers;
  for (const auto& key : AllKeys(*client)) leftovers.insert(key);
  (*repo)->SetReferencedChunkLister(backupengine::ReferencedChunkListerFor(TestSecrets()));

  const std::string shared = Pattern(200000, 3);
  ASSERT_TRUE(CommitFiles(**repo, "first", {{"shared", shared}, {"one", "nur im ersten"}}, true));
  auto first = (*repo)->ReadManifest(Bg(), "first");
  ASSERT_TRUE(first && first->ImmutableUntil);
  const auto retention = [&](const std::string& key) {
    auto head = client->Head(Bg(), key);
    EXPECT_TRUE(head) << key;
    return head && head->RetainUntil ? *head->RetainUntil : ZeroTime();
  };
  std::vector<std::string> packs;
  for (const auto& key : AllKeys(*client)) {
    if (key.starts_with("packs/") && leftovers.contains(key)) continue;  // of the session that failed
    if (key.starts_with("packs/")) packs.push_back(key);
    const bool protectedKind = key.starts_with("packs/") || key.starts_with("chunkindex/") ||
                               key.starts_with("manifests/") || key == "format/repository.json" ||
                               key == "metadata/data-key.json";
    if (protectedKind) {
      EXPECT_GE(retention(key), *first->ImmutableUntil) << key;
    } else {
      EXPECT_EQ(retention(key), ZeroTime()) << key;
    }
  }
  // A manifest keeps exactly its date (in whole seconds), so that forget can remove it then.
  EXPECT_LE(retention("manifests/first.manifest.json") - *first->ImmutableUntil,
            std::chrono::nanoseconds(1s));

  // The store itself refuses to delete, and Unprotect cannot help.
  auto refusedDelete = (*repo)->storage()->Delete(Bg(), packs.front());
  ASSERT_FALSE(refusedDelete);
  EXPECT_EQ(ErrnoOf(refusedDelete.error()), EPERM);
  ASSERT_FALSE((*repo)->storage()->Unprotect(Bg(), packs.front()));
  auto raw = client->Head(Bg(), packs.front());
  ASSERT_TRUE(raw);
  auto rawDelete = client->Delete(Bg(), packs.front(), raw->VersionID);
  ASSERT_FALSE(rawDelete);
  EXPECT_THAT(rawDelete.error().Text(), HasSubstr("403 AccessDenied"));

  // A later backup that refers to a chunk of the first through deduplication extends its pack's retention.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(CommitFiles(**repo, "second", {{"shared", shared}, {"two", "nur im zweiten"}}, true));
  auto second = (*repo)->ReadManifest(Bg(), "second");
  ASSERT_TRUE(second && second->ImmutableUntil);
  ASSERT_GT(*second->ImmutableUntil, *first->ImmutableUntil);
  auto secondBack = ReadFiles(*repo, "second");
  ASSERT_TRUE(secondBack);
  for (const auto& key : packs) {
    // Every pack of the first holds a chunk the second needs (its file, or its entry stream's).
    EXPECT_GE(retention(key), *first->ImmutableUntil) << key;
  }
  size_t extended = 0;
  for (const auto& key : packs) extended += retention(key) >= *second->ImmutableUntil;
  EXPECT_GE(extended, 1u);  // the pack of the shared file
  EXPECT_GE(retention("format/repository.json"), *second->ImmutableUntil);
  EXPECT_GE(retention("metadata/data-key.json"), *second->ImmutableUntil);

  // A third backup of its own data: its packs are needed by no other backup.
  std::set<std::string> before;
  for (const auto& key : AllKeys(*client)) before.insert(key);
  ASSERT_TRUE(CommitFiles(**repo, "third", {{"three", Pattern(150000, 9)}}, true));
  auto third = (*repo)->ReadManifest(Bg(), "third");
  ASSERT_TRUE(third && third->ImmutableUntil);
  std::vector<std::string> thirdPacks;
  for (const auto& key : AllKeys(*client)) {
    if (key.starts_with("packs/") && !before.contains(key)) thirdPacks.push_back(key);
  }
  ASSERT_FALSE(thirdPacks.empty());

  // Forget refuses a backup within its date, and removes it once the date passed.
  auto early = ForgetBackups(Bg(), **repo, {"first"});
  ASSERT_FALSE(early);
  EXPECT_TRUE(Is(early.error(), ErrBackupRetained));
  std::this_thread::sleep_until(std::chrono::system_clock::now() + (*first->ImmutableUntil - Now()) + 1500ms);
  auto forgotten = ForgetBackups(Bg(), **repo, {"first"});
  ASSERT_TRUE(forgotten) << forgotten.error().Text();
  EXPECT_TRUE(IsNotExistError((*repo)->storage()->Stat(Bg(), "manifests/first.manifest.json").error()));
  auto stillThere = ReadFiles(*repo, "second");
  ASSERT_TRUE(stillThere) << stillThere.error().Text();
  EXPECT_EQ(stillThere->at("shared"), shared);

  // Once the third's date passed, its packs are needed by nobody, but the store keeps them a while longer
  // (the slack; here made longer by hand, so that the run cannot outlast it): prune never sends them a
  // removal, keeps them, and does its work on everything else.
  std::this_thread::sleep_until(std::chrono::system_clock::now() + (*third->ImmutableUntil - Now()) + 1s);
  ASSERT_TRUE(ForgetBackups(Bg(), **repo, {"third"}));
  const TimePoint lockedUntil = Now() + 30s;
  for (const auto& key : thirdPacks) {
    auto head = client->Head(Bg(), key);
    ASSERT_TRUE(head) << key;
    ASSERT_TRUE(client->PutRetention(Bg(), key, head->VersionID, lockedUntil)) << key;
  }
  PruneOptions prune;
  prune.MaxUnusedPercent = 0;
  prune.References = backupengine::NewEntryReferences(*repo, TestSecrets());
  auto pruned = Prune(Bg(), **repo, prune);
  ASSERT_TRUE(pruned) << pruned.error().Text();
  EXPECT_TRUE(pruned->IndexWritten);
  EXPECT_GE(pruned->ObjectsStillLocked, static_cast<int64_t>(thirdPacks.size()));
  for (const auto& key : thirdPacks) {
    EXPECT_TRUE((*repo)->storage()->Stat(Bg(), key)) << key;
    EXPECT_GE(retention(key), lockedUntil - std::chrono::nanoseconds(1s)) << key;
  }
  auto afterPrune = ReadFiles(*repo, "second");
  ASSERT_TRUE(afterPrune) << afterPrune.error().Text();
  EXPECT_EQ(afterPrune->at("shared"), shared);
  auto reopened = Open(Bg(), (*repo)->RootPath(), ReadOnly(settings));
  ASSERT_TRUE(reopened) << reopened.error().Text();
  auto fresh = ReadFiles(*reopened, "second");
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(fresh->at("two"), "nur im zweiten");
}

// ---- Against the store in the test process -------------------------------------------------------------

ObjectStoreSettings LocalSettings(const LocalStore& store) {
  ObjectStoreSettings s;
  s.FingerprintSHA256 = store.fingerprint();
  s.Environment = [](const std::string& name) -> std::optional<std::string> {
    if (name == "AWS_ACCESS_KEY_ID") return "AKIDLOCAL";
    if (name == "AWS_SECRET_ACCESS_KEY") return "local-secret";
    return std::nullopt;
  };
  s.Client.RetryBaseDelay = 1ms;
  return s;
}

TEST(S3RepositoryLocalStore, AStoreThatIgnoresConditionalWritesIsRefusedUnlessTheOtherLockIsChosen) {
  LocalStore store;
  store.ignoreConditionalWrites();
  auto settings = LocalSettings(store);
  auto refused = Create(Bg(), store.location("bucket/repo"), nullptr, Format2(settings));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), objectstore::ErrConditionalWritesIgnored)) << refused.error().Text();
  EXPECT_THAT(refused.error().Text(), HasSubstr("--s3-no-conditional-writes"));
  EXPECT_FALSE(store.object("/bucket/repo/format/repository.json"));

  settings.NoConditionalWrites = true;
  auto repo = Create(Bg(), store.location("bucket/repo"), nullptr, Format2(settings));
  ASSERT_TRUE(repo) << repo.error().Text();
  ASSERT_TRUE(CommitFiles(**repo, "one", {{"a", "b"}}));
  auto second = Open(Bg(), store.location("bucket/repo"), Writable(settings));
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrRepositoryLocked));
}

TEST(S3RepositoryLocalStore, RefusedRequestsAreAnsweredWithBackoff) {
  LocalStore store;
  const auto settings = LocalSettings(store);
  auto repo = Create(Bg(), store.location("bucket"), nullptr, Format2(settings));
  ASSERT_TRUE(repo) << repo.error().Text();
  std::atomic<int> refusals{0};
  store.setHook([&](const StoreRequest& r) -> std::optional<StoreReply> {
    // Every pack is refused twice before the store takes it.
    if (r.method == "PUT" && r.path.find("/packs/") != std::string::npos && refusals.fetch_add(1) % 3 != 2) {
      return StoreReply{
          503, "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>"};
    }
    return std::nullopt;
  });
  const Files files{{"a", Pattern(1 << 20, 4)}, {"b", "klein"}};
  ASSERT_TRUE(CommitFiles(**repo, "slowed", files));
  const auto counts = RequestCountsOf(*(*repo)->storage());
  EXPECT_GE(counts->Refused, 4u);
  EXPECT_GE(counts->Retries, counts->Refused);
  store.setHook(nullptr);
  auto back = ReadFiles(*repo, "slowed");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(*back == files);
}

// A process that dies at any request of a backup: from request `cut` on the store answers nothing more
// (with `applied`, the store still does the cut request's work, and only its answer is lost). Every backup
// committed before stays whole, and the one being written is whole or absent.
TEST(S3RepositoryLocalStore, AnswersCutAtEveryRequestOfABackupLeaveEveryCommittedBackupWhole) {
  const Files firstFiles{{"a", Pattern(300000, 5)}, {"b", "eins"}};
  const Files secondFiles{{"a", Pattern(300000, 5)}, {"b", "zwei"}, {"c", Pattern(200000, 6)}};
  for (size_t cut = 0;; ++cut) {
    for (const bool applied : {false, true}) {
      SCOPED_TRACE(fmt::format("cut at request {} ({})", cut, applied ? "applied" : "not applied"));
      LocalStore store;
      auto settings = LocalSettings(store);
      settings.Client.MaximumRetries = 1;
      {
        auto repo = Create(Bg(), store.location("bucket/r"), nullptr, Format2(settings));
        ASSERT_TRUE(repo) << repo.error().Text();
        ASSERT_TRUE(CommitFiles(**repo, "first", firstFiles));
      }
      std::atomic<size_t> seen{0};
      std::atomic<bool> dead{false};
      {
        auto repo = Open(Bg(), store.location("bucket/r"), Writable(settings));
        ASSERT_TRUE(repo) << repo.error().Text();
        store.setHook([&](const StoreRequest&) -> std::optional<StoreReply> {
          const size_t n = seen.fetch_add(1);
          if (n < cut && !dead) return std::nullopt;
          const bool first = !dead.exchange(true);
          StoreReply gone{500, "<Error><Code>InternalError</Code></Error>"};
          gone.storeFirst = applied && first;
          return gone;
        });
        (void)CommitFiles(**repo, "second", secondFiles);
        // The process is gone: its handle is dropped while the store still answers nothing.
      }
      store.setHook(nullptr);
      auto repo = Open(Bg(), store.location("bucket/r"), ReadOnly(settings));
      ASSERT_TRUE(repo) << repo.error().Text();
      auto first = ReadFiles(*repo, "first");
      ASSERT_TRUE(first) << first.error().Text();
      EXPECT_TRUE(*first == firstFiles);
      const bool committed = (*repo)->storage()->Stat(Bg(), "manifests/second.manifest.json").has_value();
      if (committed) {
        auto second = ReadFiles(*repo, "second");
        ASSERT_TRUE(second) << second.error().Text();
        EXPECT_TRUE(*second == secondFiles);
      }
      if (!dead) return;  // the whole backup ran before the cut: every request was cut once
    }
    ASSERT_LT(cut, 200u) << "a backup of three files should not take this many requests";
  }
}

}  // namespace
}  // namespace holdrim::repository
