# The two commands of the quick start. Both install what is missing first.
JOBS ?= $(shell nproc)
# Paths below the checkout count relative to it, so a fresh clone elsewhere reuses the
# compiler cache of an earlier build on this machine.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: demo test bench setup build build-test clean

setup:
	bash scripts/setup

# Optimised build in build/ (the program and the benchmarks).
build: setup
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DINSTORA_BUILD_TESTS=OFF
	cmake --build build -j $(JOBS)

# Tests run in their own build with AddressSanitizer and UndefinedBehaviorSanitizer.
build-test: setup
	cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DINSTORA_SANITIZE=ON
	cmake --build build-test -j $(JOBS)

test: build-test
	cd build-test && ctest -j $(JOBS) --output-on-failure --timeout 300

demo: build
	bash scripts/demo build

bench: build
	./build/bin/bench_ipc
	bash bench/resolver-scale.sh
	bash bench/download-vs-curl.sh

clean:
	rm -rf build build-test
