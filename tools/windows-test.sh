#!/usr/bin/env bash
# Cross-builds everything for 64-bit Windows with mingw-w64 and runs the test suite under Wine,
# the tests that need a real git with a git.exe built from Debian's git source
# (tools/build-windows-git.sh, cached after its first run).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
orvo_require_packages g++-mingw-w64-x86-64-posix wine wine64 googletest
git_bin=$(tools/build-windows-git.sh)
cmake --preset windows -DORVO_WARNINGS_AS_ERRORS="${orvo_werror}"
cmake --build --preset windows -j"${orvo_jobs}"

# A fresh prefix inside the build folder on every run, quiet, without a display; one wineserver
# serves every test and is stopped at the end, whatever happens.
export WINEPREFIX="$PWD/build/windows/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k || true' EXIT
# Made before the tests start, with all three standard streams on the null device: the helper
# processes that a new prefix starts inherit them and would otherwise keep a pipe (a test's
# output, or a $(...) here) open until the server ends.
if ! wineboot --init </dev/null >/dev/null 2>&1; then
  echo "wineboot --init failed in $WINEPREFIX" >&2
  exit 1
fi

# A network share and a drive of the tests' own, for the folder forms a Windows user writes: Wine
# takes \\server\share\... from a link dosdevices/unc/server/share, and a drive letter from its
# link in dosdevices (read when a process starts). Both name folders outside the prefix: in a
# folder below dosdevices git cannot read its current folder back.
rm -rf build/windows/drive-r build/windows/unc-share
mkdir -p "$WINEPREFIX/dosdevices/unc/orvo-server" build/windows/drive-r build/windows/unc-share
ln -sfn "$PWD/build/windows/unc-share" "$WINEPREFIX/dosdevices/unc/orvo-server/share"
ln -sfn "$PWD/build/windows/drive-r" "$WINEPREFIX/dosdevices/r:"
export ORVO_TEST_UNC_SHARE='\\orvo-server\share' ORVO_TEST_DRIVE_ROOT='R:\'

# git.exe first on the Windows PATH. git reads the Unix HOME and the system configuration:
# the tests get a home of their own and no system file, and never wait for an editor.
WINEPATH=$(winepath -w "$git_bin" </dev/null 2>/dev/null)
export WINEPATH GIT_CONFIG_NOSYSTEM=1 GIT_EDITOR=:
export HOME="$PWD/build/windows/git-home"
rm -rf "$HOME"
mkdir -p "$HOME"
if ! version=$(wine cmd /c git --version </dev/null 2>&1) || [[ $version != "git version "* ]]; then
  echo "git.exe from $git_bin does not run under Wine: $version" >&2
  exit 1
fi
ctest --preset windows -j"${orvo_jobs}" "$@"

# The ZIP that cpack makes for Windows: the command and its licence, and a command that needs no
# DLL of the compiler's (libstdc++, libgcc, winpthread) beside it.
(cd build/windows && cpack -G ZIP >/dev/null)
zip=$(ls build/windows/orvo-sync-*-win64.zip)
listing=$(cmake -E tar tf "$zip")
for want in bin/orvo-sync.exe share/doc/orvo/LICENSE; do
  grep -Fxq "$want" <<<"$listing" || { echo "$zip holds no $want: $listing" >&2; exit 1; }
done
if x86_64-w64-mingw32-objdump -p build/windows/tools/orvo-sync/orvo-sync.exe |
  grep -Ei 'DLL Name: (libstdc|libgcc|libwinpthread)'; then
  echo "orvo-sync.exe needs the compiler's DLLs beside it" >&2
  exit 1
fi
echo "Windows ZIP: $zip"
