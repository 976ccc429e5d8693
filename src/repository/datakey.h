// The repository's data key: 32 random bytes that encrypt chunks, stored only in sealed form in
// "metadata/data-key.json". Sealing and opening are done by an outside sealer (the secret store).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/text.h"

namespace holdrim::repository {

// Length of the plain data key in bytes.
inline constexpr size_t DataKeyLength = 32;

// Content of "metadata/data-key.json".
struct DataKeyRecord {
  std::vector<std::byte> EncryptedKey;  // "encrypted_key": sealed key, standard Base64 in the file
  std::string KeyVersion;               // "key_version": version of the sealer's key
  TimePoint CreatedAt = ZeroTime();     // "created_at"
};

// The result of sealing: the sealed bytes and the version of the key that sealed them.
struct SealedValue {
  std::vector<std::byte> Sealed;
  std::string KeyVersion;
};

// Seals and opens small secrets with a versioned key ring (implemented by the local secret store). The
// repository stores the sealed bytes and the version text as they come.
class SecretSealer {
 public:
  virtual ~SecretSealer() = default;
  virtual Result<SealedValue> Encrypt(std::span<const std::byte> plain) const = 0;
  virtual Result<std::vector<std::byte>> Decrypt(std::span<const std::byte> sealed,
                                                 std::string_view keyVersion) const = 0;
};

}  // namespace holdrim::repository
