// Shell patterns for the include and exclude rules of discovery: "*", "?", "[...]" classes with ranges
// and "^", backslash escapes, matched against slash-separated relative paths.
#pragma once

#include <string_view>

#include "common/error.h"

namespace holdrim::agent {

// Pattern test used for include and exclude rules: a shell pattern against the whole relative path or
// its last element ("*" and "?" never match "/", "[...]" classes with ranges and "^", backslash escapes,
// a malformed pattern matches nothing); a plain pattern without wildcards also matches the path itself
// and everything below it.
bool matchesPattern(std::string_view relative, std::string_view pattern);

// A shell-pattern match of the whole name; malformed patterns give an error instead of a match.
Result<bool> MatchShellPattern(std::string_view pattern, std::string_view name);

}  // namespace holdrim::agent
