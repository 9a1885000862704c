#!/usr/bin/env bash
# Builds a static 64-bit Windows git.exe from Debian's git source with mingw-w64, for the tests
# under Wine, and prints the folder that holds git.exe (the only output on stdout).
#
# The source is the version of the installed git package (ORVO_WINDOWS_GIT_VERSION chooses
# another), fetched with apt-get source through a deb-src list derived from this machine's own
# apt sources, patched with tools/windows-git/*.patch. The result is kept in
# ${ORVO_WINDOWS_GIT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvo/windows-git}/<version>/;
# a later run with the same version and the same recipe does nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/.."
source tools/deps.sh
# Its output goes to stderr: stdout carries only the folder.
orvo_require_packages dpkg-dev make patch xz-utils libz-mingw-w64-dev \
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix >&2

version=${ORVO_WINDOWS_GIT_VERSION:-$(dpkg-query -W -f='${source:Version}' git)}
cache=${ORVO_WINDOWS_GIT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvo/windows-git}
dest="$cache/${version#*:}"
# The recipe: this script, the patches and the sh stand-in. A change to any of them rebuilds.
recipe=$(cat "$0" tools/windows-git/* | sha256sum | cut -d' ' -f1)

if [ -f "$dest/recipe" ] && [ "$(cat "$dest/recipe")" = "$recipe" ]; then
  echo "$dest/bin"
  exit 0
fi

mkdir -p "$cache"
# Other worktrees may build the same version at the same time: one builds, the others wait.
exec 9>"$dest.lock"
flock 9
if [ -f "$dest/recipe" ] && [ "$(cat "$dest/recipe")" = "$recipe" ]; then
  echo "$dest/bin"
  exit 0
fi

work="$dest.work"
rm -rf "$work"
mkdir -p "$work/apt/lists/partial" "$work/apt/archives/partial" "$work/apt/sources" "$work/src"
log="$work/build.log"
echo "Building git.exe $version for Windows (log: $log)" >&2

# The deb-src list: every enabled deb entry of this machine's apt sources, as deb-src, in apt
# state of our own, so the machine's apt configuration is left as it is.
{
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n -E 's/^[[:space:]]*deb([[:space:]]+\[[^]]*\])?[[:space:]]/deb-src\1 /p' "$f"
  done
} >"$work/apt/sources/orvo-deb-src.list"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  awk 'BEGIN { RS = ""; FS = "\n" }
       {
         types = ""; enabled = "yes"; body = ""
         for (i = 1; i <= NF; i++) {
           if ($i ~ /^#/) continue
           if ($i ~ /^Types:/) { types = " " substr($i, 7) " "; continue }
           if (tolower($i) ~ /^enabled:[[:space:]]*no/) enabled = "no"
           body = body $i "\n"
         }
         if (enabled == "yes" && types ~ /[[:space:]]deb[[:space:]]/)
           printf "Types: deb-src\n%s\n", body
       }' "$f"
done >"$work/apt/sources/orvo-deb-src.sources"
apt_options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/apt/sources"
             -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt"
             -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o Debug::NoLocking=1)
if ! apt-get "${apt_options[@]}" update >"$log" 2>&1 ||
   ! (cd "$work/src" && apt-get "${apt_options[@]}" source "git=$version" >>"$log" 2>&1); then
  tail -n 20 "$log" >&2
  echo "apt-get source git=$version failed (ORVO_WINDOWS_GIT_VERSION chooses another)" >&2
  exit 1
fi
src=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'git-*' | head -n 1)
for p in tools/windows-git/*.patch; do
  patch -d "$src" -p1 --no-backup-if-mismatch -s <"$p"
done

# git's MINGW section of config.mak.uname, chosen by hand: the Makefile has no cross switch.
# All uname values are given, so the host does not shape the result; paths of the build and
# the PE time stamps stay out of the binaries.
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(cd "$src" && dpkg-parsechangelog -STimestamp)
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
make_vars=(
  uname_S=MINGW uname_M=x86_64 uname_O=Msys uname_R=3.4.0 uname_V=unknown uname_P=unknown
  MSYSTEM=MINGW64
  CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar
  "RC=x86_64-w64-mingw32-windres -O coff"
  "CFLAGS=-O2 -g0 -ffile-prefix-map=$src=."
  "LDFLAGS=-static -s -Wl,--no-insert-timestamp"
  USE_LIBPCRE= NO_CURL=1 NO_GETTEXT=1 NO_PERL=1 NO_PYTHON=1 NO_TCLTK=1 NO_EXPAT=1 NO_ICONV=1
  NO_OPENSSL=1 SKIP_DASHED_BUILT_INS=YesPlease
  prefix=/mingw64 "DESTDIR=$work/stage")
if ! make -C "$src" -j"$jobs" "${make_vars[@]}" install >>"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "the git build failed; see $log" >&2
  exit 1
fi

# git for Windows starts its local transport through sh -c: a stand-in that runs only simple
# commands, beside the dashed programs it starts (which git puts on the PATH of its children).
for p in git-upload-pack git-receive-pack git-upload-archive; do
  ln -f "$work/stage/mingw64/bin/$p.exe" "$work/stage/mingw64/libexec/git-core/$p.exe"
done
x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -Wall -Wextra -Wpedantic -municode -static -s \
  -Wl,--no-insert-timestamp -o "$work/stage/mingw64/libexec/git-core/sh.exe" \
  tools/windows-git/sh.cpp >>"$log" 2>&1 || { tail -n 30 "$log" >&2; exit 1; }

rm -rf "$dest"
mv "$work/stage/mingw64" "$dest"
echo "$recipe" >"$dest/recipe"
rm -rf "$work"
echo "$dest/bin"
