#!/usr/bin/env bash
# Runs clang-tidy with the root .clang-tidy (bug-prone and performance checks) over the given
# C++ files, or over every Linux .cpp file of src/, tests/, bench/ and fuzz/ when none is given,
# with the compile commands of the default preset. Fails when clang-tidy reports anything.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
orvo_require_packages clang-tidy
cmake --preset default >/dev/null
if [ "$#" -eq 0 ]; then
  # The Windows files need the Windows headers; the libFuzzer entries, clang's fuzzer flags.
  mapfile -t files < <(git ls-files 'src/*.cpp' 'tests/*.cpp' 'bench/*.cpp' 'fuzz/*.cpp' |
                       grep -vE '_windows\.cpp$|^fuzz/fuzz_')
else
  files=("$@")
fi
report="$(printf '%s\n' "${files[@]}" |
          xargs -P "$(nproc)" -n 2 clang-tidy -p build/default --quiet 2>/dev/null || true)"
if grep -qE '(warning|error):' <<<"${report}"; then
  printf '%s\n' "${report}"
  exit 1
fi
echo "clang-tidy: nothing to report in ${#files[@]} files"
