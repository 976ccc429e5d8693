// UUIDs as text: the canonical lower-case 36-character form is what the programs store, compare and print.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace holdrim {

// Parses a UUID written in its canonical form with hyphens, with a "urn:uuid:" prefix, in braces, or as 32
// bare hexadecimal digits (any letter case); returns the canonical lower-case form, nullopt otherwise.
std::optional<std::string> ParseUUID(std::string_view text);

// A new random UUID (version 4) in the canonical lower-case form, drawn from the kernel's secure random
// source.
Result<std::string> NewRandomUUID();

}  // namespace holdrim
