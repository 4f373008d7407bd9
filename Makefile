# The two commands of README.md: `make run` and `make test`. Everything else is a helper.
JOBS   ?= $(shell nproc)
WERROR ?= OFF
PRESET ?= default
BIN    := build/$(PRESET)/bin

.PHONY: deps configure build test run bench asan format clean

deps:
	@scripts/setup-deps

configure: deps
	@cmake --preset $(PRESET) -DQUILLMERE_WERROR=$(WERROR) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	@scripts/with-test-services ctest --preset $(PRESET) -j $(JOBS)

run: build
	@$(BIN)/quillmere

bench: configure
	@cmake --build --preset $(PRESET) -j $(JOBS) --target run_benchmarks

asan:
	@$(MAKE) --no-print-directory test PRESET=asan

format:
	@scripts/format

clean:
	@rm -rf build
