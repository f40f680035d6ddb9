# One entry point for building and testing.
#   make test   install what is missing, build, run every suite
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan

.PHONY: deps build build-asan test test-cpp test-asan bench demo clean

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUELM_SANITIZE=ON -DQUELM_PYTHON=OFF -DQUELM_BENCHMARKS=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

test: test-cpp test-asan

bench: build
	$(BUILD)/quelm_bench

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

demo: build
	PYTHONPATH=$(BUILD)/python /usr/bin/python3 examples/quickstart.py
