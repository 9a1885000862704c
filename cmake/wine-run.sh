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
exec wine "$@"
