#!/usr/bin/env bash
# Checks that the C++ lines a commit changed follow .clang-format; lines it did not touch keep
# the layout they have. By default the last commit (HEAD~1..HEAD), which is what a fresh clone
# can see; ORVO_FORMAT_BASE=<commit> checks everything since that commit instead.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
orvo_require_packages clang-format
base="${ORVO_FORMAT_BASE:-HEAD~1}"
if ! git rev-parse --verify -q "${base}^{commit}" >/dev/null; then
  echo "format check: no commit ${base} in this clone (a shallow one?); nothing to compare"
  exit 0
fi
out="$(git clang-format --diff --extensions c,cc,cpp,h,hpp "${base}" HEAD)"
case "${out}" in
  "" | "no modified files to format" | "clang-format did not modify any files")
    echo "format check: the C++ lines changed since ${base} are formatted"
    ;;
  *)
    printf '%s\n' "${out}"
    echo "format check: the lines above, changed since ${base}, are not formatted;" \
         "run: git clang-format ${base}" >&2
    exit 1
    ;;
esac
