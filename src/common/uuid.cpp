/*
 * Reads UUIDs in their accepted spellings and makes new random ones, both ending in the same
 * hyphenated lower-case text, so that results can be compared as plain strings.
 */
#include "common/uuid.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>

#include "common/retry.h"

namespace holdrim {

// Strips the wrapping first, then reduces the rest to 32 characters, and only the last loop checks
// that they are hexadecimal digits. The version and variant digits are not examined.
std::optional<std::string> ParseUUID(std::string_view text) {
  // 45 is the 9-character prefix plus 36. The character filter only screens; the exact comparison
  // follows after lower-casing.
  if (text.size() == 45 && text.substr(0, 9).find_first_not_of("urnURN:idID") == std::string_view::npos) {
    std::string prefix;
    for (char c : text.substr(0, 9)) prefix += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (prefix != "urn:uuid:") return std::nullopt;
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string hex;
  if (text.size() == 36) {
    for (size_t i = 0; i < text.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Hyphens are required at these four places and refused elsewhere.
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) hex += text[i];
    }
  } else if (text.size() == 32) {
    hex = std::string(text);
  } else {
    return std::nullopt;
  }
  std::string out;
  for (size_t i = 0; i < hex.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(hex[i]);
    if (!std::isxdigit(c)) return std::nullopt;
    // These positions count digits without hyphens, so 8, 12, 16 and 20 become 8, 13, 18 and 23 in
    // the result.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

Result<std::string> NewRandomUUID() {
  std::array<uint8_t, 16> b{};
  size_t got = 0;
  while (got < b.size()) {
    // One call may deliver fewer bytes than asked for, so the loop continues behind those already
    // filled.
    const ssize_t n = RetryOnInterrupt([&] { return ::getrandom(b.data() + got, b.size() - got, 0); });
    if (n < 0) return Fail(ErrnoError("getrandom", errno));
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  std::string hex;
  for (uint8_t v : b) hex += fmt::format("{:02x}", v);
  // The 16 bytes give 32 digits, grouped 8-4-4-4-12. The third group starts with 4, the fourth
  // with 8, 9, a or b.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

}  // namespace holdrim
