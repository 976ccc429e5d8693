// Sealing of small secrets with a versioned key ring, as the programs see it: the local secret store
// implements it, and the repository seals its data key through it. Also the one wrapper of secret bytes
// that wipes them when they are no longer needed.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace holdrim::crypto {

// The result of sealing: the sealed bytes and the version of the key that sealed them.
struct SealedValue {
  std::vector<std::byte> Sealed;
  std::string KeyVersion;
};

// Seals and opens small secrets with a versioned key ring. Callers store the sealed bytes and the version
// text as they come.
class SecretSealer {
 public:
  virtual ~SecretSealer() = default;
  virtual Result<SealedValue> Encrypt(std::span<const std::byte> plain) const = 0;
  virtual Result<std::vector<std::byte>> Decrypt(std::span<const std::byte> sealed,
                                                 std::string_view keyVersion) const = 0;
};

// Bytes of a secret (a plain data key) that are overwritten when they are given up: on destruction, on
// assignment and on Wipe. Moving hands the bytes on without a copy.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<std::byte> bytes) : bytes_(std::move(bytes)) {}
  ~SecretBytes() { Wipe(); }
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      Wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  std::span<const std::byte> Bytes() const { return bytes_; }
  bool Empty() const { return bytes_.empty(); }
  // Overwrites the bytes and leaves the value empty.
  void Wipe();

 private:
  std::vector<std::byte> bytes_;
};

}  // namespace holdrim::crypto
