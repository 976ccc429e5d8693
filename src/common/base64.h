// Standard Base64 (RFC 4648 alphabet, with padding): the one encoder and decoder of the programs, for the
// byte strings of the repository's documents and for keys read from the configuration.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace holdrim {

std::string Base64Encode(std::span<const std::byte> data);

// Strict: the length (line feeds and carriage returns skipped) is a multiple of four, padding only at the
// end, and the bits below the last encoded byte are zero. On failure nothing is returned and whatever was
// decoded so far is overwritten, since the text may hold a key.
std::optional<std::vector<std::byte>> Base64Decode(std::string_view text);

}  // namespace holdrim
