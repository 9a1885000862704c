#!/usr/bin/env bash
# Runs clang-tidy with the root .clang-tidy (bug-prone and performance checks) over the given
# C++ files, or over every .cpp file of src/, tests/, bench/ and fuzz/ when none is given. Linux
# files take the compile commands of the default preset; the Windows files (*_windows.cpp,
# *_windows_test.cpp) those of the windows preset, read by clang for the mingw-w64 target with
# the cross compiler's C++ headers. Fails when clang-tidy reports anything.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
orvo_require_packages clang-tidy g++-mingw-w64-x86-64-posix
if [ "$#" -eq 0 ]; then
  # The libFuzzer entries need clang's fuzzer flags; fuzz/checks.cpp, which they call, is here.
  # The install consumers are projects of their own, built against the installed package by
  # their test: they have no compile commands here.
  mapfile -t files < <(git ls-files 'src/*.cpp' 'tests/*.cpp' 'bench/*.cpp' 'fuzz/*.cpp' |
                       grep -v -e '^fuzz/fuzz_' -e '^tests/install_consumer/')
else
  files=("$@")
fi
linux=()
windows=()
for f in "${files[@]}"; do
  if [[ "${f}" =~ _windows(_test)?\.cpp$ ]]; then windows+=("${f}"); else linux+=("${f}"); fi
done
jobs="${orvo_jobs}"

report=""
if [ ${#linux[@]} -gt 0 ]; then
  cmake --preset default -DORVO_WARNINGS_AS_ERRORS="${orvo_werror}" >/dev/null
  report+="$(printf '%s\n' "${linux[@]}" |
             xargs -P "${jobs}" -n 2 clang-tidy -p build/default --quiet 2>/dev/null || true)"
fi
if [ ${#windows[@]} -gt 0 ]; then
  cmake --preset windows -DORVO_WARNINGS_AS_ERRORS="${orvo_werror}" >/dev/null
  # clang finds the mingw-w64 C headers itself, but not the C++ headers of the posix-thread
  # flavour of the cross compiler: hand it the ones that compiler searches.
  extra=(--extra-arg=-nostdinc++)
  while read -r dir; do
    [[ "${dir}" == */c++* ]] && extra+=("--extra-arg=-isystem${dir}")
  done < <(x86_64-w64-mingw32-g++-posix -xc++ -E -v /dev/null 2>&1 >/dev/null |
           sed -n '/^#include <...> search starts here:/,/^End of search list./p' |
           sed '1d;$d')
  report+="$(printf '%s\n' "${windows[@]}" |
             xargs -P "${jobs}" -n 2 clang-tidy -p build/windows --quiet "${extra[@]}" \
                   2>/dev/null || true)"
fi
if grep -qE '(warning|error):' <<<"${report}"; then
  printf '%s\n' "${report}"
  exit 1
fi
echo "clang-tidy: nothing to report in ${#files[@]} files" \
     "(${#linux[@]} Linux, ${#windows[@]} Windows)"
