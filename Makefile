# Talvenora: `make run` sets up this machine, builds and starts the program;
# `make test` sets up, builds and runs every test (C++, interface, end-to-end).
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup configure build run test check-format test-cpp test-web test-e2e tidy tidy-changed clean

setup:
	scripts/setup

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/src/app/talvenora

# A C or C++ file laid out otherwise than .clang-format says fails the run
# before anything is built (scripts/format lays the tree out).
check-format: setup
	scripts/check-format

# Each stage says how long it took, so that a slow one shows in CI's output.
test: check-format tidy-changed build
	@for stage in test-cpp test-web test-e2e test-sanitize; do \
	  start=$$(date +%s); $(MAKE) --no-print-directory $$stage || exit $$?; \
	  echo "[make test] $$stage took $$(( $$(date +%s) - start )) s"; \
	done

# A test that fails is run once more and fails the stage only if it fails
# again; its first failure stays in the output, and the stage ends by naming
# every test that passed only on its second try (scripts/second-tries): none
# should, so each one named is a fault to mend, not a pass.
# The tests that start several cores take one of the `computers` that the
# resource file offers: three, or one for every two processors on a larger
# machine. They mostly wait on their cores (a revoked follower backing off
# took 62 s and 3.7 processor-seconds, its cores' included), so ctest runs one
# test more than there are processors for each of them: as many other tests
# at once as processors, and beside them the several-core tests, which hold
# more than half of the stage's test time. On two processors the stage took
# 510 s with two computers and three tests at once, 386 s with three and five.
COMPUTERS = $$(( $(JOBS) / 2 > 3 ? $(JOBS) / 2 : 3 ))
test-cpp:
	printf '{"version":{"major":1,"minor":0},"local":[{"computers":[{"id":"0","slots":%d}]}]}\n' \
	  $(COMPUTERS) > $(BUILD)/ctest-resources.json
	{ cd $(BUILD) && ctest --output-on-failure -j $$(( $(JOBS) + $(COMPUTERS) )) --timeout 600 --repeat until-pass:2 \
	  --resource-spec-file ctest-resources.json; echo $$? > $(abspath $(BUILD))/ctest-status; } 2>&1 \
	  | tee $(BUILD)/ctest-output.log
	scripts/second-tries test-cpp $(BUILD)/ctest-output.log
	exit $$(cat $(BUILD)/ctest-status)

