#!/usr/bin/env bash
# configure_test.sh SOURCE_DIR
# What a newcomer meets when configuring and driving the build: a missing test or benchmark
# library is one clear line naming the package and the options that build just the programs
# (which then build); a heavy suite that cannot be built is named with its package, and is an
# error under CI; every make target uses its preset's build directory.
set -uo pipefail
source_dir=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ptk-configure.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# configure NAME ARGS...: configures into a fresh directory, output in $scratch/NAME.log.
configure() {
  local name=$1
  shift
  cmake -S "$source_dir" -B "$scratch/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" \
    >"$scratch/$name.log" 2>&1
}
expect_in_log() {  # NAME TEXT
  grep -qF -- "$2" "$scratch/$1.log" || { fail "$1: no line '$2'"; cat "$scratch/$1.log"; }
}

configure no_gtest -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  && fail "no_gtest: configure succeeded without GoogleTest"
expect_in_log no_gtest "GoogleTest not found: install Debian's libgtest-dev, or build just the programs with -DPTK_TESTS=OFF -DPTK_BENCH=OFF"

configure no_benchmark -DPTK_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  && fail "no_benchmark: configure succeeded without Google Benchmark"
expect_in_log no_benchmark "Google Benchmark not found: install Debian's libbenchmark-dev, or build without the benchmarks with -DPTK_BENCH=OFF"

if configure programs_only -DPTK_TESTS=OFF -DPTK_BENCH=OFF \
     -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON; then
  cmake --build "$scratch/programs_only" --target race_sim >"$scratch/build.log" 2>&1 \
    || { fail "programs_only: race_sim does not build"; cat "$scratch/build.log"; }
  [ -x "$scratch/programs_only/race_sim" ] || fail "programs_only: no race_sim in the build directory"
else
  fail "programs_only: configure failed"
  cat "$scratch/programs_only.log"
fi

absent=(-DPTK_VALGRIND=/nonexistent/valgrind -DPTK_RELACY_INCLUDE_DIR=/nonexistent -DPTK_BENCH=OFF)
CI= configure heavy_off "${absent[@]}" || { fail "heavy_off: configure failed"; cat "$scratch/heavy_off.log"; }
expect_in_log heavy_off "heavy suite 'helgrind and drd runs' is off: install Debian's valgrind to run it"
expect_in_log heavy_off "heavy suite 'model check' is off: install Debian's relacy-dev to run it"
CI=true configure heavy_off_ci "${absent[@]}" && fail "heavy_off_ci: configure succeeded under CI"
expect_in_log heavy_off_ci "heavy suite 'helgrind and drd runs' is off: install Debian's valgrind"

# The make targets, dry-run: each one in its preset's own build directory.
dry_run() { make --no-print-directory -n -C "$source_dir" "$@" 2>&1; }
for target in run bench bench-smoke heavy; do
  commands=$(dry_run "$target" PRESET=debug)
  grep -qF "$source_dir/build-debug" <<<"$commands" || fail "make $target PRESET=debug: not in build-debug/"
  grep -qE "(^| )(\./)?build/" <<<"$commands" && fail "make $target PRESET=debug: touches build/"
done
grep -qF "$source_dir/build/race_sim test-file=races/customary_layout.txt" <<<"$(dry_run run)" \
  || fail "make run: not build/race_sim on the customary race"
help=$(make --no-print-directory -C "$source_dir" help)
for target in build run test heavy fuzz bench clean help; do
  grep -qE "^  $target " <<<"$help" || fail "make help: no line for $target"
done
grep -qF "PRESET=nope is not a configure preset" <<<"$(dry_run test PRESET=nope)" \
  || fail "make with an unknown preset: no clear message"

[ "$failures" -eq 0 ] && echo "all configure and make checks passed"
exit $((failures > 0))
