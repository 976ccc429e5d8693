// The storage of a repository in object storage against the real radosgw: what each call stores and
// reports, reads in pieces of one version, the cache of pack pieces, exclusive creates, listings, and in a
// bucket with object lock retention that the store itself enforces and removals that leave no version.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "objectstore/s3_fixture.h"
#include "repository/storage_s3.h"

namespace holdrim::repository {
namespace {

using holdrim::testing::CephCluster;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const Context& Bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

std::span<const std::byte> B(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

std::string Text(const ByteBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string Pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7919) >> 3);
  return out;
}

std::vector<std::string> Keys(Storage& s, std::string_view prefix, bool temporary = false) {
  std::vector<std::string> out;
  auto each = [&](const ObjectInfo& info) -> Status {
    out.push_back(info.Key);
    return {};
  };
  auto st = temporary ? s.ListTemporary(Bg(), prefix, each) : s.List(Bg(), prefix, each);
  EXPECT_TRUE(st) << st.error().Text();
  return out;
}

StoragePtr StorageOn(const CephCluster& ceph, const std::string& location, bool objectLock = false) {
  auto storage = OpenObjectStorage(location, holdrim::testing::CephSettings(ceph), nullptr);
  EXPECT_TRUE(storage) << storage.error().Text();
  if (!storage) return nullptr;
  auto made = ObjectStoreClientOf(**storage)->CreateBucket(Bg(), objectLock);
  EXPECT_TRUE(made) << made.error().Text();
  return *storage;
}

TEST(S3Storage, FilesGoInAndComeBack) {
  HOLDRIM_REQUIRE_CEPH(ceph);
  const std::string location = ceph->Location(holdrim::testing::UniqueBucket("files") + "/repo");
  StoragePtr s = StorageOn(*ceph, location);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Location(), location);
  EXPECT_FALSE(s->IsLocal());

  const std::string content = "inhalt einer datei";
  ASSERT_TRUE(s->Put(Bg(), "manifests/x.manifest.json", content, {}));
  auto got = s->Get(Bg(), "manifests/x.manifest.json", content.size());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, content);
  auto tooLarge = s->Get(Bg(), "manifests/x.manifest.json", content.size() - 1);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().Text(),
            "die datei \"manifests/x.manifest.json\" ist größer als die erlaubten 17 byte");
  auto info = s->Stat(Bg(), "manifests/x.manifest.json");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Size, static_cast<int64_t>(content.size()));
  EXPECT_LT(std::chrono::abs(Now() - info->ModifiedAt), std::chrono::nanoseconds(5min));

  // A document larger than one piece comes back whole, read piece by piece.
  const std::string large = Pattern((5 << 20) / 2 + 17);
  ASSERT_TRUE(s->Put(Bg(), "indexes/catalog.json", large, {}));
  auto reader = s->Open(Bg(), "indexes/catalog.json");
  ASSERT_TRUE(reader) << reader.error().Text();
  std::string back;
  for (char piece[70000];;) {
    auto n = (*reader)->Read(std::as_writable_bytes(std::span(piece)));
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    back.append(piece, *n);
  }
  EXPECT_TRUE(back == large);
  // A file replaced while it is read gives an error, never a mix of both.
  auto replaced = s->Open(Bg(), "indexes/catalog.json");
  ASSERT_TRUE(replaced);
  ASSERT_TRUE(s->Put(Bg(), "indexes/catalog.json", Pattern(3 << 20), {}));
  std::optional<Error> mixed;
  for (std::vector<std::byte> piece(1 << 20);;) {
    auto n = (*replaced)->Read(piece);
    if (!n) {
      mixed = n.error();
      break;
    }
    if (*n == 0) break;
  }
  ASSERT_TRUE(mixed);
  EXPECT_THAT(mixed->Text(), HasSubstr("wurde während des lesens ersetzt"));

  // Ranges, also one that reaches beyond the end or begins there, and an empty file.
  ByteBuffer range;
  ASSERT_TRUE(s->GetRange(Bg(), "manifests/x.manifest.json", 3, 6, range));
  EXPECT_EQ(Text(range), content.substr(3, 6));
  ASSERT_TRUE(s->GetRange(Bg(), "manifests/x.manifest.json", 10, 100, range));
  EXPECT_EQ(Text(range), content.substr(10));
  ASSERT_TRUE(s->GetRange(Bg(), "manifests/x.manifest.json", 100, 5, range));
  EXPECT_TRUE(range.empty());
  ASSERT_TRUE(s->Put(Bg(), "journals/empty.journal.json", "", {}));
  auto empty = s->Get(Bg(), "journals/empty.journal.json", 10);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());

  // Missing files are told as a local file system tells them.
  auto missing = s->Get(Bg(), "manifests/nope.manifest.json", 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExistError(missing.error())) << missing.error().Text();
  EXPECT_TRUE(IsNotExistError(s->Open(Bg(), "manifests/nope").error()));
  EXPECT_TRUE(IsNotExistError(s->Stat(Bg(), "manifests/nope").error()));
  EXPECT_TRUE(IsNotExistError(s->GetRange(Bg(), "packs/00/nope", 0, 10, range).error()));

  ASSERT_TRUE(s->Delete(Bg(), "manifests/x.manifest.json"));
  ASSERT_TRUE(s->Delete(Bg(), "manifests/x.manifest.json"));  // gone already
  EXPECT_TRUE(IsNotExistError(s->Stat(Bg(), "manifests/x.manifest.json").error()));

  // Keys the storage would not write are refused before a request goes out.
  const uint64_t before = RequestCountsOf(*s)->Total();
  for (const char* bad : {"", "a//b", "../x", "packs/.tmp-1", "a/./b"}) {
    EXPECT_FALSE(s->Put(Bg(), bad, "x", {})) << bad;
  }
  EXPECT_EQ(RequestCountsOf(*s)->Total(), before);
}

