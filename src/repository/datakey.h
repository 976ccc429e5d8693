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
#include "platform/crypto/hash.h"
#include "platform/crypto/sealer.h"

namespace holdrim::repository {

// Length of the plain data key in bytes (the AES-256 key of the chunk transformer).
inline constexpr size_t DataKeyLength = crypto::kAes256KeyLength;

// Content of "metadata/data-key.json".
struct DataKeyRecord {
  std::vector<std::byte> EncryptedKey;  // "encrypted_key": sealed key, standard Base64 in the file
  std::string KeyVersion;               // "key_version": version of the sealer's key
  TimePoint CreatedAt = ZeroTime();     // "created_at"
};

// The sealer of the data key (implemented by the local secret store) and its result; the repository
// stores the sealed bytes and the version text as they come.
using SealedValue = crypto::SealedValue;
using SecretSealer = crypto::SecretSealer;

}  // namespace holdrim::repository
