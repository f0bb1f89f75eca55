# TaVo Remote: the commands. `make test` is what CI runs.
SHELL := /bin/bash
NPROC := $(shell nproc)
# Tests run two to a core: the longest wait on shaped links, pages and peers, and at one to
# a core two cores stayed a third idle.
TEST_JOBS := $(shell echo $$(( $(NPROC) * 2 )))
FUZZ_SECONDS ?= 60
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_CXX_COMPILER=clang++-19
SYMBOLIZER := ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-19 TSAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-19

# Every build uses clang 19; a tree configured with another compiler is dropped first (CMake
# would rebuild its cache and forget the options given on the way).
define fresh_tree
	@if [ -f $(1)/CMakeCache.txt ] && \
	  ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-19$$' $(1)/CMakeCache.txt; then rm -rf $(1); fi
endef

.PHONY: setup setup-run build-asan test build-tsan tsan run build-rel bench fuzz clean

setup:
	@scripts/setup

# What the program alone needs (no test peers, benchmarks or fuzzers): the release build.
setup-run:
	@scripts/setup --run

build-asan: setup
	$(call fresh_tree,build/asan)
	cmake -S . -B build/asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE= -DTAVO_SANITIZE=ON
	cmake --build build/asan

test: build-asan
	cd build/asan && $(SYMBOLIZER) ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j$(TEST_JOBS) --timeout 300

# ThreadSanitizer build of the tests (not part of `make test`: it takes a build of its own).
build-tsan: setup
	$(call fresh_tree,build/tsan)
	cmake -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE= -DTAVO_TSAN=ON
	cmake --build build/tsan

tsan: build-tsan
	cd build/tsan && $(SYMBOLIZER) TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j$(NPROC) --timeout 600

build-rel: setup-run
	$(call fresh_tree,build/rel)
	cmake -S . -B build/rel $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_BUILD_TESTS=OFF
	cmake --build build/rel --target tavo-remote

run: build-rel
	build/rel/src/tavo-remote

# `make bench` runs every benchmark, `make bench BENCH=name` (or "name1 name2") only those,
# building only them; SHORT=1 runs each row once over small inputs, a quick check that every
# benchmark still runs. A benchmark fails when it exits badly or a row reports an error; a
# failing benchmark does not stop the others, and the run fails at the end.
BENCH ?=
SHORT ?=
bench_names := $(patsubst %_bench,%,$(BENCH))
bench: setup
	$(call fresh_tree,build/bench)
	cmake -S . -B build/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DTAVO_BUILD_TESTS=OFF \
	  -DTAVO_BUILD_BENCH=ON
	cmake --build build/bench $(if $(bench_names),--target $(bench_names:%=%_bench))
	@set -o pipefail; failed=""; out=$$(mktemp); for b in $(if $(bench_names),$(bench_names:%=build/bench/bench/%_bench),build/bench/bench/*_bench); do \
	  echo "== $$(basename $$b)"; \
	  TAVO_BENCH_SHORT=$(SHORT) $$b --benchmark_counters_tabular=true | tee $$out && \
	    ! grep -q "ERROR OCCURRED" $$out || failed="$$failed $$(basename $$b)"; \
	done; rm -f $$out; if [ -n "$$failed" ]; then echo "failed:$$failed"; exit 1; fi

fuzz: setup
	$(call fresh_tree,build/fuzz)
	cmake -S . -B build/fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE= \
	  -DTAVO_BUILD_TESTS=OFF -DTAVO_BUILD_FUZZ=ON
	cmake --build build/fuzz
	@mkdir -p fuzz/findings
	@set -e; for f in build/fuzz/fuzz/*_fuzz; do \
	  name=$$(basename $$f); corpus=build/fuzz/corpus/$$name; mkdir -p $$corpus; \
	  seeds=""; [ -d fuzz/seeds/$$name ] && seeds=fuzz/seeds/$$name; \
	  echo "== $$name for $(FUZZ_SECONDS)s"; \
	  $(SYMBOLIZER) $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=fuzz/findings/$$name- $$corpus $$seeds; done

clean:
	rm -rf build
