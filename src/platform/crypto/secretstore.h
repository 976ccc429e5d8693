// The secret store: seals and opens small secrets (API token secrets, SSH keys, a repository's data key)
// with a ring of AES-256-GCM keys by version. New values are sealed with the current key; older values
// stay readable as long as the key version that sealed them is in the ring, so keys can be rotated.
//
// Sealed form: a 12-byte random nonce, the ciphertext (as long as the plain value) and the 16-byte GCM
// tag; no additional authenticated data. Callers store it as opaque bytes next to the key version.
//
// The store is also the repository's sealer of its data key: `SecretStore` extends `SecretSealer` with the
// current key version. No error text ever holds key material or plain text; the
// key version is the only secret-related detail shown.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/sealer.h"

namespace holdrim::crypto {

// "der zur entschlüsselung nötige schlüssel ist nicht verfügbar"
extern const Error ErrKeyUnavailable;
// "der geheimtext ist beschädigt oder wurde verändert"
extern const Error ErrCiphertextDamaged;

inline constexpr size_t kSecretKeyLength = kAes256KeyLength;
inline constexpr size_t kSealNonceLength = kGcmNonceLength;
inline constexpr size_t kSealTagLength = kGcmTagLength;
// A value sealed by the store is this much longer than its plain value (nonce and tag; there is no marker
// byte, unlike a sealed chunk block).
inline constexpr size_t kSecretSealOverhead = kSealNonceLength + kSealTagLength;

// Seals with the current key, opens with the key of the given version.
class SecretStore : public SecretSealer {
 public:
  virtual std::string CurrentKeyVersion() const = 0;
  // Decrypt(sealed, version): the plain bytes; ErrKeyUnavailable (wrapped, naming the version) when the
  // ring has no key of that version, ErrCiphertextDamaged when the value is too short, altered or was
  // sealed under another key.
  // Encrypt(plain): the sealed bytes and the current key version.
};

class LocalSecretStore;
using LocalSecretStorePtr = std::shared_ptr<const LocalSecretStore>;

// Key ring: key version -> key bytes (32 each).
using SecretKeyRing = std::map<std::string, std::vector<std::byte>>;

// Builds the store from the key ring and the version to seal with. Errors: an empty ring, a current
// version that is not in the ring (checked before any key), a key that is not 32 bytes long or that the
// cipher refuses; the first failing entry ends the construction.
Result<LocalSecretStorePtr> NewLocalSecretStore(const SecretKeyRing& keys, std::string_view currentVersion);

// Read-only after construction, so one store may serve any number of threads; every seal draws its own
// nonce. Key bytes are overwritten when the store is destroyed.
class LocalSecretStore final : public SecretStore {
 public:
  ~LocalSecretStore() override;
  LocalSecretStore(const LocalSecretStore&) = delete;
  LocalSecretStore& operator=(const LocalSecretStore&) = delete;

  std::string CurrentKeyVersion() const override { return currentKeyVersion_; }
  Result<std::vector<std::byte>> Decrypt(std::span<const std::byte> sealed,
                                         std::string_view keyVersion) const override;
  Result<SealedValue> Encrypt(std::span<const std::byte> plain) const override;

 private:
  struct Key;
  struct Cipher;
  LocalSecretStore();
  friend Result<LocalSecretStorePtr> NewLocalSecretStore(const SecretKeyRing&, std::string_view);

  std::unique_ptr<Cipher> cipher_;
  std::map<std::string, std::unique_ptr<Key>, std::less<>> keysByVersion_;
  std::string currentKeyVersion_;
};

}  // namespace holdrim::crypto