# The C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer:
# the folders whose tests reach the code that handles memory: JSON and the byte
# road (core), the runtime, files and processes (platform), the database layer
# and the write path (db), crypto, the bridge and every command's arguments through
# the real dispatcher (app: its hostile-argument tests call all of them), the
# wire and sync (lan), chat's envelopes and uploads, documents' bytes, backups
# and restores read from files, and what comes from outside servers (cloud,
# updater, calendar). The domains' own rules (patients, billing, scheduling
# and the like) are plain code over the same layers: they run once, in the
# regular build above, not twice. Left out here, and run in the regular build above: the tests
# labelled `processes`, which start several real cores (LAN sync and chat
# between computers, network namespaces) to drive those same code paths
# between processes; under the sanitizers they took most of this stage's time
# and wait on real networking that a two-core machine drives too slowly. The
# interface built for the regular tree is embedded as it is, not built again.
# Each test suite runs in one process here: starting an instrumented program
# (mapping its shadow memory, checking for leaks at its end) cost about as
# much as a test, and every suite passes alike run either way. As in the
# regular stage, a suite that fails is run once more and fails the stage only
# if it fails again: the instrumented programs run several times slower, and
# a few suites wait on real sockets and copies with timings a loaded machine
# can miss.
# Two suites run at once for each processor: many of them spend much of their
# time waiting (on sockets, on programs they start, on copies), and with one
# for each processor the two processors stood idle for about a quarter of the
# stage (a 350 s stage that took 527 processor-seconds on two).
# Left out here too, and run in the regular build above, three suites that
# check decisions rather than handle bytes: the coordination loop's (which
# computer leads, when a follower dials and when a notice is taken: the client,
# server and frames it starts run under the sanitizers in their own suites),
# and the two that kill or restart the whole program around a backup or a
# restore (what survives the kill, and the refusal that holds until the
# restart: the restore's reading of the files runs here in the restore suite).
# On two processors they took an eighth of this stage's test time, mostly
# waiting on programs that start, stop and are killed.
SANITIZE_SKIP_SUITES = CoordinationLoop|RestoreWhileSaving|BackupKilled
# The tree is built with clang 14, the regular one with GCC: from an empty
# compiler cache GCC 12 took about 6,100 CPU-seconds to build it with both
# sanitizers at -O1 (its cost grows super-linearly where ASan meets UBSan's
# null and alignment checks), clang about half that with every check kept. An
# undefined-behaviour finding stops the program (CMakeLists.txt), so it fails
# its test; UBSAN_OPTIONS adds the stack to its report and names the one
# finding left aside (tests/ubsan.supp).
SANITIZE_TEST_FOLDERS = core;runtime;platform;db;crypto;app;lan;chat;documents;backup;cloud;updater;calendar
# The leak check at a program's end stops the program and reads every root
# it keeps: the stacks, the thread-locals and the heap. It must not follow
# this runtime's own record of the thread-local blocks that the C library
# makes for a library opened while the program runs (GnuTLS, brought in with
# the transfer library, makes one for the main thread as it closes). That
# record guesses each block's bounds from the 16 bytes before it, a layout the
# C library has not used for years: a block that starts 16 bytes past a page
# boundary (a matter of where the allocator puts it, about one run in a
# hundred for a suite that reaches the cloud code) is read as a range that
# starts near address zero, and the leak check itself crashes. With the
# record not kept, those blocks are still searched: they are heap blocks made
# by the loader, which the leak check counts as reachable and reads through,
# so a block held only by a thread-local is not reported, and a real leak is.
SANITIZE_ASAN_OPTIONS = detect_leaks=1:intercept_tls_get_addr=0
test-sanitize:
	cmake -S . -B $(BUILD)-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVENORA_SANITIZE=ON \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DTALVENORA_TESTS_BY_SUITE=ON -DTALVENORA_TEST_FOLDERS="$(SANITIZE_TEST_FOLDERS)" \
	  -DTALVENORA_BUILD_WINDOW=OFF -DTALVENORA_BUILD_BENCH=OFF -DTALVENORA_WEB_DIST=$(abspath web/dist) $(CMAKE_ARGS)
	cmake --build $(BUILD)-sanitize -j $(JOBS)
	{ cd $(BUILD)-sanitize && ASAN_OPTIONS=$(SANITIZE_ASAN_OPTIONS) UBSAN_OPTIONS=print_stacktrace=1:suppressions=$(abspath tests/ubsan.supp) \
	  LSAN_OPTIONS=suppressions=$(abspath tests/lsan.supp) \
	  ctest --output-on-failure -j $$(( $(JOBS) * 2 )) --timeout 900 --repeat until-pass:2 --label-exclude processes \
	  --exclude-regex '^($(SANITIZE_SKIP_SUITES))$$'; \
	  echo $$? > $(abspath $(BUILD))-sanitize/ctest-status; } 2>&1 | tee $(BUILD)-sanitize/ctest-output.log
	scripts/second-tries test-sanitize $(BUILD)-sanitize/ctest-output.log
	exit $$(cat $(BUILD)-sanitize/ctest-status)

# ESLint (with the React hooks rules) first: it fails in seconds.
test-web:
	cd web && npm run lint && npm test

test-e2e:
	cd web && TALVENORA_BIN=$(abspath $(BUILD))/src/app/talvenora npm run e2e

# clang-tidy's bugprone checks (.clang-tidy) over the core's sources, in a tree
# of its own configured with neither precompiled headers (clang cannot read
# GCC's) nor unity files, so that each finding names its own file. The whole
# core takes about 40 CPU-minutes, more than CI's time allows, so `make test`
# runs `tidy-changed`: the same checks over the C++ files the last commit
# touched (see scripts/tidy-changed).
TIDY_TREE = cmake -S . -B $(BUILD)-tidy -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVENORA_PCH=OFF \
	  -DTALVENORA_UNITY=OFF -DTALVENORA_BUILD_WINDOW=OFF -DTALVENORA_BUILD_BENCH=OFF $(CMAKE_ARGS) >/dev/null

tidy: setup
	$(TIDY_TREE)
	scripts/tidy $(BUILD)-tidy $(JOBS)

tidy-changed: setup
	@start=$$(date +%s); $(TIDY_TREE) && scripts/tidy-changed $(BUILD)-tidy $(JOBS) || exit $$?; \
	  echo "[make test] tidy-changed took $$(( $$(date +%s) - start )) s"

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize $(BUILD)-tidy web/dist
