#!/usr/bin/env bash
# Builds the benchmarks (Release, -O2, the fake git included) and runs them all: each figure is
# a median over ten short repetitions in random order, so that a passing load on the machine
# meets the figure and its floor alike, printed at the end in a table beside that floor, with
# the load average before and after and, last, which goals were met. Extra arguments go to the
# benchmark program, e.g. --benchmark_repetitions=20 or --benchmark_filter=runner (a filter that
# matches no benchmark fails the run). Each run's
# output is also kept in build/bench/runs/, named by its start in UTC, to set runs side by side.
# Needs git and python3 on PATH, about 3 GiB of free memory and 1.5 GiB in the temporary folder
# (the working copies of 100,000 files).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
orvo_require_packages python3  # the peers of the runner rows run python's subprocess.run
cmake --preset bench -DORVO_WARNINGS_AS_ERRORS="${orvo_werror}"
cmake --build --preset bench -j"${orvo_jobs}"
mkdir -p build/bench/runs
log="build/bench/runs/$(date -u +%Y-%m-%dT%H%M%SZ).txt"
echo "Load before the run: $(cut -d' ' -f1-3 /proc/loadavg) (figures are noisy above a load of 1)"
build/bench/bench/orvo_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true \
  "$@" | tee "$log"
echo "Kept in $log"