TEST(S3Storage, WrittenWholeAtCommitAndListedInKeyOrder) {
  HOLDRIM_REQUIRE_CEPH(ceph);
  StoragePtr s = StorageOn(*ceph, ceph->Location(holdrim::testing::UniqueBucket("commit")));
  ASSERT_TRUE(s);
  const std::string pack = Pattern(3 << 20);
  const std::string name = crypto::Sha256Hex(pack);
  auto writer = s->Create(Bg(), "packs/", {});
  ASSERT_TRUE(writer);
  for (size_t at = 0; at < pack.size(); at += 100000) {
    ASSERT_TRUE((*writer)->Write(B(std::string_view(pack).substr(at, 100000))));
  }
  EXPECT_EQ((*writer)->Size(), static_cast<int64_t>(pack.size()));
  EXPECT_TRUE(Keys(*s, "packs/").empty());  // nothing before the commit
  const std::string key = "packs/" + name.substr(0, 2) + "/" + name;
  auto wrong = s->Create(Bg(), "packs/", {});
  ASSERT_TRUE((*wrong)->Write(B("not these bytes")));
  // The name of a pack is the hash of its bytes, which the store checks.
  EXPECT_FALSE((*wrong)->Commit(Bg(), key));
  EXPECT_FALSE((*writer)->Commit(Bg(), "chunkindex/" + name));  // outside its prefix
  ASSERT_TRUE((*writer)->Commit(Bg(), key));
  EXPECT_FALSE((*writer)->Write(B("more")));
  auto aborted = s->Create(Bg(), "chunkindex/", {});
  ASSERT_TRUE((*aborted)->Write(B("drop me")));
  (*aborted)->Abort();

  for (const char* k : {"packs/aa/b", "packs/a/c", "packs/a-b", "manifests/m.manifest.json"}) {
    ASSERT_TRUE(s->Put(Bg(), k, "x", {}));
  }
  std::vector<std::string> all{"packs/a-b", "packs/a/c", key, "packs/aa/b"};
  std::sort(all.begin(), all.end());  // "-" before "/" before digits and letters
  EXPECT_EQ(Keys(*s, "packs/"), all);
  EXPECT_EQ(Keys(*s, "packs/a"), (std::vector<std::string>{"packs/a-b", "packs/a/c", "packs/aa/b"}));
  EXPECT_TRUE(Keys(*s, "chunkindex/").empty());
  EXPECT_TRUE(Keys(*s, "", true).empty());

  // Blocks of a pack read one after the other cost one GET per piece, not one per block.
  const uint64_t gets = RequestCountsOf(*s)->Get;
  ByteBuffer block;
  for (size_t at = 0; at + 1000 <= pack.size(); at += 1000) {
    ASSERT_TRUE(s->GetRange(Bg(), key, static_cast<int64_t>(at), 1000, block));
    ASSERT_EQ(Text(block), pack.substr(at, 1000));
  }
  EXPECT_EQ(RequestCountsOf(*s)->Get - gets, 1u);
  // Once removed, its pieces are gone too.
  ASSERT_TRUE(s->Delete(Bg(), key));
  EXPECT_TRUE(IsNotExistError(s->GetRange(Bg(), key, 0, 10, block).error()));
}

