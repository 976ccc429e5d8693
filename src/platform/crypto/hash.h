// Hashing and randomness on OpenSSL: SHA-256 (one-shot and streaming), HMAC-SHA-256, lower-case hex and
// a cryptographically secure random source.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace holdrim::crypto {

// The sizes of AES-256-GCM as every sealed form here uses it: a 32-byte key, the standard 12-byte nonce and
// a 16-byte tag.
inline constexpr size_t kAes256KeyLength = 32;
inline constexpr size_t kGcmNonceLength = 12;
inline constexpr size_t kGcmTagLength = 16;

using Digest = std::array<unsigned char, 32>;

Digest Sha256(std::span<const std::byte> data);
Digest Sha256(std::string_view data);
// Lower-case hexadecimal SHA-256 (64 characters).
std::string Sha256Hex(std::span<const std::byte> data);
std::string Sha256Hex(std::string_view data);

// Incremental SHA-256.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::span<const std::byte> data);
  void Update(std::string_view data);
  // Finishes the hash; the stream must not be updated afterwards.
  Digest Final();
  std::string FinalHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Digest HmacSha256(std::span<const std::byte> key, std::span<const std::byte> data);

// Lower-case hexadecimal of the bytes.
std::string Hex(std::span<const unsigned char> bytes);
std::string Hex(std::span<const std::byte> bytes);
// True when the text is exactly 64 lower-case hexadecimal characters.
bool IsLowerHexDigest(std::string_view s);

// Fills the buffer from the operating system's secure random source.
Status RandomBytes(std::span<std::byte> out);

}  // namespace holdrim::crypto
