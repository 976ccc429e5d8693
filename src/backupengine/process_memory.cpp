#include "backupengine/process_memory.h"

#include <malloc.h>

#include <cstddef>

namespace holdrim::backupengine {

namespace {

// The largest block the heap serves (the C library's upper bound for this setting on 64-bit systems).
constexpr int kHeapBlockLimit = 32 << 20;
// Free memory at the top of the heap kept before it is given back.
constexpr int kKeptFreeHeap = 256 << 20;

}  // namespace

void KeepChunkMemory() {
  mallopt(M_MMAP_THRESHOLD, kHeapBlockLimit);
  mallopt(M_TRIM_THRESHOLD, kKeptFreeHeap);
}

}  // namespace holdrim::backupengine
