#include "platform/crypto/secretstore.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "repository/helpers.h"
#include "repository/repository.h"

namespace holdrim::crypto {
namespace {

std::vector<std::byte> Key(int fill, size_t length = kSecretKeyLength) {
  return std::vector<std::byte>(length, static_cast<std::byte>(fill));
}
std::vector<std::byte> Bytes(std::string_view s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return {p, p + s.size()};
}

LocalSecretStorePtr MustStore(const SecretKeyRing& ring, std::string_view current) {
  auto store = NewLocalSecretStore(ring, current);
  EXPECT_TRUE(store) << store.error().Text();
  return store ? *store : nullptr;
}

TEST(NewLocalSecretStoreTest, RefusesUnusableRings) {
  struct Case {
    std::string name;
    SecretKeyRing ring;
    std::string current;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty ring", {}, "v1", "es wurde kein verschlüsselungsschlüssel übergeben"},
      {"current version missing, checked before any key",
       {{"v1", Key(1, 3)}},
       "v2",
       "der aktuelle schlüssel \"v2\" ist nicht in der schlüsselliste enthalten"},
      {"short key",
       {{"v1", Key(1)}, {"v2", Key(2, 16)}},
       "v1",
       "der schlüssel \"v2\" hat 16 byte, erforderlich sind 32"},
      {"long key", {{"v1", Key(1, 33)}}, "v1", "der schlüssel \"v1\" hat 33 byte, erforderlich sind 32"},
      {"empty key",
       {{"alt", Key(1, 0)}, {"v1", Key(1)}},
       "v1",
       "der schlüssel \"alt\" hat 0 byte, erforderlich sind 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = NewLocalSecretStore(c.ring, c.current);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().Text(), c.want);
  }
}

class SecretStoreTest : public ::testing::Test {
 protected:
  // One ring, two stores: the old one still seals with v1, the current one with v2.
  SecretKeyRing ring_{{"v1", Key(0x11)}, {"v2", Key(0x22)}};
  LocalSecretStorePtr old_ = MustStore(ring_, "v1");
  LocalSecretStorePtr store_ = MustStore(ring_, "v2");
};

TEST_F(SecretStoreTest, RoundTripsUnderEveryVersion) {
  EXPECT_EQ(store_->CurrentKeyVersion(), "v2");
  std::vector<std::byte> large(1 << 20);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::byte>(i * 7);
  for (const auto& plain : {std::vector<std::byte>{}, Bytes("pve-token-secret"), large}) {
    for (const auto& sealer : {old_, store_}) {
      auto sealed = sealer->Encrypt(plain);
      ASSERT_TRUE(sealed) << sealed.error().Text();
      EXPECT_EQ(sealed->KeyVersion, sealer->CurrentKeyVersion());
      EXPECT_EQ(sealed->Sealed.size(), plain.size() + 28);
      // The store that seals with v2 still opens what v1 sealed.
      auto opened = store_->Decrypt(sealed->Sealed, sealed->KeyVersion);
      ASSERT_TRUE(opened) << opened.error().Text();
      EXPECT_EQ(*opened, plain);
    }
  }
}

// Other components open these values with any AES-256-GCM: nonce first, then ciphertext, then the tag.
TEST_F(SecretStoreTest, SealedLayoutIsPlainAES256GCM) {
  const auto plain = Bytes("zugangsdaten des clusters");
  auto sealed = store_->Encrypt(plain);
  ASSERT_TRUE(sealed);
  const auto& s = sealed->Sealed;
  const auto key = Key(0x22);
  std::vector<unsigned char> tag(16);
  std::memcpy(tag.data(), s.data() + s.size() - 16, 16);
  std::vector<unsigned char> out(plain.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, fin = 0;
  ASSERT_EQ(
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(s.data())),
      1);
  ASSERT_EQ(EVP_DecryptUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(s.data()) + 12,
                              static_cast<int>(plain.size())),
            1);
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()), 1);
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, out.data() + n, &fin), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(std::vector<std::byte>(reinterpret_cast<std::byte*>(out.data()),
                                   reinterpret_cast<std::byte*>(out.data()) + out.size()),
            plain);
}

TEST_F(SecretStoreTest, EverySealDrawsAFreshNonce) {
  const auto plain = Bytes("dasselbe geheimnis");
  std::set<std::vector<std::byte>> nonces;
  std::set<std::vector<std::byte>> sealedValues;
  for (int i = 0; i < 1000; ++i) {
    auto sealed = store_->Encrypt(plain);
    ASSERT_TRUE(sealed);
    nonces.emplace(sealed->Sealed.begin(), sealed->Sealed.begin() + kSealNonceLength);
    sealedValues.insert(sealed->Sealed);
    auto opened = store_->Decrypt(sealed->Sealed, "v2");
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
  }
  EXPECT_EQ(nonces.size(), 1000u);
  EXPECT_EQ(sealedValues.size(), 1000u);
}

