#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR [PREFIX]
# Installs the build into a scratch prefix (or checks an existing PREFIX, such as /usr after the
# Debian packages are installed), builds consumer programs against the installed barrier, in
# C++ and in C, with find_package and with pkg-config, runs them, and runs the installed race_check on
# the installed examples from an unrelated directory. Then moves the prefix and does it again:
# the CMake package and the pkg-config file must not depend on where the tree lies.
set -uo pipefail
build=$1 source=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ptk-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
expected="1000 rounds of 3, counter 2000"

if [ $# -ge 3 ]; then
  prefix=$3
else
  prefix=$scratch/prefix
  cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 \
    || { cat "$scratch/install.log"; fail "cmake --install"; exit 1; }
fi
consumer=$(dirname "$0")/consumer

check_prefix() {  # PREFIX LABEL
  local p=$1 label=$2 out
  rm -rf "$scratch/cmake-$label"
  if cmake -S "$consumer" -B "$scratch/cmake-$label" -G Ninja -DCMAKE_PREFIX_PATH="$p" \
       >"$scratch/consumer.log" 2>&1 && cmake --build "$scratch/cmake-$label" >>"$scratch/consumer.log" 2>&1; then
    for program in consumer consumer_static consumer_c; do
      out=$("$scratch/cmake-$label/$program")
      [ "$out" = "$expected" ] || fail "$label: find_package $program printed '$out'"
    done
  else
    cat "$scratch/consumer.log"
    fail "$label: the find_package consumer does not build"
  fi
  local pc_dir
  pc_dir=""
  for candidate in "$p"/lib/pkgconfig "$p"/lib/*/pkgconfig "$p"/share/pkgconfig; do
    [ -f "$candidate/pthread-kit.pc" ] && pc_dir=$candidate && break
  done
  local flags
  if flags=$(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs pthread-kit); then
    # shellcheck disable=SC2086
    g++ -std=c++20 -o "$scratch/pc-$label" "$consumer/main.cpp" $flags \
        -Wl,-rpath,"$(PKG_CONFIG_PATH=$pc_dir pkg-config --variable=libdir pthread-kit)" \
      || fail "$label: the pkg-config consumer does not build with: $flags"
    out=$("$scratch/pc-$label")
    [ "$out" = "$expected" ] || fail "$label: pkg-config consumer printed '$out'"
    # shellcheck disable=SC2086
    cc -std=c11 -o "$scratch/pc-c-$label" "$consumer/main.c" $flags \
        -Wl,-rpath,"$(PKG_CONFIG_PATH=$pc_dir pkg-config --variable=libdir pthread-kit)" \
      || fail "$label: the C pkg-config consumer does not build with: $flags"
    out=$("$scratch/pc-c-$label")
    [ "$out" = "$expected" ] || fail "$label: the C pkg-config consumer printed '$out'"
    readelf -d "$scratch/pc-c-$label" | grep -q "libptk_barrier.so.2" \
      || fail "$label: the C consumer does not need libptk_barrier.so.2"
    grep -q -- "-pthread" <<<"$flags" || fail "$label: no -pthread in the flags: $flags"
    grep -q -- "-pthread" <<<"$(PKG_CONFIG_PATH=$pc_dir pkg-config --static --libs pthread-kit)" \
      || fail "$label: no -pthread in Libs.private"
  else
    fail "$label: pkg-config does not know pthread-kit"
  fi
  mkdir -p "$scratch/elsewhere"
  (cd "$scratch/elsewhere" && "$p/bin/race_check" --quiet "$p/share/pthread-kit/races/" \
     >"$scratch/check.log" 2>&1 && "$p/bin/race_check" --quiet --chaos 5 --repeat 2 \
     "$p/share/pthread-kit/races/" >>"$scratch/check.log" 2>&1) \
    || { cat "$scratch/check.log"; fail "$label: the installed race_check fails on the installed races"; }
  [ -x "$p/bin/race_sim" ] && [ -x "$p/bin/race_lint" ] || fail "$label: programs missing"
  # The installed sync_trace finds its tracer and the injector, and traces an installed program.
  if (cd "$scratch/elsewhere" && "$p/bin/sync_trace" --chaos 3 -o t.json --html t.html \
        "$p/bin/barrier_pingpong" >"$scratch/trace.out" 2>"$scratch/trace.err"); then
    [ "$(grep -c 'Hii' "$scratch/trace.out")" = 10 ] || fail "$label: sync_trace changed the output"
    grep -q '"thread_name"' "$scratch/elsewhere/t.json" || fail "$label: sync_trace wrote no threads"
    [ -s "$scratch/elsewhere/t.html" ] || fail "$label: sync_trace wrote no page"
  else
    cat "$scratch/trace.err"
    fail "$label: the installed sync_trace cannot trace barrier_pingpong"
  fi
  # The installed pthread_grade finds its box, the shepherd and the scheduler, and grades a
  # submission of the counters alone (the kit's), which earns the counters' 10 points.
  local sub=$scratch/elsewhere/learner
  mkdir -p "$sub/common"
  cp "$source/nlocks.cpp" "$sub/" && cp "$source/common/must.hpp" "$sub/common/"
  echo '{"explore": 3, "plain_runs": 0, "pause_seconds": 0.5, "kit_suite": false}' \
    >"$scratch/elsewhere/quick.json"
  if (cd "$scratch/elsewhere" && "$p/bin/pthread_grade" learner --rubric quick.json \
        >"$scratch/grade.out" 2>"$scratch/grade.err"); [ $? -le 1 ]; then
    grep -q '^  Counters              10/10$' "$scratch/grade.out" \
      || { cat "$scratch/grade.out" "$scratch/grade.err"; fail "$label: pthread_grade graded the counters wrong"; }
  else
    cat "$scratch/grade.out" "$scratch/grade.err"
    fail "$label: the installed pthread_grade cannot grade"
  fi
  rm -rf "$sub"
}

check_prefix "$prefix" installed
if [ $# -lt 3 ]; then
  mv "$prefix" "$scratch/moved"
  check_prefix "$scratch/moved" moved
fi
[ "$failures" -eq 0 ] && echo "the installed tree builds consumers and checks its races"
exit $((failures > 0))
