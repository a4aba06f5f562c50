#!/usr/bin/env bash
# check_man_pages.sh MAN_DIR: every page formats with groff without a single warning, and man
# reads it.
set -uo pipefail
failures=0
for page in "$1"/*.[0-9]; do
  warnings=$(groff -man -ww -z "$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "FAILED: $page: $warnings"
    failures=$((failures + 1))
  fi
  if ! MANWIDTH=80 man -l "$page" >/dev/null 2>&1; then
    echo "FAILED: man -l $page"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "every page in $1 is clean"
exit $((failures > 0))
