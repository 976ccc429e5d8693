#!/usr/bin/env bash
# Checks that every tracked C++ source and header (*.cpp, *.h) is formatted as the root .clang-format says.
# Prints clang-format's complaints and exits non-zero when a file differs; changes nothing.
#   CLANG_FORMAT   the formatter to run (default: clang-format)
# Fix a reported file with: clang-format -i <file>
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

formatter=${CLANG_FORMAT:-clang-format}
if ! command -v "$formatter" >/dev/null 2>&1; then
  echo "check-format: $formatter ist nicht installiert (scripts/setup.sh deps installiert es)" >&2
  exit 1
fi

# The tracked files; outside a git checkout every C++ file below the root but the build folders.
list_files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z -- '*.cpp' '*.h'
  else
    find . -path ./build -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print0
  fi
}
files=()
while IFS= read -r -d '' f; do files+=("$f"); done < <(list_files)
if [ ${#files[@]} -eq 0 ]; then
  exit 0
fi

if ! printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$formatter" --dry-run -Werror --style=file; then
  echo "check-format: Dateien weichen von .clang-format ab; mit \"$formatter -i <datei>\" beheben" >&2
  exit 1
fi
