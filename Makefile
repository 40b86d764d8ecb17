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
	$(MAKE) --no-print-directory test-cpp test-web test-e2e

test-cpp:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-web:
	cd web && npm test

test-e2e:
	cd web && TALVENORA_BIN=$(abspath $(BUILD))/src/app/talvenora npm run e2e

clean:
	rm -rf $(BUILD) web/dist
