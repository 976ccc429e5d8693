// The lexical path helpers for slash-separated paths (no file-system access except the working directory of
// AbsolutePath). The file-system helpers that used to live here are in common/filesystem.h, included for
// the callers that still reach them through this header.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/filesystem.h"

namespace holdrim {

// Lexical clean: no empty or "." elements, ".." removed together with the element before it. A rooted
// path drops ".." at the root ("/../a" is "/a"); a relative one keeps the ".." it cannot resolve
// ("../a/../../b" is "../../b"). The empty path is ".".
std::string CleanPath(std::string_view path);

// The clean absolute form: a relative path is taken from the working directory ("getwd: ..." when that
// cannot be read).
Result<std::string> AbsolutePath(std::string_view path);

// `dir` and `name` with exactly one slash between them when `dir` does not end with one.
std::string JoinPath(std::string_view dir, std::string_view name);

// Everything before the last slash ("/" for an element at the root, "." without a slash).
std::string ParentDirectory(std::string_view path);

// The last element, trailing slashes ignored ("/a/b/" gives "b").
std::string LastElement(std::string_view path);

// The path of `path` relative to `base`; both are clean absolute paths and `path` lies at or below `base`
// ("." for the base itself), otherwise an error.
Result<std::string> RelativePath(std::string_view base, std::string_view path);

}  // namespace holdrim