TEST(S3Storage, ExclusiveCreatesHaveExactlyOneWinner) {
  HOLDRIM_REQUIRE_CEPH(ceph);
  StoragePtr s = StorageOn(*ceph, ceph->Location(holdrim::testing::UniqueBucket("exclusive")));
  ASSERT_TRUE(s);
  constexpr int kWriters = 16;
  std::atomic<int> won{0}, lost{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      auto st = s->Put(Bg(), "locks/x.json", "holder " + std::to_string(i), {.Exclusive = true});
      if (st) {
        ++won;
      } else if (Is(st.error(), ErrObjectExists)) {
        ++lost;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), kWriters - 1);
}

TEST(S3Storage, RetentionHoldsUntilItsDateAndRemovalsLeaveNoVersion) {
  HOLDRIM_REQUIRE_CEPH(ceph);
  StoragePtr s = StorageOn(*ceph, ceph->Location(holdrim::testing::UniqueBucket("retention")), true);
  ASSERT_TRUE(s);
  auto client = ObjectStoreClientOf(*s);
  const TimePoint until = Now() + 3s;
  std::vector<std::string> unprotected;
  PutOptions protect{.Protect = true, .RetainUntil = until};
  protect.ProtectionFailed = [&](std::string_view key, const Error&) { unprotected.emplace_back(key); };
  ASSERT_TRUE(s->Put(Bg(), "manifests/a.manifest.json", "manifest", protect));
  EXPECT_TRUE(unprotected.empty());

  // The store itself refuses the removal; the error reads as the immutable flag's does.
  auto refused = s->Delete(Bg(), "manifests/a.manifest.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(ErrnoOf(refused.error()), EPERM) << refused.error().Text();
  EXPECT_THAT(refused.error().Text(), HasSubstr("403 AccessDenied"));
  auto unprotect = s->Unprotect(Bg(), "manifests/a.manifest.json");
  ASSERT_FALSE(unprotect);
  EXPECT_THAT(unprotect.error().Text(), HasSubstr("läuft erst am"));
  EXPECT_TRUE(s->Get(Bg(), "manifests/a.manifest.json", 100));

  // A file that replaces another leaves no earlier version behind.
  ASSERT_TRUE(s->Put(Bg(), "indexes/catalog.json", "eins", {}));
  ASSERT_TRUE(s->Put(Bg(), "indexes/catalog.json", "zwei", {}));
  int versions = 0;
  ASSERT_TRUE(client->ListVersions(Bg(), "indexes/", [&](const objectstore::ObjectVersion&) -> Status {
    ++versions;
    return {};
  }));
  EXPECT_EQ(versions, 1);
  EXPECT_EQ(*s->Get(Bg(), "indexes/catalog.json", 10), "zwei");

  std::this_thread::sleep_until(std::chrono::system_clock::now() + (until - Now()) + 1500ms);
  ASSERT_TRUE(s->Unprotect(Bg(), "manifests/a.manifest.json"));
  ASSERT_TRUE(s->Delete(Bg(), "manifests/a.manifest.json"));
  ASSERT_TRUE(s->Delete(Bg(), "indexes/catalog.json"));
  versions = 0;
  ASSERT_TRUE(client->ListVersions(Bg(), "", [&](const objectstore::ObjectVersion&) -> Status {
    ++versions;
    return {};
  }));
  EXPECT_EQ(versions, 0);  // no delete markers, no versions

  // Without object lock the file is written all the same, and the caller hears that it is not protected.
  StoragePtr plain = StorageOn(*ceph, ceph->Location(holdrim::testing::UniqueBucket("noretention")));
  ASSERT_TRUE(plain->Put(Bg(), "format/repository.json", "{}", protect));
  EXPECT_EQ(unprotected, std::vector<std::string>{"format/repository.json"});
  EXPECT_TRUE(plain->Get(Bg(), "format/repository.json", 10));
}

}  // namespace
}  // namespace holdrim::repository
