#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs all of them at once.
#
#   tools/fuzz.sh         open-ended: each target for FUZZ_SECONDS (default 60), starting from the
#                         seed corpus, the kept regressions and the corpus it has grown under
#                         build/fuzz/corpus/ in earlier runs (and growing it further).
#   tools/fuzz.sh --ci    repeatable: a fixed seed and a fixed number of inputs per target
#                         (FUZZ_RUNS overrides the count for all), from the committed seed corpus
#                         and regressions only, so two runs of the same code try the same inputs.
#
# An input that fails is kept under build/fuzz/artifacts/<target>/ and the script fails; copy it
# into fuzz/regressions/<target>/ so the regression test replays it in every build. Further
# arguments go to every fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=timed
if [ "${1:-}" = "--ci" ]; then
  mode=ci
  shift
fi
source tools/deps.sh
orvo_require_packages clang libclang-rt-14-dev
cmake --preset fuzz -DORVO_WARNINGS_AS_ERRORS="${orvo_werror}"
cmake --build --preset fuzz -j"${orvo_jobs}"
seconds="${FUZZ_SECONDS:-60}"
# The settings target saves, and so flushes, a file per input: memory is faster than a disk.
scratch_root="$( [ -d /dev/shm ] && [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")"
targets=(settings_file timestamp gitfile redaction step_record)
# Inputs per target in --ci mode: each takes well under a minute on one core of this machine.
declare -A ci_runs=([settings_file]=30000 [timestamp]=2000000 [gitfile]=100000 [redaction]=300000 [step_record]=300000)
pids=()
for target in "${targets[@]}"; do
  artifacts="build/fuzz/artifacts/${target}"
  mkdir -p "${artifacts}"
  inputs=("fuzz/corpus/${target}")
  [ -d "fuzz/regressions/${target}" ] && inputs+=("fuzz/regressions/${target}")
  if [ "${mode}" = ci ]; then
    # libFuzzer adds what it finds to its first directory: a fresh one, never the committed ones.
    corpus="build/fuzz/ci-corpus/${target}"
    rm -rf "${corpus}"
    # Without -use_cmp=0 the mutations take operands of the program's comparisons, addresses
    # among them, and so differ from run to run with the address-space layout.
    limit=(-seed=1 -runs="${FUZZ_RUNS:-${ci_runs[${target}]}}" -use_cmp=0)
  else
    corpus="build/fuzz/corpus/${target}"
    limit=(-max_total_time="${seconds}")
  fi
  mkdir -p "${corpus}"
  TMPDIR="${scratch_root}" "build/fuzz/fuzz/fuzz_${target}" "${limit[@]}" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="${artifacts}/" \
    -dict="fuzz/${target}.dict" "$@" "${corpus}" "${inputs[@]}" \
    >"build/fuzz/${target}.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  target="${targets[$i]}"
  if wait "${pids[$i]}"; then
    runs="$(grep -m1 'stat::number_of_executed_units' "build/fuzz/${target}.log" | awk '{print $2}')"
    took="$(grep -m1 'Done .* runs in' "build/fuzz/${target}.log" | awk '{print $5}')"
    echo "fuzz ${target}: ${runs:-?} inputs in ${took:-?} s, no failure"
  else
    failed=1
    echo "fuzz ${target}: FAILED; the input is in build/fuzz/artifacts/${target}/" >&2
    tail -n 40 "build/fuzz/${target}.log" >&2
  fi
done
exit "${failed}"
