#!/usr/bin/env bash
# Cross-builds everything for 64-bit Windows with mingw-w64 and runs the test suite under Wine.
# sync_no_upstream and the tests that need a real git are built but not run: git for Windows
# does not run under Wine here.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
orvo_require_packages g++-mingw-w64-x86-64-posix wine wine64 googletest
cmake --preset windows -DORVO_WARNINGS_AS_ERRORS="${ORVO_WARNINGS_AS_ERRORS:-OFF}"
cmake --build --preset windows

# A fresh prefix inside the build folder on every run, quiet, without a display; one wineserver
# serves every test and is stopped at the end, whatever happens.
export WINEPREFIX="$PWD/build/windows/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k || true' EXIT
# Made before the tests start: the helper processes that a new prefix starts would otherwise
# inherit the first test's output pipe and keep ctest waiting until the server ends.
if ! wineboot --init >build/windows/wineboot.log 2>&1; then
  cat build/windows/wineboot.log >&2
  exit 1
fi
ctest --preset windows -j"$(nproc)" "$@"
