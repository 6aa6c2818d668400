# The two commands of the README, and the few steps they are made of.
JOBS      ?= $(shell nproc)
TEST_DIR  ?= build/test
BENCH_DIR ?= build/bench
FUZZ_DIR  ?= build/fuzz
RELEASE_DIR  ?= build/release
RELEASE_TYPE ?= Release
TSAN_DIR  ?= build/tsan
RUN_DIR   ?= build/run-release
CMAKE_COMMON = -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all test test-release tsan run bench fuzz deps configure-test build-test format clean package

all: build-test

deps:
	./scripts/install-deps.sh

# Line tables only (-g1): sanitizer reports keep their files, lines and inlined frames, and the
# test build takes about a third less CPU than with full debug info (TEST_DEBUG=-g for a
# debugger's view of variables). Libraries at -O0 but for the hot sources (cmake/Subsystem.cmake).
TEST_DEBUG ?= -g1
TEST_OPT ?= -O0
configure-test: deps
	cmake -S . -B $(TEST_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="$(TEST_OPT) $(TEST_DEBUG)" -DBRELLOC_SANITIZE=ON -DBRELLOC_BENCH=ON \
	  -DBRELLOC_SHARED_LIBS=ON

build-test: configure-test
	cmake --build $(TEST_DIR) -j $(JOBS)

# intercept_tls_get_addr=0: this compiler's leak checker guesses the bounds of a thread's dynamic
# TLS from whatever lies before a heap block that happens to start 16 bytes into a page, and at
# exit scans that guess; which block does depends on the folder the tree was built in. The blocks
# stay reachable through the thread's own static TLS, which is scanned either way.
#
# quarantine_size_mb=32 (default 256): freed memory is held back from reuse until that much has
# been freed, so each test process faulted in fresh pages for up to 256 MB; page faults were most
# of the tests' system time. With 32 four suites took 2-27% fewer faults (a log suite 263k ->
# 191k). A use after free is still caught while the block is among the last 32 MB freed.
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=0:intercept_tls_get_addr=0:quarantine_size_mb=32 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Tests run two per core: a suite spends about three quarters of its time waiting (on its
# servers, child processes, timers), so at one per core the cores sat mostly idle. Sixteen
# suites on two cores took 44-50 s at -j4 against 50-74 s at -j2.
TEST_JOBS ?= $(shell echo $$(($(JOBS) * 2)))
test: build-test
	cd $(TEST_DIR) && $(SANITIZER_ENV) \
	  ctest -j $(TEST_JOBS) --output-on-failure --timeout 600

# The same tests in an optimised build (RELEASE_TYPE=RelWithDebInfo for the other one).
test-release: deps
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=$(RELEASE_TYPE)
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	cd $(RELEASE_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 600

# ThreadSanitizer over every test program that needs no display (not part of CI): the display
# tests (every `*_display` suite, and the package test, which runs the installed programs' window
# tests: the toolkit is not built with the detector) and the fuzz replays are left out; the
# programs' logic tests run. testing/tsan.supp holds the suppressions,
# for Debian libraries that were not built with the detector only. The subsystems are shared
# libraries as in the test build: a module a test loads (the file manager's) would otherwise
# carry copies of the libraries the test program links, each with state of its own.
tsan: deps
	cmake -S . -B $(TSAN_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 $(TEST_DEBUG)" -DBRELLOC_TSAN=ON -DBRELLOC_SHARED_LIBS=ON
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/testing/tsan.supp \
	  ctest -j $(JOBS) --output-on-failure --timeout 600 \
	  -E '_display([.]|$$)|^fuzz_replay[.]|^package_install$$'

# What a user runs: optimised, without sanitizers, in a build folder of its own; a first backup
# of SOURCE (default: a copy of the project's sources).
run: deps
	cmake -S . -B $(RUN_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RUN_DIR) -j $(JOBS) --target brellocsvc zrdfilterd \
	  $(if $(filter 0,$(GUI)),,brellocconf brellocstat)
	@MONITOR=$(MONITOR) GUI=$(GUI) ./scripts/run.sh $(RUN_DIR) $(SOURCE)

bench: deps
	cmake -S . -B $(BENCH_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DBRELLOC_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	./scripts/bench.sh $(BENCH_DIR)

# Builds the fuzz targets with clang and runs each for FUZZ_SECONDS (crashes land in FUZZ_DIR).
FUZZ_SECONDS ?= 60
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DBRELLOC_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_all
	./scripts/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

# The Debian package from an optimised build: only the programs and libraries it ships are built.
PACKAGE_DIR ?= build/package
package: deps
	cmake -S . -B $(PACKAGE_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(PACKAGE_DIR) -j $(JOBS) --target brelloc_package_outputs
	cd $(PACKAGE_DIR) && cpack
	@ls -l $(PACKAGE_DIR)/*.deb

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
