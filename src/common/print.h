// Text onto a program's output: the one helper the programs print with. A failed write is ignored, as a
// closed standard output cannot be told anything either; the exit status reports what went wrong.
#pragma once

#include <string_view>

#include "common/io.h"

namespace holdrim {

inline void print(Writer& w, std::string_view text) {
  (void)w.Write(AsBytes(text));
}

}  // namespace holdrim
