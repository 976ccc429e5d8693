// Little-endian integers in the binary files of the repository (packs, index files), read and written at a
// byte position whatever the alignment; and big-endian ones in the sort keys of records sorted as bytes.
// Internal to the package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace holdrim::repository::internal {

template <class T>
inline T loadLittle(const std::byte* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

template <class T>
inline void storeLittle(std::byte* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::byte>((v >> (8 * i)) & 0xff);
}

// A 32-bit number whose bytes sort as the number does.
inline void storeBig32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
inline uint32_t loadBig32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

inline bool bytesEqual(const std::byte* p, const char* text, size_t n) {
  return std::memcmp(p, text, n) == 0;
}

}  // namespace holdrim::repository::internal
