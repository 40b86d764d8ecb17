# Talvenora: `make run` sets up this machine, builds and starts the program;
# `make test` sets up, builds and runs every test (C++, interface, end-to-end).
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup configure build run test test-cpp test-web test-e2e clean

setup:
	scripts/setup

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/src/app/talvenora

test: build
	$(MAKE) --no-print-directory test-cpp test-web test-e2e test-sanitize

test-cpp:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize:
	cmake -S . -B $(BUILD)-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVENORA_SANITIZE=ON \
	  -DTALVENORA_BUILD_WINDOW=OFF -DTALVENORA_BUILD_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(BUILD)-sanitize -j $(JOBS)
	cd $(BUILD)-sanitize && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(abspath tests/lsan.supp) ctest --output-on-failure -j $(JOBS) --timeout 900

test-web:
	cd web && npm test

test-e2e:
	cd web && TALVENORA_BIN=$(abspath $(BUILD))/src/app/talvenora npm run e2e

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize web/dist
