#include "common/version.h"

namespace holdrim {

// HOLDRIM_VERSION_TEXT comes from the build (src/common/CMakeLists.txt); there is no default to drift.
const char* const kVersion = HOLDRIM_VERSION_TEXT;

}  // namespace holdrim
