#!/usr/bin/env bash
# Builds and runs the integration test sync_no_upstream on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
orvo_require_packages
cmake --preset default -DORVO_WARNINGS_AS_ERRORS="${orvo_werror}"
cmake --build --preset default -j"${orvo_jobs}" --target sync_no_upstream
build/default/tests/sync_no_upstream "$@"
