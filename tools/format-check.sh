#!/usr/bin/env bash
# Checks that every tracked C++ file follows .clang-format; names each file that does not and
# shows where. To fix: clang-format -i on the files named.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
orvo_require_packages clang-format
mapfile -t files < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "format check: the files above do not follow .clang-format; run clang-format -i on them" >&2
  exit 1
fi
echo "format check: all ${#files[@]} C++ files follow .clang-format"
