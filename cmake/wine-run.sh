#!/bin/sh
# Runs a Windows program under Wine, quietly: wine-run.sh PREFIX PROGRAM [ARGS...].
# The prefix is made on first use; tools/windows-test.sh makes it up front and keeps one
# wineserver running for the whole test run.
set -eu
WINEPREFIX=$1
shift
export WINEPREFIX
export WINEDEBUG=-all
# No display, and no offer to install Mono or Gecko while a prefix is made.
unset DISPLAY WAYLAND_DISPLAY
export WINEDLLOVERRIDES="mscoree,mshtml="
# The output goes to a file of this run's own and is copied out when the program has ended:
# Wine's conhost.exe, which it starts for a child's hidden console, can inherit the test's
# output and outlive the test (seen here: ctest waited for such a process until its limit).
out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
trap 'rm -f "$out"' EXIT
status=0
wine "$@" >"$out" 2>&1 || status=$?
cat "$out"
exit "$status"
