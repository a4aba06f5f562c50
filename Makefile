# Thin wrapper over the CMake presets; see README.md. Every target works in the build directory
# of PRESET, as CMakePresets.json gives it.
JOBS ?= $(shell nproc)
PRESET ?= default
RACE ?= races/customary_layout.txt

preset_dir = $(shell cmake -DPRESET=$(1) -P cmake/preset_dir.cmake 2>/dev/null)
BUILD_DIR := $(call preset_dir,$(PRESET))
ifeq ($(BUILD_DIR),)
  $(error PRESET=$(PRESET) is not a configure preset of CMakePresets.json)
endif

PREFIX ?= /usr/local

.PHONY: all help build run test heavy fuzz bench bench-smoke install package clean

all: build

help:
	@echo "make [TARGET] [PRESET=default|debug|tsan|asan] [JOBS=N]"
	@echo "  build        configure and build PRESET's programs and tests into its build directory"
	@echo "  run          build, then run race_sim on RACE (default $(RACE))"
	@echo "  test         build, then run every test but the heavy ones with CTest"
	@echo "  heavy        build, then run the heavy suites (stress, helgrind and drd, model check)"
	@echo "  fuzz         build the fuzz preset with clang and run the reader's fuzzer"
	@echo "  bench        build, then run the benchmarks 5 times and print their tables"
	@echo "  bench-smoke  build, then run every benchmark once on small sizes"
	@echo "  install      build, then install into PREFIX (default $(PREFIX))"
	@echo "  package      build, then make the Debian packages in the build directory"
	@echo "  clean        remove the build directory of every preset"
	@echo "  help         this list"
	@echo "PRESET=$(PRESET) builds in $(BUILD_DIR)"

build:
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	$(BUILD_DIR)/race_sim test-file=$(RACE)

test: build
	ctest --preset $(PRESET) -j $(JOBS)

heavy: build
	ctest --test-dir $(BUILD_DIR) -L heavy --output-on-failure --no-tests=error -j $(JOBS)

fuzz:
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	ctest --preset fuzz

bench: build
	$(BUILD_DIR)/bench/ptk_bench --benchmark_repetitions=5 \
	  --benchmark_out=$(BUILD_DIR)/bench/results.json --benchmark_out_format=json
	python3 tools/bench_report.py $(BUILD_DIR)/bench/results.json
	python3 bench/race_check_bench.py $(BUILD_DIR)

# Builds the benchmarks and runs each once on small sizes, so that they cannot rot.
bench-smoke: build
	PTK_BENCH_SMOKE=1 $(BUILD_DIR)/bench/ptk_bench --benchmark_min_time=0.01

install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

package: build
	cd $(BUILD_DIR) && cpack -G DEB

clean:
	rm -rf $(foreach dir,$(shell cmake -P cmake/preset_dir.cmake),"$(dir)")
