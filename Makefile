# One entry point for building and testing.
#   make test   install what is missing, build, run every suite (fuzz smoke included);
#               warnings are errors, and a Release build is compiled as well
#   make fuzz   run every fuzz target FUZZ_SECONDS long, FUZZ_JOBS at a time
#   make demo   build the module alone and run examples/quickstart.py with it
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
RELEASE_BUILD ?= build-release
FUZZ_BUILD ?= build-fuzz
FUZZ_CXX ?= clang++-16
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= 3

.PHONY: deps configure build build-asan build-release build-fuzz test test-cpp test-asan test-fuzz fuzz bench demo clean

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELM_WERROR=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUELM_SANITIZE=ON -DQUELM_PYTHON=OFF -DQUELM_BENCHMARKS=OFF -DQUELM_WERROR=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Compiled only (engine, module, tests, benchmarks): the optimiser of a
# Release build finds warnings that the other builds do not, and every one
# of them fails the build.
build-release: deps
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELM_WERROR=ON
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

build-fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DQUELM_FUZZ=ON -DQUELM_TESTS=OFF -DQUELM_PYTHON=OFF -DQUELM_BENCHMARKS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# Every fuzz target for a few seconds from a fixed seed, under ASan and UBSan.
test-fuzz: build-fuzz
	bash scripts/fuzz smoke $(FUZZ_BUILD) $(JOBS)

test: test-cpp test-asan build-release test-fuzz

fuzz: build-fuzz
	nice bash scripts/fuzz long $(FUZZ_BUILD) $(FUZZ_JOBS) $(FUZZ_SECONDS)

bench: build
	$(BUILD)/quelm_bench

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(RELEASE_BUILD) $(FUZZ_BUILD)

# The module alone, then the tour: no tests or benchmarks are built.
demo: configure
	cmake --build $(BUILD) --target quelm_python -j $(JOBS)
	PYTHONPATH=$(BUILD)/python /usr/bin/python3 examples/quickstart.py
