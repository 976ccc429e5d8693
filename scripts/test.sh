#!/usr/bin/env bash
# Checks the formatting of every C++ file, then builds and runs every test: the whole suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the threaded packages again under ThreadSanitizer, and the
# decoder fuzz target briefly.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
jobs=$(nproc 2>/dev/null || echo 2)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# Formatting first: it takes seconds and names the files to fix with clang-format -i.
bash scripts/check-format.sh

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHOLDRIM_SANITIZE=address >/dev/null
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan -j "$jobs" --output-on-failure

# Only tests labelled "tsan" are built in this configuration (see holdrim_add_test).
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOLDRIM_SANITIZE=thread >/dev/null
cmake --build build/tsan -j "$jobs"
if [ -n "$(ctest --test-dir build/tsan -N | grep -E 'Total Tests: [1-9]')" ]; then
  ctest --test-dir build/tsan -j "$jobs" --output-on-failure
fi

# The decoder fuzz target runs briefly (it skips itself when clang++-16 is missing).
bash fuzz/run.sh
