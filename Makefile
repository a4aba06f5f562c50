# Thin wrapper over the CMake presets; see README.md.
JOBS ?= $(shell nproc)
PRESET ?= default
RACE ?= races/spec_example.txt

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
	./build/bench/ptk_bench

clean:
	rm -rf build build-debug build-tsan build-asan build-fuzz
