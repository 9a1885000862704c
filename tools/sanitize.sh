#!/usr/bin/env bash
# Builds and runs the whole Linux test suite under a sanitizer: `tools/sanitize.sh asan`
# (AddressSanitizer with UndefinedBehaviorSanitizer) or `tools/sanitize.sh tsan`
# (ThreadSanitizer). Extra arguments go to ctest. Any report fails the test that caused it.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:?usage: tools/sanitize.sh asan|tsan [ctest arguments]}"
shift
case "${preset}" in
  asan | tsan) ;;
  *) echo "tools/sanitize.sh: unknown sanitizer preset ${preset}" >&2; exit 2 ;;
esac
source tools/deps.sh
orvo_require_packages
cmake --preset "${preset}" -DORVO_WARNINGS_AS_ERRORS="${orvo_werror}"
cmake --build --preset "${preset}" -j"${orvo_jobs}"
ctest --preset "${preset}" -j"${orvo_jobs}" "$@"
