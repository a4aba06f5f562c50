#!/usr/bin/env bash
# programs_need_no_cxx_library.sh PROGRAM...
# The four specified programs are plain C-style code on pthreads, and what runs inside other
# people's programs or boxes (the preloads, the box's first process, the shepherd) is written
# without the C++ library: none of them may need it at run time. Debian's g++ links libstdc++ whenever a program uses any of it, so this
# reads what each program needs (readelf -d), not its source.
set -uo pipefail
failures=0
for program in "$@"; do
  needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  case " $needed" in
    *" libstdc++"*) echo "FAILED: $(basename "$program") needs $needed"; failures=$((failures + 1)) ;;
    *) echo "$(basename "$program") needs: $needed" ;;
  esac
done
exit $((failures > 0))
