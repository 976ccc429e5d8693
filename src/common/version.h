// The version text of the programs ("v1.0.0-rc9"), set in one place: HOLDRIM_VERSION in the root
// CMakeLists.txt. The programs print it and their tests read it from here.
#pragma once

namespace holdrim {

extern const char* const kVersion;

}  // namespace holdrim
