// The process-wide limits the constrained scenarios of holdrim-bench impose for the length of one
// measurement and give back afterwards: processor affinity and the address-space limit.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "common/error.h"

namespace holdrim::bench {

// Limits every thread of the process to the first `processors` of the processors it may use now; threads
// started under the limit inherit it. Destroying the value puts back the affinity each thread had
// before, and gives threads started meanwhile the affinity of the thread that imposed the limit.
class ProcessorLimit {
 public:
  static Result<ProcessorLimit> Impose(int processors);
  ProcessorLimit(ProcessorLimit&&) noexcept;
  ProcessorLimit& operator=(ProcessorLimit&&) = delete;
  ~ProcessorLimit();

 private:
  ProcessorLimit() = default;
  struct Saved;
  Saved* saved_ = nullptr;
};

// Sets the soft address-space limit (RLIMIT_AS) to `bytes`, or to the hard limit where that is lower.
// Destroying the value puts back both former limits. Nothing else of the process is changed: the
// allocator keeps the settings it had since program start.
class MemoryLimit {
 public:
  static Result<MemoryLimit> Impose(int64_t bytes);
  MemoryLimit(MemoryLimit&&) noexcept;
  MemoryLimit& operator=(MemoryLimit&&) = delete;
  ~MemoryLimit();

 private:
  MemoryLimit() = default;
  bool active_ = false;
  uint64_t previousSoft_ = 0;
  uint64_t previousHard_ = 0;
};

}  // namespace holdrim::bench
