#!/usr/bin/env bash
# check_under_valgrind.sh TOOL EXPECTED_OUTPUT PROGRAM [ARGS...]
# Runs PROGRAM under valgrind's TOOL (helgrind or drd) and fails on any report or on any
# difference from the expected standard output.
set -euo pipefail
tool=$1 expected=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
options=(--tool="$tool" --error-exitcode=99 --exit-on-first-error=no
         --suppressions="$here/valgrind.supp")
# The race's hand-overs signal their condition variable after giving the mutex back, as
# designed: the flag is set under the mutex, so no wake-up can be lost. DRD reports every such
# signal unless told this is intended; Helgrind's equivalent note is suppressed in valgrind.supp.
[ "$tool" = drd ] && options+=(--report-signal-unlocked=no)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
valgrind "${options[@]}" "$@" >"$out"
cmp "$out" "$expected"
