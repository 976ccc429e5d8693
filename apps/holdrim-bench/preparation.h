// The synthetic source data of holdrim-bench: files of random, incompressible bytes, written once per
// work directory and reused while their size matches, so that a second run measures the same data.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace holdrim::bench {

// Leaves a regular file of exactly `size` bytes as it is; otherwise creates the parent directory (0700)
// and streams `size` random bytes into the file, truncating what was there, and flushes it.
Status prepareIncompressibleFile(const std::string& path, int64_t size);

// Leaves a directory holding exactly `count` entries as it is, whatever they are; otherwise prepares
// "datei-000000.bin", "datei-000001.bin", ... with `size` bytes each.
Status prepareManyFiles(const std::string& directory, int count, int64_t size);

}  // namespace holdrim::bench
