#!/usr/bin/env bash
# The Windows DLL: a shared cross build of the library and the command (BUILD_SHARED_LIBS=ON,
# into build/windows-shared/, without tests), installed and checked by
# tests/install_consumer/check.cmake: the DLL exports the public interface only, and a consumer
# built by the cross compiler links through the import library and runs under Wine, catching the
# library's FatalError by its type.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
orvo_require_packages g++-mingw-w64-x86-64-posix wine wine64 binutils-mingw-w64-x86-64
build="$PWD/build/windows-shared"
toolchain="$PWD/cmake/toolchains/x86_64-w64-mingw32.cmake"
cmake -S . -B "$build" -G Ninja "-DCMAKE_TOOLCHAIN_FILE=${toolchain}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_SHARED_LIBS=ON -DORVO_BUILD_TESTS=OFF \
  -DORVO_BUILD_BENCHMARKS=OFF -DORVO_WARNINGS_AS_ERRORS="${orvo_werror}" >/dev/null
cmake --build "$build" -j"${orvo_jobs}" >/dev/null
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

# A prefix of its own, made up front with the standard streams on the null device (see
# tools/windows-test.sh), and its wineserver stopped at the end.
export WINEPREFIX="$build/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
trap 'wineserver -k || true' EXIT
if ! wineboot --init </dev/null >/dev/null 2>&1; then
  echo "wineboot --init failed in $WINEPREFIX" >&2
  exit 1
fi
cmake "-DBUILD_DIR=$build" "-DSOURCE_DIR=$PWD/tests/install_consumer" \
  "-DWORK_DIR=$build/install_consumer" "-DVERSION=$(cache CMAKE_PROJECT_VERSION)" \
  "-DLIBDIR=$(cache CMAKE_INSTALL_LIBDIR)" -DWITH_COMMAND=ON -DGENERATOR=Ninja \
  "-DCXX=$(cache CMAKE_CXX_COMPILER)" "-DNM=$(cache CMAKE_NM)" "-DTOOLCHAIN=${toolchain}" \
  "-DCXX_FLAGS=$(cache CMAKE_CXX_FLAGS)" "-DLINKER_FLAGS=$(cache CMAKE_EXE_LINKER_FLAGS)" \
  "-DEMULATOR=$PWD/cmake/wine-run.sh|$WINEPREFIX" -DEXECUTABLE_SUFFIX=.exe \
  -P tests/install_consumer/check.cmake
echo "Windows DLL: checked"
