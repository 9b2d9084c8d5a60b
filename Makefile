# Quick start: `make run` builds the application alone (and what it links) and starts
# it; `make test` builds everything and runs every test; `make bench` builds
# everything and runs every benchmark. All three first install any missing Debian
# packages.
BUILD ?= build
JOBS ?= $(shell nproc)
# Most tests spend their time waiting on loopback servers, peers and timers: twice
# as many run at once as there are cores.
TEST_JOBS ?= $(shell echo $$((2 * $$(nproc))))
CMAKE_FLAGS ?=

.PHONY: setup configure build run test bench clean

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target nimbrel
	@bash scripts/run.sh $(BUILD)

test: build
	@cd $(BUILD) && ctest -j $(TEST_JOBS) --output-on-failure

bench: build
	@bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-tsan
