#!/usr/bin/env bash
# Checks the formatting of every C++ file, then builds and runs every test: the whole suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the threaded packages again under ThreadSanitizer, the three
# programs as delivered (static executables, checked as such, the program tests run against them), and the
# decoder fuzz target briefly. Expects the static libcurl and libpq in build/deps
# (scripts/build-static-deps.sh; scripts/setup.sh test does both).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
jobs=$(nproc 2>/dev/null || echo 2)

# Compiled objects are cached per machine (like the static libraries), keyed relative to the clone, so a
# fresh clone of a known commit compiles only what changed. Without ccache every file is compiled.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${CCACHE_DIR:-/var/cache/holdrim/ccache}
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
  mkdir -p "$CCACHE_DIR"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# Formatting first: it takes seconds and names the files to fix with clang-format -i.
bash scripts/check-format.sh

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHOLDRIM_SANITIZE=address "${launcher[@]}" >/dev/null
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan -j "$jobs" --output-on-failure

# Only tests labelled "tsan" are built in this configuration (see holdrim_add_test).
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOLDRIM_SANITIZE=thread "${launcher[@]}" >/dev/null
cmake --build build/tsan -j "$jobs"
if [ -n "$(ctest --test-dir build/tsan -N | grep -E 'Total Tests: [1-9]')" ]; then
  ctest --test-dir build/tsan -j "$jobs" --output-on-failure
fi

# The programs as delivered: one static executable each. The tests labelled "program" run the real
# holdrim-proxmox and holdrim; here they run the static ones, holdrim-proxmox also in a root file system that
# holds nothing else.
cmake -S . -B build/static -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOLDRIM_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
# The linker's notes on C library calls that need NSS at run time go to the log: the programs never reach
# them (names are resolved through c-ares, libpq gets numeric addresses and always a user name).
if ! cmake --build build/static -j "$jobs" --target holdrim-proxmox holdrim-bench holdrim >build/static-build.log 2>&1; then
  cat build/static-build.log >&2
  exit 1
fi
for program in build/static/apps/holdrim-proxmox/holdrim-proxmox build/static/apps/holdrim-bench/holdrim-bench \
  build/static/apps/holdrim/holdrim; do
  description=$(file -b "$program")
  linked=$(ldd "$program" 2>&1 || true)
  echo "$program: $description; ldd: $linked"
  if [[ "$description" != *"statically linked"* || "$linked" != *"not a dynamic executable"* ]]; then
    echo "test: $program ist nicht statisch gebunden" >&2
    exit 1
  fi
done
HOLDRIM_PROXMOX_PROGRAM=$PWD/build/static/apps/holdrim-proxmox/holdrim-proxmox \
  HOLDRIM_PROGRAM=$PWD/build/static/apps/holdrim/holdrim \
  ctest --test-dir build/asan -L program -j "$jobs" --output-on-failure

# The decoder fuzz target runs briefly (it skips itself when clang++-16 is missing).
bash fuzz/run.sh
