#!/usr/bin/env bash
# Builds everything and runs the whole test suite through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
orvo_require_packages
cmake --preset default -DORVO_WARNINGS_AS_ERRORS="${orvo_werror}"
cmake --build --preset default -j"${orvo_jobs}"
ctest --preset default -j"${orvo_jobs}" "$@"
