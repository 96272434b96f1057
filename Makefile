# make test   installs what is missing, builds, runs every test through ctest
# make test SANITIZE=address,undefined   the same in a separate sanitizer build
# make test SANITIZE=thread              the same under ThreadSanitizer
# make run    the same set-up as make test, then builds and starts the program (the window, or
#             the relay headless without a display); make run ARGS="--headless --port 8888"
# make bench  builds and runs the benchmarks (a failing one fails the target), and the
#             TCP and HTTP servers' load runs beside nginx, and the relay beside nginx's proxy,
#             and the relay's information mode beside nginx and a C thread-per-connection
#             server, with slowloris and idle connections
# make format rewrites every tracked source in the repository's style
# make format-check   fails when a tracked source differs from that style
# make fuzz   builds the libFuzzer targets with clang, ASan and UBSan and runs each for
#             FUZZ_SECONDS (FUZZ_TARGETS=name... for some of them); not part of make test
# make tidy   runs clang-tidy (.clang-tidy) over every tracked .cpp of the build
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
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
FUZZ_BUILD_DIR ?= build-fuzz

SOURCES = $(shell git ls-files '*.cpp' '*.h')

.PHONY: deps configure build test run bench fuzz format format-check tidy check-layers clean

deps:
	@scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DOSTREL_SANITIZE=$(SANITIZE) -DOSTREL_WERROR=$(WERROR)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target ostrel
	$(BUILD_DIR)/relay/app/ostrel $(ARGS)

bench: build
	@found=0; for b in $(BUILD_DIR)/*/*_bench $(BUILD_DIR)/*/*/*_bench; do \
	  if [ -x "$$b" ]; then found=1; "$$b" || exit 1; fi; done; \
	  if [ $$found -eq 0 ]; then echo "bench: no benchmark was built" >&2; exit 1; fi
	scripts/bench-server $(BUILD_DIR)/net/ostrel_bench_server
	scripts/bench-http-server $(BUILD_DIR)
	scripts/bench-relay $(BUILD_DIR)
	cc -O2 -Wall -pthread -o $(BUILD_DIR)/bench-thread-server scripts/bench-thread-server.c
	scripts/bench-info-mode $(BUILD_DIR)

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
