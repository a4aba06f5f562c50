# Thin wrapper over the CMake presets; see README.md.
JOBS ?= $(shell nproc)
PRESET ?= default
RACE ?= races/customary_layout.txt

.PHONY: all build run test heavy fuzz bench bench-smoke clean

all: build

build:
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	./build/race_sim test-file=$(RACE)

test: build
	ctest --preset $(PRESET) -j $(JOBS)

heavy: build
	ctest --preset heavy -j $(JOBS)

fuzz:
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	ctest --preset fuzz

bench: build
	./build/bench/ptk_bench --benchmark_repetitions=5 --benchmark_out=build/bench/results.json \
	  --benchmark_out_format=json
	python3 tools/bench_report.py build/bench/results.json

# Builds the benchmarks and runs each once on small sizes, so that they cannot rot.
bench-smoke: build
	PTK_BENCH_SMOKE=1 ./build/bench/ptk_bench --benchmark_min_time=0.01

clean:
	rm -rf build build-debug build-tsan build-asan build-fuzz
