# Two entry points: `make test` (sanitized build + every test) and `make bench`.
SHELL := /bin/bash
ROOT  := $(abspath $(dir $(lastword $(MAKEFILE_LIST))))
JOBS  ?= $(shell nproc)

# ccache must hit across clones in different folders.
export CCACHE_BASEDIR := $(ROOT)
export CCACHE_NOHASHDIR := true
export CCACHE_SLOPPINESS := time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE ?= 5G

.PHONY: deps test-deps test bench-build release run cluster bench tsan clean

deps:
	@$(ROOT)/scripts/deps.sh

# The tests also need moto_server, which Debian does not package (see the script).
test-deps:
	@$(ROOT)/scripts/deps.sh --moto

# Line tables (-g1) are all the sanitizers' reports need, inlined frames
# included; full debug information costs a cold build about a third more
# compile time. TEST_DEBUG=-g brings it back for a debugger.
TEST_DEBUG ?= -g1
TEST_CONFIG := -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 $(TEST_DEBUG)" \
  -DQV_SANITIZE=ON -DQV_TESTS=ON

# The tests alone: the benchmarks are compiled by bench-build and bench.
test: test-deps
	cmake -S $(ROOT) -B $(ROOT)/build/test $(TEST_CONFIG) -DQV_BENCH=OFF >/dev/null
	cmake --build $(ROOT)/build/test -j $(JOBS)
	cd $(ROOT)/build/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The benchmarks compiled (not run) in build/test beside the tests, over the
# same libraries, so that CI (.ci/run) keeps them building.
bench-build: deps
	cmake -S $(ROOT) -B $(ROOT)/build/test $(TEST_CONFIG) -DQV_BENCH=ON >/dev/null
	cmake --build $(ROOT)/build/test -j $(JOBS)

release: deps
	cmake -S $(ROOT) -B $(ROOT)/build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DQV_TESTS=OFF >/dev/null
	cmake --build $(ROOT)/build/release -j $(JOBS)

# The main job: build, publish, announce, serve and search the Cranfield
# sample in a fresh directory under build/run/.
run: release
	@$(ROOT)/scripts/run.sh

# The same sample in three segments, served by a small cluster of node
# processes on 127.0.0.1 (an aggregator, two workers, a merger and a
# coordinator) in a fresh directory under build/cluster/.
cluster: release
	@$(ROOT)/scripts/cluster.sh

# The WordNet benchmarks read build/wordnet/ (made here from the wordnet-base
# package when it is missing) or the directory named by QV_WORDNET_DIR.
bench: deps
	@if [[ -z "$${QV_WORDNET_DIR:-}" && ! -f $(ROOT)/build/wordnet/wordnet.jsonl ]]; then \
	  $(ROOT)/scripts/wordnet.sh $(ROOT)/build/wordnet; fi
	cmake -S $(ROOT) -B $(ROOT)/build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DQV_TESTS=OFF -DQV_BENCH=ON >/dev/null
	cmake --build $(ROOT)/build/bench -j $(JOBS)
	@for b in $(ROOT)/build/bench/bench/*_bench; do echo "== $$(basename $$b)"; $$b; done

# Every test under ThreadSanitizer. test/tsan.supp leaves out what Debian's
# gRPC, abseil and protobuf libraries (not built with it) do among themselves.
# The inline functions of their headers stay the binaries' own: exported,
# these instrumented copies would replace the libraries' own copies inside
# the libraries, and ThreadSanitizer would see half of gRPC's internal work.
# The longest history (history_size=7): a race whose earlier access has
# dropped out of a shorter one is either not reported at all or reported
# without that access's stack, which no suppression can then match.
# die_after_fork=0: the crash tests fork a child that opens a store, whose
# background threads start after the fork; ThreadSanitizer would kill it.
tsan: test-deps
	cmake -S $(ROOT) -B $(ROOT)/build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS="-fvisibility-inlines-hidden" \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DQV_TSAN=ON -DQV_TESTS=ON >/dev/null
	cmake --build $(ROOT)/build/tsan -j $(JOBS)
	cd $(ROOT)/build/tsan && TSAN_OPTIONS="suppressions=$(ROOT)/test/tsan.supp history_size=7 die_after_fork=0 $${TSAN_OPTIONS:-}" \
	  ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(ROOT)/build
