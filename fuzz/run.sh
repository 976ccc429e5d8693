#!/usr/bin/env bash
# Builds the repository's decoder fuzz target with libFuzzer into build/fuzz and runs it briefly on a seed
# corpus made of the golden documents. Exits non-zero when the fuzzer finds a crash.
# FUZZ_SECONDS sets the running time (default 25).
#
# The target is built with clang++ -fsanitize=fuzzer,address,undefined. Debian 12's clang 14 cannot
# compile libstdc++ 12's <expected> (fuzz/compat holds a small stand-in for it) and rejects some code that
# g++ accepts; when the clang build fails, the target is built with g++ instead (AddressSanitizer, compare
# tracing) and linked against clang's libFuzzer runtime, which then steers by compared values
# (-use_value_profile=1) rather than by edge coverage.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds=${FUZZ_SECONDS:-25}
jobs=$(nproc 2>/dev/null || echo 2)
out=build/fuzz
mkdir -p "$out"

sources=(
  src/common/*.cpp
  src/platform/logging/*.cpp
  src/platform/crypto/*.cpp
  src/repository/*.cpp
  src/repository/internal/*.cpp
  fuzz/repository_decoders_fuzz.cpp
)

build_clang() {
  local objdir=$out/obj-clang
  # A quick look at the foundation first: when clang rejects it, nothing else needs compiling.
  clang++ -std=c++2b -fsyntax-only -I fuzz/compat -I src -DFMT_HEADER_ONLY=1 src/common/error.cpp || return 1
  rm -rf "$objdir" && mkdir -p "$objdir"
  for src in "${sources[@]}"; do echo "$src"; done |
    xargs -P "$jobs" -I{} bash -c 'clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined \
        -fno-sanitize-recover=undefined -Wno-deprecated-declarations -I fuzz/compat -I src -DFMT_HEADER_ONLY=1 \
        -c "$1" -o "$2/$(echo "$1" | tr / _).o" || exit 255' _ {} "$objdir" || return 1
  clang++ -fsanitize=fuzzer,address,undefined "$objdir"/*.o -lcrypto -lpthread -o "$out/repository_decoders_fuzz"
}

build_gcc() {
  local objdir=$out/obj-gcc runtime
  runtime="$(clang++ --print-runtime-dir)/libclang_rt.fuzzer-x86_64.a"
  rm -rf "$objdir" && mkdir -p "$objdir"
  for src in "${sources[@]}"; do echo "$src"; done |
    xargs -P "$jobs" -I{} bash -c 'g++ -std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined \
        -fsanitize-coverage=trace-cmp -w -I src -DFMT_HEADER_ONLY=1 \
        -c "$1" -o "$2/$(echo "$1" | tr / _).o"' _ {} "$objdir"
  g++ -fsanitize=address,undefined "$objdir"/*.o "$runtime" -lcrypto -lpthread -o "$out/repository_decoders_fuzz"
}

extra=()
if build_clang 2>"$out/clang-build.log"; then
  echo "fuzz: built with clang++ and libFuzzer"
else
  echo "fuzz: clang++ cannot build the sources (see $out/clang-build.log); building with g++ and clang's libFuzzer runtime"
  build_gcc
  extra=(-use_value_profile=1)
fi

corpus="$out/corpus-repository-decoders"
rm -rf "$corpus"
mkdir -p "$corpus"
cp tests/repository/testdata/* "$corpus/"

"$out/repository_decoders_fuzz" "${extra[@]}" -max_total_time="$seconds" -max_len=16384 -print_final_stats=1 \
  -artifact_prefix="$out/" "$corpus"
