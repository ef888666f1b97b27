# The two commands of the README. Each installs what is missing first.
BUILD       ?= build
TEST_BUILD  ?= build-test
PLAIN_BUILD ?= build-test-plain
JOBS        ?= $(shell nproc)

.PHONY: run test build deps bench format clean

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELV_TESTS=OFF -DKELV_BENCH=OFF
	cmake --build $(BUILD) --target kelv-ai-server

run: build
	exec $(BUILD)/kelv-ai-server $(ARGS)

# Everything under the sanitizers, then the few tests they would stop (tests/e2e/plain) against a daemon
# built without them.
test: deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELV_SANITIZE=ON -DKELV_BENCH=OFF
	cmake --build $(TEST_BUILD)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)
	cmake -S . -B $(PLAIN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELV_SANITIZE=OFF -DKELV_BENCH=OFF
	cmake --build $(PLAIN_BUILD) --target e2e_plain_tests
	cd $(PLAIN_BUILD) && ctest --output-on-failure -L plain

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELV_TESTS=ON -DKELV_BENCH=ON
	cmake --build build-bench
	@echo "Benchmarks are in build-bench/bench/"

format:
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(PLAIN_BUILD) build-bench
