// Wrapping with text that follows the cause. The shared Wrap puts the cause at the last "%w" of its
// format, so a path after the placeholder that itself contains "%w" would be taken for it; this helper
// takes the text after the cause separately and keeps it as it is.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace holdrim::agent::internal {

struct suffixedText {
  std::string text;
  std::string Text() const { return text; }
};

// An error whose text is the cause's text followed by `after`; the cause stays attached for Is and As.
inline Error WrapWithSuffix(const Error& cause, std::string_view after) {
  return MakeTypedError(suffixedText{cause.Text() + std::string(after)}, {cause});
}

}  // namespace holdrim::agent::internal
