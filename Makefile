# The two commands of the README, and the pieces they are made of.
JOBS ?= $(shell nproc)
PRESET ?= asan
FUZZ_SECONDS ?= 5

.PHONY: setup build test unit fuzz bench clean

setup:
	@scripts/setup

build: setup
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build build/$(PRESET) -j $(JOBS)

# Every test under AddressSanitizer and UBSan, then a short run of each fuzz target.
test: build
	@ctest --test-dir build/$(PRESET) -j $(JOBS) --output-on-failure --timeout 300
	@$(MAKE) --no-print-directory fuzz

fuzz: setup
	@scripts/fuzz $(FUZZ_SECONDS)

bench: setup
	@cmake --preset release >/dev/null
	@cmake --build build/release -j $(JOBS)
	@scripts/bench

clean:
	rm -rf build
