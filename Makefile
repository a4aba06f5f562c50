# Thin wrapper over the CMake presets; see README.md.
JOBS ?= $(shell nproc)
PRESET ?= default
RACE ?= races/spec_example.txt

.PHONY: all build run test bench clean

all: build

build:
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	./build/race_sim test-file=$(RACE)

test: build
	ctest --preset $(PRESET) -j $(JOBS)

bench: build
	./build/bench/ptk_bench

clean:
	rm -rf build build-debug build-tsan build-asan
