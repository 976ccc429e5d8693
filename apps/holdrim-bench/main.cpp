// holdrim-bench: measures the backup data path and prints a German report.

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "backupengine/process_memory.h"
#include "bench.h"
#include "benchmark/recorder.h"

// Every allocation through operator new is counted, so that the report can show the bytes a run asked
// for, freed ones included. Memory that C libraries take with malloc directly is not in this figure.
namespace {
void* countedAllocation(std::size_t size, std::size_t alignment) {
  if (size == 0) size = 1;
  void* p = nullptr;
  if (alignment > alignof(std::max_align_t)) {
    if (posix_memalign(&p, alignment, size) != 0) p = nullptr;
  } else {
    p = std::malloc(size);
  }
  if (p != nullptr) {
    holdrim::benchmark::AllocatedBytesCounter().fetch_add(static_cast<int64_t>(size),
                                                          std::memory_order_relaxed);
  }
  return p;
}
void* allocateOrThrow(std::size_t size, std::size_t alignment = alignof(std::max_align_t)) {
  void* p = countedAllocation(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t size) {
  return allocateOrThrow(size);
}
void* operator new[](std::size_t size) {
  return allocateOrThrow(size);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return allocateOrThrow(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocateOrThrow(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return countedAllocation(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return countedAllocation(size, 0);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

int main(int argc, char** argv) {
  holdrim::RaiseOpenFileLimit();  // as many source files open at once as the system grants
  // One allocator arena for all threads: every further arena reserves 64 MiB of address space, which the
  // memory-limit scenario would have to pay for. Small allocations still go through per-thread caches.
  mallopt(M_ARENA_MAX, 1);
  holdrim::backupengine::KeepChunkMemory();
  std::vector<std::string> args(argv + 1, argv + argc);
  holdrim::FdWriter out(1), err(2);
  return holdrim::bench::Main(args, out, err);
}
