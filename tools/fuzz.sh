#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS (default 60), all at
# once, starting from the seed corpus in fuzz/corpus. An input that fails is kept under
# build/fuzz/artifacts/<target>/ and the script fails; copy it into fuzz/regressions/<target>/
# so the regression test replays it in every build. Extra arguments go to every fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
orvo_require_packages clang libclang-rt-14-dev
cmake --preset fuzz
cmake --build --preset fuzz
seconds="${FUZZ_SECONDS:-60}"
# The settings target saves, and so flushes, a file per input: memory is faster than a disk.
scratch_root="$( [ -d /dev/shm ] && [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")"
targets=(settings_file timestamp gitfile)
pids=()
for target in "${targets[@]}"; do
  corpus="build/fuzz/corpus/${target}"
  artifacts="build/fuzz/artifacts/${target}"
  mkdir -p "${corpus}" "${artifacts}"
  TMPDIR="${scratch_root}" "build/fuzz/fuzz/fuzz_${target}" -max_total_time="${seconds}" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="${artifacts}/" \
    -dict="fuzz/${target}.dict" "$@" "${corpus}" "fuzz/corpus/${target}" \
    >"build/fuzz/${target}.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  target="${targets[$i]}"
  if wait "${pids[$i]}"; then
    runs="$(grep -m1 'stat::number_of_executed_units' "build/fuzz/${target}.log" | awk '{print $2}')"
    echo "fuzz ${target}: ${runs:-?} inputs in ${seconds} s, no failure"
  else
    failed=1
    echo "fuzz ${target}: FAILED; the input is in build/fuzz/artifacts/${target}/" >&2
    tail -n 40 "build/fuzz/${target}.log" >&2
  fi
done
exit "${failed}"
