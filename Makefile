# make test   installs what is missing, builds, runs every test through ctest
# make test SANITIZE=address,undefined   the same in a separate sanitizer build
# make bench  builds and runs the benchmarks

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

.PHONY: deps configure build test bench clean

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
	scripts/bench-http-server $(BUILD_DIR)

clean:
	rm -rf build build-sanitize
