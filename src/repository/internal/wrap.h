// Wrapping with text that follows the cause. The shared Wrap puts the cause at the last "%w" of its
// format, so a path or host name containing "%w" after the placeholder would be taken for it; this helper
// takes the text before and after the cause separately.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace holdrim::repository {

struct wrappedText {
  std::string text;
  std::string Text() const { return text; }
};

// An error with the text before + the cause's text + after, keeping the cause for Is and As.
inline Error wrapAround(const Error& cause, std::string_view before, std::string_view after) {
  return MakeTypedError(wrappedText{std::string(before) + cause.Text() + std::string(after)}, {cause});
}

}  // namespace holdrim::repository
