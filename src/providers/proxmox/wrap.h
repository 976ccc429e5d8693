// Internal to package proxmox: wrapping a cause with text that may itself hold user input. The shared Wrap
// places the cause at the last "%w" of its format, so a node name or guest identifier containing "%w"
// would move it; here the text around the cause is given literally.
#pragma once

#include <string>
#include <utility>

#include "common/error.h"

namespace holdrim::proxmox {

namespace detail {
struct WrappedText {
  std::string text;
  std::string Text() const { return text; }
};
}  // namespace detail

// An error whose text is prefix + cause's text + suffix, with the cause kept for Is/As.
inline Error wrapText(const Error& cause, const std::string& prefix, const std::string& suffix) {
  return MakeTypedError(detail::WrappedText{prefix + cause.Text() + suffix}, {cause});
}

}  // namespace holdrim::proxmox
