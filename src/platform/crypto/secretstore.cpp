#include "platform/crypto/secretstore.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <cstring>

#include "common/text.h"
#include "platform/crypto/hash.h"

namespace holdrim::crypto {

const Error ErrKeyUnavailable("der zur entschlüsselung nötige schlüssel ist nicht verfügbar");
const Error ErrCiphertextDamaged("der geheimtext ist beschädigt oder wurde verändert");

namespace {

// The oldest error OpenSSL queued, as text; the queue is emptied so that no stale entry confuses a later
// caller of the library (TLS, SSH).
Error openSSLError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error("unbekannter fehler der kryptobibliothek");
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(buf);
}

struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CipherContext() = default;
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }  // also clears the key schedule
};

const unsigned char* bytes(std::span<const std::byte> s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::span<std::byte> s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

// Runs the cipher over the input in pieces that fit OpenSSL's int lengths, writing to out.
bool update(EVP_CIPHER_CTX* ctx, bool encrypt, std::span<const std::byte> in, std::byte* out) {
  while (!in.empty()) {
    const size_t piece = std::min<size_t>(in.size(), INT_MAX / 2);
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out), &written,
                                               bytes(in), static_cast<int>(piece))
                           : EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out), &written,
                                               bytes(in), static_cast<int>(piece));
    if (ok != 1 || static_cast<size_t>(written) != piece) return false;
    in = in.subspan(piece);
    out += piece;
  }
  return true;
}

}  // namespace

struct LocalSecretStore::Key {
  std::array<unsigned char, kSecretKeyLength> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct LocalSecretStore::Cipher {
  EVP_CIPHER* aes256gcm = nullptr;
  ~Cipher() { EVP_CIPHER_free(aes256gcm); }
};

LocalSecretStore::LocalSecretStore() : cipher_(std::make_unique<Cipher>()) {}
LocalSecretStore::~LocalSecretStore() = default;

Result<LocalSecretStorePtr> NewLocalSecretStore(const SecretKeyRing& keys, std::string_view currentVersion) {
  if (keys.empty()) return Fail("es wurde kein verschlüsselungsschlüssel übergeben");
  if (!keys.contains(std::string(currentVersion))) {
    return Fail(fmt::format("der aktuelle schlüssel {} ist nicht in der schlüsselliste enthalten",
                            Quote(currentVersion)));
  }
  std::shared_ptr<LocalSecretStore> store(new LocalSecretStore());
  for (const auto& [version, key] : keys) {
    if (key.size() != kSecretKeyLength) {
      return Fail(fmt::format("der schlüssel {} hat {} byte, erforderlich sind {}", Quote(version),
                              key.size(), kSecretKeyLength));
    }
    // One cipher serves every version; fetching it is the "block cipher" step, initialising a context
    // with the key the "GCM" step, so a key that the library refuses fails here and not at first use.
    if (store->cipher_->aes256gcm == nullptr) {
      store->cipher_->aes256gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
      if (store->cipher_->aes256gcm == nullptr) {
        return Fail(
            Wrap(openSSLError(), "der schlüssel {} konnte nicht verwendet werden: %w", Quote(version)));
      }
    }
    auto material = std::make_unique<LocalSecretStore::Key>();
    std::memcpy(material->bytes.data(), key.data(), kSecretKeyLength);
    CipherContext probe;
    if (probe.ctx == nullptr ||
        EVP_EncryptInit_ex2(probe.ctx, store->cipher_->aes256gcm, material->bytes.data(), nullptr, nullptr) !=
            1 ||
        EVP_CIPHER_CTX_get_iv_length(probe.ctx) != static_cast<int>(kSealNonceLength)) {
      return Fail(
          Wrap(openSSLError(), "der schlüssel {} konnte nicht für GCM verwendet werden: %w", Quote(version)));
    }
    store->keysByVersion_.emplace(version, std::move(material));
  }
  store->currentKeyVersion_ = std::string(currentVersion);
  return store;
}

Result<SealedValue> LocalSecretStore::Encrypt(std::span<const std::byte> plain) const {
  const Key& key = *keysByVersion_.find(currentKeyVersion_)->second;
  std::vector<std::byte> sealed(kSealNonceLength + plain.size() + kSealTagLength);
  const auto nonce = std::span<std::byte>(sealed).first(kSealNonceLength);
  if (auto st = RandomBytes(nonce); !st) {
    return Fail(Wrap(st.error(), "es konnte keine sichere nonce erzeugt werden: %w"));
  }
  CipherContext c;
  unsigned char finalOut[kSealTagLength];  // GCM writes nothing at the end; the tag is asked for separately
  int finalLength = 0;
  std::byte* tag = sealed.data() + kSealNonceLength + plain.size();
  if (c.ctx == nullptr ||
      EVP_EncryptInit_ex2(c.ctx, cipher_->aes256gcm, key.bytes.data(), bytes(nonce), nullptr) != 1 ||
      !update(c.ctx, true, plain, sealed.data() + kSealNonceLength) ||
      EVP_EncryptFinal_ex(c.ctx, finalOut, &finalLength) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealTagLength), tag) != 1) {
    return Fail(Wrap(openSSLError(), "das geheimnis konnte nicht verschlüsselt werden: %w"));
  }
  return SealedValue{.Sealed = std::move(sealed), .KeyVersion = currentKeyVersion_};
}

Result<std::vector<std::byte>> LocalSecretStore::Decrypt(std::span<const std::byte> sealed,
                                                         std::string_view keyVersion) const {
  const auto it = keysByVersion_.find(keyVersion);
  if (it == keysByVersion_.end()) {
    return Fail(Wrap(ErrKeyUnavailable, "%w (version {})", Quote(keyVersion)));
  }
  // Too short for a nonce and a whole tag: nothing that this store sealed.
  if (sealed.size() < kSecretSealOverhead) return Fail(ErrCiphertextDamaged);
  const auto nonce = sealed.first(kSealNonceLength);
  const auto ciphertext = sealed.subspan(kSealNonceLength, sealed.size() - kSecretSealOverhead);
  const auto tag = sealed.last(kSealTagLength);
  std::array<unsigned char, kSealTagLength> expectedTag;
  std::memcpy(expectedTag.data(), tag.data(), kSealTagLength);

  CipherContext c;
  if (c.ctx == nullptr ||
      EVP_DecryptInit_ex2(c.ctx, cipher_->aes256gcm, it->second->bytes.data(), bytes(nonce), nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSealTagLength),
                          expectedTag.data()) != 1) {
    return Fail(Wrap(openSSLError(), "das geheimnis konnte nicht entschlüsselt werden: %w"));
  }
  std::vector<std::byte> plain(ciphertext.size());
  unsigned char finalOut[kSealTagLength];
  int finalLength = 0;
  if (!update(c.ctx, false, ciphertext, plain.data()) ||
      EVP_DecryptFinal_ex(c.ctx, finalOut, &finalLength) != 1) {
    // GCM hands out the plain bytes before it checks the tag: nothing unauthenticated may leave.
    OPENSSL_cleanse(plain.data(), plain.size());
    ERR_clear_error();
    return Fail(ErrCiphertextDamaged);
  }
  return plain;
}

}  // namespace holdrim::crypto
