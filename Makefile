# make run    installs what building and running the program needs when it is missing (the
#             runtime set of scripts/install-deps), builds the program alone and starts it (the
#             window, or the relay headless without a display); make run ARGS="--headless"
# make test   installs what the tests need besides (the test set), builds everything, runs
#             every test through ctest
# make test SANITIZE=address,undefined   the same in a separate sanitizer build
# make test SANITIZE=thread              the same under ThreadSanitizer
# make package        builds the Debian package of the program into $(BUILD_DIR)/packages/
# make package-check  builds it and checks it (scripts/check-package): unpacked, it runs,
#             its user unit passes systemd-analyze verify and lintian reports no error
# make bench  builds and runs the benchmarks (a failing one fails the target), and the
#             TCP and HTTP servers' load runs beside nginx, and the relay beside nginx's
#             proxy and HAProxy (kept and closing connections, CPU and system calls per
#             request, a 40-resource page in headless Chromium),
#             and the relay's information mode beside nginx and a C thread-per-connection
#             server, with slowloris and idle connections, a warm page reload in
#             headless Chromium directly and through the relay, and the relay beside
#             nginx's proxy under slow read, leaving browsers, slowloris, slow body and
#             idle connections (scripts/bench-hold compare: a normal client's success rate)
# make format rewrites every tracked source in the repository's style
# make format-check   fails when a tracked source differs from that style
# make fuzz   builds the libFuzzer targets with clang, ASan and UBSan and runs each for
#             FUZZ_SECONDS (FUZZ_TARGETS=name... for some of them); not part of make test
# make tidy   runs clang-tidy (.clang-tidy) over every tracked .cpp of the build and the
#             project's headers they include; any warning fails it
# make check-layers   fails when an include of the project's own headers points at a layer
#             above the including file's (the order is README.md's layer table)

SANITIZE ?=
JOBS ?= $(shell nproc)
comma := ,
# Each sanitizer set builds in its own folder, so no build mixes objects of two of them:
# build/, build-asan/ (address,undefined), build-tsan/ (thread), build-<names>/ otherwise.
ifeq ($(SANITIZE),)
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
else
SANITIZE_NAME := $(subst $(comma),-,$(subst thread,tsan,$(subst address$(comma)undefined,asan,$(SANITIZE))))
BUILD_DIR ?= build-$(SANITIZE_NAME)
BUILD_TYPE ?= Debug
endif
WERROR ?= OFF
# Under ThreadSanitizer the suites read the project's suppressions (see the file).
ifneq ($(findstring thread,$(SANITIZE)),)
export TSAN_OPTIONS := suppressions=$(CURDIR)/cmake/tsan-suppressions.txt $(TSAN_OPTIONS)
endif
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
FUZZ_BUILD_DIR ?= build-fuzz

SOURCES = $(shell git ls-files '*.cpp' '*.h')

.PHONY: deps configure configure-program build test run package package-check bench fuzz \
  format format-check tidy check-layers clean

# The builds below are make's children; their own "Entering directory" lines only hide
# CMake's progress.
MAKEFLAGS += --no-print-directory

CONFIGURE = cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
  -DOSTREL_SANITIZE=$(SANITIZE) -DOSTREL_WERROR=$(WERROR)

deps:
	@scripts/install-deps test

configure: deps
	$(CONFIGURE) -DOSTREL_BUILD_TESTS=ON -DOSTREL_BUILD_BENCHMARKS=ON

# For the program alone: a new build folder leaves the tests and benchmarks out, so it
# needs nothing of the test set; one that has them keeps them.
configure-program:
	@scripts/install-deps $(DEPS_SET)
	if [ -f $(BUILD_DIR)/CMakeCache.txt ]; then $(CONFIGURE); \
	else $(CONFIGURE) -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCHMARKS=OFF; fi

DEPS_SET ?= runtime
package: DEPS_SET = package

build: configure
	@echo "Building everything into $(BUILD_DIR)/ (the first build takes several minutes)"
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

run: configure-program
	@echo "Building the program into $(BUILD_DIR)/ (the first build takes a few minutes)"
	cmake --build $(BUILD_DIR) -j $(JOBS) --target ostrel
	$(BUILD_DIR)/relay/app/ostrel $(ARGS)

package: configure-program
	@echo "Building the program into $(BUILD_DIR)/ (the first build takes a few minutes)"
	cmake --build $(BUILD_DIR) -j $(JOBS) --target ostrel
	rm -f $(BUILD_DIR)/packages/*.deb
	cpack --config $(BUILD_DIR)/CPackConfig.cmake -B $(BUILD_DIR)/packages

package-check: package
	@scripts/install-deps test
	scripts/check-package $(BUILD_DIR)/packages/*.deb

bench: build
	@found=0; for b in $(BUILD_DIR)/*/*_bench $(BUILD_DIR)/*/*/*_bench; do \
	  if [ -x "$$b" ]; then found=1; "$$b" || exit 1; fi; done; \
	  if [ $$found -eq 0 ]; then echo "bench: no benchmark was built" >&2; exit 1; fi
	scripts/bench-server $(BUILD_DIR)/net/ostrel_bench_server
	scripts/bench-http-server $(BUILD_DIR)
	scripts/bench-relay $(BUILD_DIR)
	cc -O2 -Wall -pthread -o $(BUILD_DIR)/bench-thread-server scripts/bench-thread-server.c
	scripts/bench-info-mode $(BUILD_DIR)
	scripts/bench-reload $(BUILD_DIR)
	scripts/bench-hold compare $(BUILD_DIR)

format:
	clang-format -i $(SOURCES)

format-check:
	clang-format --dry-run -Werror $(SOURCES)

check-layers:
	scripts/check-layers

tidy: configure
	run-clang-tidy -quiet -p $(BUILD_DIR) $(shell git ls-files '*.cpp')

fuzz:
	@scripts/install-fuzz-deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DOSTREL_FUZZ=ON -DOSTREL_SANITIZE=address,undefined \
	  -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCHMARKS=OFF
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target ostrel_fuzzers
	scripts/run-fuzz $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build build-*
