// Internal to package agent: the rule test of discovery's include and exclude patterns.
#pragma once

#include <string_view>

namespace holdrim::agent {

// Pattern test used for include and exclude rules: a shell pattern against the whole relative path or
// its last element ("*" and "?" never match "/", "[...]" classes with ranges and "^", backslash escapes,
// a malformed pattern matches nothing); a plain pattern without wildcards also matches the path itself
// and everything below it.
bool matchesPattern(std::string_view relative, std::string_view pattern);

}  // namespace holdrim::agent
