# Thin wrapper over the CMake presets. `make test` is what CI runs.
.PHONY: deps build demo test test-asan test-asan-ccure test-tsan test-tsan-ccure fuzz-smoke bench format clean

JOBS ?= $(shell nproc)

deps:
	bash scripts/install-deps.sh

build: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

# A simulated Soyal 701 Server, the bridge following it and a subscriber printing the stream,
# until Ctrl-C. DEMO_PORT=N picks another port; DEMO_SECONDS=N ends it after N seconds.
# SOURCE=ccure plays a simulated CCure800 host to the CCure build of the bridge instead.
SOURCE ?= soyal
DEMO_PRESET := $(if $(filter ccure,$(SOURCE)),dev-ccure,dev)
DEMO_SIM := $(if $(filter ccure,$(SOURCE)),ccure-sim,soyal-sim)
demo: deps
	@case "$(SOURCE)" in soyal|ccure) ;; *) echo "make demo: SOURCE must be soyal or ccure, not '$(SOURCE)'" >&2; exit 2;; esac
	cmake --preset $(DEMO_PRESET)
	cmake --build --preset $(DEMO_PRESET) -j $(JOBS) --target quorvelline-bridge $(DEMO_SIM) quorvelline-sub
	DEMO_SOURCE="$(SOURCE)" DEMO_PORT="$(DEMO_PORT)" DEMO_SECONDS="$(DEMO_SECONDS)" bash scripts/demo.sh

# Everything under AddressSanitizer + UndefinedBehaviorSanitizer, then the CCure800 build (the
# source kind is a build choice) under the same, then the threaded tests under ThreadSanitizer
# (for the CCure build also the bridge against ccure-sim, where the library's, the connector's
# and the sessions' threads meet), then a short run of each fuzz target.
test: deps test-asan test-asan-ccure test-tsan test-tsan-ccure fuzz-smoke

test-asan:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# The CCure build registers only the tests its kind changes: the CCure source's own and the
# bridge against ccure-sim.
test-asan-ccure:
	cmake --preset asan-ccure
	cmake --build --preset asan-ccure -j $(JOBS)
	ctest --preset asan-ccure -j $(JOBS)

test-tsan:
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

test-tsan-ccure:
	cmake --preset tsan-ccure
	cmake --build --preset tsan-ccure -j $(JOBS)
	ctest --preset tsan-ccure -j $(JOBS)

FUZZ_SECONDS ?= 20
fuzz-smoke:
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target FuzzRequest FuzzSoyal FuzzIni FuzzCCureWire
	for target in FuzzRequest FuzzSoyal FuzzIni FuzzCCureWire; do \
	  mkdir -p build/fuzz/corpus/$$target && \
	  ./build/fuzz/bin/$$target -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 build/fuzz/corpus/$$target \
	    2>build/fuzz/$$target.log || { tail -50 build/fuzz/$$target.log; exit 1; }; \
	  tail -1 build/fuzz/$$target.log; \
	done

# The micro-benchmarks, then the fan-out load tool (which compares against a local redis-server,
# installed here rather than by `deps` since only this target wants it).
bench: deps
	bash scripts/install-deps.sh redis-server || \
	  echo "bench: redis-server could not be installed; the comparison columns will be skipped" >&2
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	./build/release/bin/bench_foundation
	./build/release/bin/bench_soyal
	./build/release/bin/bench_fanout

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
