# make test   installs what is missing, builds, runs every test through ctest
# make test SANITIZE=address,undefined   the same in a separate sanitizer build
# make bench  builds and runs the benchmarks
# make fuzz   builds the libFuzzer targets with clang, ASan and UBSan and runs each for
#             FUZZ_SECONDS (FUZZ_TARGETS=name... for some of them); not part of make test

SANITIZE ?=
JOBS ?= $(shell nproc)
ifeq ($(SANITIZE),)
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
else
BUILD_DIR ?= build-sanitize
BUILD_TYPE ?= Debug
endif
WERROR ?= OFF
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
FUZZ_BUILD_DIR ?= build-fuzz

.PHONY: deps configure build test bench fuzz clean

deps:
	@scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DOSTREL_SANITIZE=$(SANITIZE) -DOSTREL_WERROR=$(WERROR)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	@for b in $(BUILD_DIR)/*/*_bench $(BUILD_DIR)/*/*/*_bench; do \
	  [ -x "$$b" ] && "$$b" || true; done

fuzz:
	@scripts/install-fuzz-deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DOSTREL_FUZZ=ON -DOSTREL_SANITIZE=address,undefined \
	  -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCHMARKS=OFF
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target ostrel_fuzzers
	scripts/run-fuzz $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build build-sanitize build-fuzz
