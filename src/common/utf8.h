// UTF-8 text handling shared by every package: decoding one character, replacing invalid bytes, Unicode
// lower-casing and the JSON string literal that the repository's documents and the JSON log lines use.
// Invalid input is never rejected here: each byte that does not start a valid sequence (overlong forms,
// surrogates and code points above U+10FFFF included) counts as one U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace holdrim {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One decoded character: the code point and the number of bytes it took. An invalid byte gives
// U+FFFD with size 1 (a real U+FFFD in the text has size 3); an empty text gives size 0.
struct DecodedRune {
  char32_t rune = 0;
  size_t size = 0;
  bool Valid() const { return !(rune == kReplacementCharacter && size == 1); }
};

// Decodes the character at the start of `s`.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 form of the code point (U+FFFD for surrogates and values above U+10FFFF).
void AppendRune(std::string& out, char32_t rune);

// The text with every invalid byte replaced by U+FFFD (one replacement per invalid byte).
std::string SanitizeUTF8(std::string_view text);
// True when SanitizeUTF8 would leave the text as it is.
bool IsValidUTF8(std::string_view text);

// The Unicode simple lower-case mapping of one code point ("Ä" to "ä", "Σ" to "σ", "İ" to "i"); code
// points without one are returned unchanged. Independent of the process locale.
char32_t ToLowerRune(char32_t rune);

// Lower-cases the text character by character with ToLowerRune; invalid bytes become U+FFFD.
std::string ToLowerUnicode(std::string_view text);

// Appends `s` as a JSON string literal in the repository's form: quote, backslash, \b \f \n \r \t and
// other control characters as escapes (\u00XX), "<", ">", "&", U+2028 and U+2029 as \uXXXX, invalid UTF-8
// as the character U+FFFD, everything else as it is.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace holdrim
