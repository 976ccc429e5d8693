// Shell patterns for the include and exclude rules of discovery: "*", "?", "[...]" classes with ranges
// and "^", backslash escapes, matched against slash-separated relative paths.
#pragma once

#include <string_view>

#include "common/error.h"

namespace holdrim::agent {

// A shell-pattern match of the whole name; malformed patterns give an error instead of a match.
Result<bool> MatchShellPattern(std::string_view pattern, std::string_view name);

}  // namespace holdrim::agent
