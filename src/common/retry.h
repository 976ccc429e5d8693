// The one way the programs repeat a system call that a signal interrupted: the call is made again while it
// fails with EINTR, and its last result comes back with errno as the call left it.
#pragma once

#include <cerrno>

namespace holdrim {

template <class Call>
auto RetryOnInterrupt(Call&& call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace holdrim
