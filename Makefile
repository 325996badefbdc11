# The two commands of the README, and the pieces they are made of.
JOBS ?= $(shell nproc)
PRESET ?= asan
FUZZ_SECONDS ?= 5
FUZZ_PRESET ?= fuzz
FUZZ_JOBS ?= 4
FUZZ_KEEP ?= 0

.PHONY: setup build test unit fuzz bench run demo cli-demo clean

setup:
	@scripts/setup

build: setup
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build build/$(PRESET) -j $(JOBS)

# Every test under AddressSanitizer and UBSan, then a short run of each fuzz target.
test: build
	@ctest --test-dir build/$(PRESET) -j $(JOBS) --output-on-failure --timeout 300
	@$(MAKE) --no-print-directory fuzz

# Every fuzz target from its kept corpus, FUZZ_JOBS at once, FUZZ_SECONDS each. A long campaign:
# make fuzz FUZZ_SECONDS=600 FUZZ_PRESET=fuzz-opt FUZZ_KEEP=1 (see the README).
fuzz: setup
	@FUZZ_PRESET=$(FUZZ_PRESET) FUZZ_JOBS=$(FUZZ_JOBS) FUZZ_KEEP=$(FUZZ_KEEP) JOBS=$(JOBS) scripts/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

bench: setup
	@cmake --preset release >/dev/null
	@cmake --build build/release -j $(JOBS)
	@scripts/bench

# The product on a simulated Mac, as a user meets it: the root helper, the control service and its
# web GUI, until Ctrl-C (needs root). make demo drives the GUI itself and exits; make cli-demo shows
# the gateway from the command line with nimctl.
RUN_PRESET ?= dev
run:
	@scripts/run --preset $(RUN_PRESET)

demo:
	@scripts/run --preset $(RUN_PRESET) --demo

cli-demo:
	@scripts/run-cli --preset $(RUN_PRESET)

clean:
	rm -rf build
