// Small file-system helpers shared by the programs.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.h"

namespace holdrim {

// Creates the directory and its missing parents with the mode; an existing directory is fine, an existing
// non-directory fails with "mkdir <path>: not a directory".
Status MakeDirectoryAll(const std::string& path, mode_t mode);

}  // namespace holdrim
