# Thin wrapper over the CMake presets; see README.md. Every target works in the build directory
# of PRESET, as CMakePresets.json gives it. The targets that build first make sure the Debian
# packages they need are installed (cmake/deps.sh, in the recipe, so that make -n, make help and
# make clean install nothing); PTK_NO_INSTALL=1 only reports what is missing.
JOBS ?= $(shell nproc)
PRESET ?= default
RACE ?= races/customary_layout.txt
PREFIX ?= /usr/local
# The package groups of cmake/debian-packages.txt that make deps installs, and so make test.
GROUPS ?= programs tools tests bench browser
PTK_NO_INSTALL ?=

# Until the deps step has installed cmake, the presets cannot be read: the default preset's
# directory stands in, and the recipe's first line installs cmake.
ifneq ($(shell command -v cmake 2>/dev/null),)
  preset_dir = $(shell cmake -DPRESET=$(1) -P cmake/preset_dir.cmake 2>/dev/null)
  BUILD_DIR := $(call preset_dir,$(PRESET))
  ifeq ($(BUILD_DIR),)
    $(error PRESET=$(PRESET) is not a configure preset of CMakePresets.json)
  endif
else
  BUILD_DIR := build
endif

deps = @PTK_NO_INSTALL=$(PTK_NO_INSTALL) cmake/deps.sh
# What the building targets need: the groups above, plus a target's own (as prerequisites,
# build and its deps step inherit them).
deps_groups = $(GROUPS)
heavy: deps_groups += heavy
bench: deps_groups += bench-extra
package: deps_groups += package

.PHONY: all help deps build run test heavy fuzz bench bench-smoke install package clean

all: build

help:
	@echo "make [TARGET] [PRESET=default|debug|tsan|asan] [JOBS=N] [PTK_NO_INSTALL=1]"
	@echo "  deps         install the Debian packages of GROUPS (default: $(GROUPS))"
	@echo "  build        install what is missing, configure and build PRESET's programs and tests"
	@echo "  run          install what the programs need, build just them, run race_sim on RACE"
	@echo "               (default $(RACE))"
	@echo "  test         build, then run every test but the heavy ones with CTest"
	@echo "  heavy        build, then run the heavy suites (stress, helgrind and drd, model check)"
	@echo "  fuzz         build the fuzz preset with clang and run the reader's fuzzer"
	@echo "  bench        build, then run the benchmarks 5 times and print their tables"
	@echo "  bench-smoke  build, then run every benchmark once on small sizes"
	@echo "  install      build, then install into PREFIX (default $(PREFIX))"
	@echo "  package      build, then make the Debian packages in the build directory"
	@echo "  clean        remove the build directory of every preset"
	@echo "  help         this list"
	@echo "Packages: cmake/debian-packages.txt; PTK_NO_INSTALL=1 checks and reports only."
	@echo "PRESET=$(PRESET) builds in $(BUILD_DIR)"

deps:
	$(deps) $(GROUPS)

# A library still missing here (PTK_NO_INSTALL=1, or not Debian) stops configure, which names
# every missing package.
build:
	$(deps) $(deps_groups)
	cmake --preset $(PRESET) -DPTK_STRICT=ON
	cmake --build --preset $(PRESET) -j $(JOBS)

# Only the four programs: configure leaves out, with a line each, the parts whose libraries are
# missing, and nothing but the programs is built.
run:
	$(deps) programs
	cmake --preset $(PRESET) -DPTK_STRICT=OFF
	cmake --build --preset $(PRESET) -j $(JOBS) --target programs
	$(BUILD_DIR)/race_sim test-file=$(RACE)

test: build
	ctest --preset $(PRESET) -j $(JOBS)

heavy: build
	ctest --test-dir $(BUILD_DIR) -L heavy --output-on-failure --no-tests=error -j $(JOBS)

fuzz:
	$(deps) programs heavy
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	ctest --preset fuzz

bench: build
	$(BUILD_DIR)/bench/ptk_bench --benchmark_repetitions=5 \
	  --benchmark_out=$(BUILD_DIR)/bench/results.json --benchmark_out_format=json
	python3 tools/bench_report.py $(BUILD_DIR)/bench/results.json
	python3 bench/race_check_bench.py $(BUILD_DIR)
	python3 bench/sync_trace_bench.py $(BUILD_DIR)
	python3 bench/schedule_bench.py $(BUILD_DIR)
	python3 bench/real_programs_bench.py $(BUILD_DIR)
	python3 bench/trace_cost_bench.py $(BUILD_DIR)
	python3 bench/box_bench.py $(BUILD_DIR)

# Builds the benchmarks and runs each once on small sizes, so that they cannot rot.
bench-smoke: build
	PTK_BENCH_SMOKE=1 $(BUILD_DIR)/bench/ptk_bench --benchmark_min_time=0.01
	PTK_BENCH_SMOKE=1 python3 bench/sync_trace_bench.py $(BUILD_DIR)
	PTK_BENCH_SMOKE=1 python3 bench/schedule_bench.py $(BUILD_DIR)
	PTK_BENCH_SMOKE=1 python3 bench/real_programs_bench.py $(BUILD_DIR)
	PTK_BENCH_SMOKE=1 python3 bench/trace_cost_bench.py $(BUILD_DIR)
	PTK_BENCH_SMOKE=1 python3 bench/box_bench.py $(BUILD_DIR)

install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

package: build
	cd $(BUILD_DIR) && cpack -G DEB

clean:
	rm -rf $(foreach dir,$(shell cmake -P cmake/preset_dir.cmake),"$(dir)")
