#!/usr/bin/env bash
# Builds the decoder fuzz targets with libFuzzer into build/fuzz and runs each briefly: the repository's
# documents on a seed corpus made of their golden files, the entry stream's records on its golden stream.
# Exits non-zero when a fuzzer finds a crash. FUZZ_SECONDS sets the running time of each target (default 20).
#
# The targets are built with clang++-16 -fsanitize=fuzzer,address,undefined. libstdc++ 12 offers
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
  echo "fuzz: clang++-16 is not installed; the decoder fuzz targets are skipped"
  exit 0
fi

# What both targets link; each target's own file is compiled beside it. The repository opens locations in
# object storage too, so the S3 client and the project's static libcurl (build/deps) come along.
sources=(
  src/common/*.cpp
  src/platform/logging/*.cpp
  src/platform/crypto/*.cpp
  src/repository/*.cpp
  src/repository/internal/*.cpp
  src/platform/objectstore/*.cpp
  src/platform/tls/*.cpp
  src/backupengine/chunker.cpp
  src/backupengine/transform.cpp
  src/backupengine/entry_stream.cpp
)
targets=(repository_decoders_fuzz entry_stream_fuzz)

objdir=$out/obj
mkdir -p "$objdir/lib" "$objdir/targets"
export cxx objdir
{
  for src in "${sources[@]}"; do echo "lib $src"; done
  for target in "${targets[@]}"; do echo "targets fuzz/$target.cpp"; done
} |
  xargs -P "$jobs" -L 1 bash -c 'o="$objdir/$1/$(echo "$2" | tr / _).o"
    "$cxx" -std=c++2b -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L \
      -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Wno-deprecated-declarations \
      -I src -I build/deps/include -DCURL_STATICLIB -DFMT_HEADER_ONLY=1 -DHOLDRIM_VERSION_TEXT=\"fuzz\" -c "$2" -o "$o" || exit 255' _
for target in "${targets[@]}"; do
  "$cxx" -fsanitize=fuzzer,address,undefined "$objdir"/lib/*.o "$objdir/targets/fuzz_$target.cpp.o" \
    build/deps/lib/libcurl.a -lssl -lcrypto -lcares -lzstd -lpthread -o "$out/$target"
done

run() {
  local target=$1 corpus=$2 max_len=$3
  shift 3
  rm -rf "$corpus"
  mkdir -p "$corpus"
  cp "$@" "$corpus/"
  "$out/$target" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 \
    -artifact_prefix="$out/$target-" "$corpus"
}
run repository_decoders_fuzz "$out/corpus-repository-decoders" 16384 tests/repository/testdata/*
run entry_stream_fuzz "$out/corpus-entry-stream" 4096 tests/backupengine/testdata/entry-stream.bin
