# Thin wrapper over the CMake presets; see README.md.
JOBS ?= $(shell nproc)
PRESET ?= default
RACE ?= races/hare_naps.txt

.PHONY: all build run test bench clean

all: build

build:
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	./build/barrier_sum
	./build/barrier_pingpong

test: build
	ctest --preset $(PRESET) -j $(JOBS)

bench: build
	./build/bench/ptk_bench

clean:
	rm -rf build build-debug build-tsan build-asan
