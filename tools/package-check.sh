#!/usr/bin/env bash
# The build a distribution makes: the shared library (BUILD_SHARED_LIBS=ON) with Unix Makefiles,
# CMAKE_BUILD_TYPE=None and Debian's compiler and linker flags (dpkg-buildflags), into
# build/package/. Its install is checked under each of lib, lib64 and lib/x86_64-linux-gnu by
# tests/install_consumer/check.cmake (the SONAME, only the public interface exported, a CMake
# and a pkg-config consumer), then `cpack -G DEB` must make the two packages with their files
# and dependencies; lintian reads them when it is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
orvo_require_packages dpkg-dev binutils
build="$PWD/build/package"
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
cppflags=$(dpkg-buildflags --get CPPFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)
rm -rf "$build"
configure() {
  cmake -S . -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
    -DBUILD_SHARED_LIBS=ON -DORVO_BUILD_TESTS=OFF -DORVO_BUILD_BENCHMARKS=OFF \
    -DORVO_WARNINGS_AS_ERRORS="${orvo_werror}" "-DCMAKE_CXX_FLAGS=${cppflags} ${cxxflags}" \
    "-DCMAKE_EXE_LINKER_FLAGS=${ldflags}" "-DCMAKE_SHARED_LINKER_FLAGS=${ldflags}" "$@" >/dev/null
}
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

for libdir in lib lib64 lib/x86_64-linux-gnu; do
  configure "-DCMAKE_INSTALL_LIBDIR=${libdir}"
  cmake --build "$build" -j"${orvo_jobs}" >/dev/null
  cmake "-DBUILD_DIR=$build" "-DSOURCE_DIR=$PWD/tests/install_consumer" "-DWORK_DIR=$build/install_consumer" \
    "-DVERSION=$(cache CMAKE_PROJECT_VERSION)" "-DLIBDIR=${libdir}" -DWITH_COMMAND=ON \
    "-DGENERATOR=Unix Makefiles" "-DCXX=$(cache CMAKE_CXX_COMPILER)" "-DNM=$(cache CMAKE_NM)" \
    "-DCXX_FLAGS=${cppflags} ${cxxflags}" "-DLINKER_FLAGS=${ldflags}" \
    -P tests/install_consumer/check.cmake
  echo "install under ${libdir}: checked"
done

fail() {
  echo "tools/package-check.sh: $*" >&2
  exit 1
}
# A file installed without a component would be in neither package.
rm -rf "$build/unspecified"
cmake --install "$build" --component Unspecified --prefix "$build/unspecified" >/dev/null
if [ -d "$build/unspecified" ] && [ -n "$(find "$build/unspecified" -type f)" ]; then
  fail "installed in no component: $(find "$build/unspecified" -type f)"
fi

# The packages of the last configuration, Debian's own layout.
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/*.deb)
[ ${#debs[@]} -eq 2 ] || fail "cpack made ${#debs[@]} packages, not two: ${debs[*]}"
command_deb=$(ls "$build"/orvo-sync_*.deb) || fail "no orvo-sync package"
development_deb=$(ls "$build"/liborvo-dev_*.deb) || fail "no liborvo-dev package"
# contains <package> <regex>... / lacks <package> <regex>...: a path of the package's files.
contains() {
  local deb=$1 pattern files
  shift
  files=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for pattern in "$@"; do
    grep -Eq "$pattern" <<<"$files" || fail "$(basename "$deb") has no file matching $pattern"
  done
}
lacks() {
  local deb=$1 pattern files
  shift
  files=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for pattern in "$@"; do
    ! grep -Eq "$pattern" <<<"$files" || fail "$(basename "$deb") holds $pattern"
  done
}
contains "$command_deb" '^\./usr/bin/orvo-sync$' '^\./usr/share/doc/orvo-sync/copyright$' \
  '^\./usr/share/man/man1/orvo-sync\.1(\.gz)?$' '^\./usr/share/bash-completion/completions/orvo-sync$' \
  '^\./usr/lib/systemd/user/orvo-sync\.service$' '^\./usr/lib/systemd/user/orvo-sync\.timer$'
lacks "$command_deb" '^\./usr/include/' '^\./usr/lib/x86_64-linux-gnu/'
contains "$development_deb" '^\./usr/include/orvo/common/sync/sync\.h$' \
  '^\./usr/include/orvo/common/orvo_common_export\.h$' \
  '^\./usr/lib/x86_64-linux-gnu/liborvo_common\.so\.[0-9]+\.[0-9]+\.[0-9]+$' \
  '^\./usr/lib/x86_64-linux-gnu/liborvo_common\.so$' \
  '^\./usr/lib/x86_64-linux-gnu/cmake/orvo/orvoConfig\.cmake$' \
  '^\./usr/lib/x86_64-linux-gnu/pkgconfig/orvo-common\.pc$' \
  '^\./usr/share/doc/liborvo-dev/copyright$'
lacks "$development_deb" '^\./usr/bin/'
# Depends: what the package names itself and what dpkg-shlibdeps found (libc6 for both).
depends() { dpkg-deb -f "$1" Depends; }
depends_on() {
  local deb=$1 want
  shift
  for want in "$@"; do
    depends "$deb" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -Fxq -- "$want" ||
      fail "$(basename "$deb") does not depend on ${want}: $(depends "$deb")"
  done
}
depends_on "$command_deb" git libc6 libstdc++6
depends_on "$development_deb" libfmt-dev libexpected-dev libc6
echo "packages: $(basename "$command_deb") ($(depends "$command_deb")), $(basename "$development_deb") ($(depends "$development_deb"))"
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "${debs[@]}" || true
fi