TEST_F(SecretStoreTest, UnknownVersionNamesOnlyTheVersion) {
  auto sealed = store_->Encrypt(Bytes("x"));
  ASSERT_TRUE(sealed);
  for (std::string version : {"v9", "", "a%wb"}) {
    auto opened = store_->Decrypt(sealed->Sealed, version);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(Is(opened.error(), ErrKeyUnavailable));
    EXPECT_EQ(
        opened.error().Text(),
        "der zur entschlüsselung nötige schlüssel ist nicht verfügbar (version " + Quote(version) + ")");
  }
}

TEST_F(SecretStoreTest, DamagedValuesAndWrongKeysAreOneError) {
  auto sealed = store_->Encrypt(Bytes("ssh-privater-schlüssel"));
  ASSERT_TRUE(sealed);
  const std::vector<std::byte>& good = sealed->Sealed;

  std::vector<std::pair<std::string, std::vector<std::byte>>> damaged = {
      {"empty", {}},
      {"nonce only", std::vector<std::byte>(good.begin(), good.begin() + 12)},
      {"tag cut short", std::vector<std::byte>(good.begin(), good.end() - 1)},
      {"one byte appended",
       [&] {
         auto v = good;
         v.push_back(std::byte{0});
         return v;
       }()},
  };
  for (size_t i = 0; i < good.size(); ++i) {
    auto v = good;
    v[i] ^= std::byte{0x01};
    damaged.emplace_back("byte " + std::to_string(i) + " changed", std::move(v));
  }
  for (const auto& [name, value] : damaged) {
    SCOPED_TRACE(name);
    auto opened = store_->Decrypt(value, "v2");
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().SameAs(ErrCiphertextDamaged)) << opened.error().Text();
  }

  // A version that is in the ring but did not seal the value.
  auto wrongVersion = store_->Decrypt(good, "v1");
  ASSERT_FALSE(wrongVersion);
  EXPECT_TRUE(wrongVersion.error().SameAs(ErrCiphertextDamaged));
  EXPECT_EQ(wrongVersion.error().Text(), "der geheimtext ist beschädigt oder wurde verändert");

  // The right version under another key.
  auto other = MustStore({{"v2", Key(0x23)}}, "v2");
  auto wrongKey = other->Decrypt(good, "v2");
  ASSERT_FALSE(wrongKey);
  EXPECT_TRUE(wrongKey.error().SameAs(ErrCiphertextDamaged));
}

TEST_F(SecretStoreTest, OneStoreServesManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const auto plain = Bytes("geheimnis " + std::to_string(t) + "/" + std::to_string(i));
        auto sealed = store_->Encrypt(plain);
        if (!sealed) {
          ++failures;
          continue;
        }
        auto opened = store_->Decrypt(sealed->Sealed, sealed->KeyVersion);
        if (!opened || *opened != plain) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// The store is the repository's sealer of its data key: a key sealed under one version is found again by
// any store whose ring still holds that version, and refused by one without it.
TEST(SecretStoreAsSealerTest, SealsTheRepositoryDataKey) {
  repository::testing::ScratchDir dir;
  const Context ctx = Context::Background();
  auto repo = repository::Create(ctx, dir / "repo", nullptr, {});
  ASSERT_TRUE(repo) << repo.error().Text();

  auto first = MustStore({{"v1", Key(1)}}, "v1");
  auto key = (*repo)->LoadOrCreateDataKey(ctx, *first);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(key->size(), repository::DataKeyLength);
  EXPECT_EQ(*(*repo)->DataKeyVersion(), "v1");

  auto reader = repository::Open(ctx, dir / "repo", true, nullptr);
  ASSERT_TRUE(reader);
  auto rotated = MustStore({{"v1", Key(1)}, {"v2", Key(2)}}, "v2");
  auto loaded = (*reader)->LoadOrCreateDataKey(ctx, *rotated);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, *key);

  auto withoutV1 = MustStore({{"v2", Key(2)}}, "v2");
  auto refused = (*reader)->LoadOrCreateDataKey(ctx, *withoutV1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), repository::ErrDataKeyUnavailable));
}

}  // namespace
}  // namespace holdrim::crypto
