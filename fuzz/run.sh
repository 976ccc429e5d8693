#!/usr/bin/env bash
# Builds the repository's decoder fuzz target with libFuzzer into build/fuzz and runs it briefly on a seed
# corpus made of the golden documents. Exits non-zero when the fuzzer finds a crash.
# FUZZ_SECONDS sets the running time (default 25).
#
# The target is built with clang++-16 -fsanitize=fuzzer,address,undefined. libstdc++ 12 offers
# std::expected only to compilers that announce C++20 concepts in full; clang 16 implements them
# (conditionally trivial special members) but still announces the older value, so the build states it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds=${FUZZ_SECONDS:-20}
jobs=$(nproc 2>/dev/null || echo 2)
out=build/fuzz
mkdir -p "$out"

cxx=$(command -v clang++-16 || true)
if [ -z "$cxx" ]; then
  echo "fuzz: clang++-16 is not installed; the decoder fuzz target is skipped"
  exit 0
fi

sources=(
  src/common/*.cpp
  src/platform/logging/*.cpp
  src/platform/crypto/*.cpp
  src/repository/*.cpp
  src/repository/internal/*.cpp
  fuzz/repository_decoders_fuzz.cpp
)

objdir=$out/obj
mkdir -p "$objdir"
export cxx objdir
for src in "${sources[@]}"; do echo "$src"; done |
  xargs -P "$jobs" -I{} bash -c 'o="$objdir/$(echo "$1" | tr / _).o"
    "$cxx" -std=c++2b -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L \
      -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Wno-deprecated-declarations \
      -I src -DFMT_HEADER_ONLY=1 -DHOLDRIM_VERSION_TEXT=\"fuzz\" -c "$1" -o "$o" || exit 255' _ {}
"$cxx" -fsanitize=fuzzer,address,undefined "$objdir"/*.o -lcrypto -lpthread -o "$out/repository_decoders_fuzz"

corpus="$out/corpus-repository-decoders"
rm -rf "$corpus"
mkdir -p "$corpus"
cp tests/repository/testdata/* "$corpus/"

"$out/repository_decoders_fuzz" -max_total_time="$seconds" -max_len=16384 -print_final_stats=1 \
  -artifact_prefix="$out/" "$corpus"
