# Thin wrapper over the CMake presets. `make test` is what CI runs.

# The sanitizer builds `make test` runs, in this order; each is also its own `make test-<preset>`.
TEST_PRESETS := asan asan-ccure tsan tsan-ccure
TEST_TARGETS := $(addprefix test-,$(TEST_PRESETS))

.PHONY: deps build demo check-layers check-shell check-links check-format check-monitoring test $(TEST_TARGETS) fuzz-smoke package test-package bench format clean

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

# Which folder may include which, as ARCHITECTURE.md states it; cheap, so it goes first.
check-layers:
	bash scripts/check-layers.sh

# Every shell script (scripts/, bench/, the packages' maintainer scripts, .ci/run) through
# shellcheck; cheap too, so it comes next.
check-shell: deps
	bash scripts/check-shell.sh

# Every relative link of the Markdown pages leads to a file and, with a #fragment, to a heading.
check-links: deps
	python3 scripts/check-links.py

# Every tracked source as .clang-format lays it out (`make format` fixes what this finds).
check-format: deps
	clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.h')

# The Grafana dashboard and the Prometheus alert rules in packaging/: valid, naming only what the
# bridge exports, accepted by promtool, and each alert firing on its cases.
check-monitoring: deps
	python3 scripts/check-monitoring.py

# The include rules, the shell scripts, the pages' links and the layout first, then everything
# under AddressSanitizer + UndefinedBehaviorSanitizer, then the CCure800 build (the source kind is
# a build choice) under the same, then the threaded tests under ThreadSanitizer (for the CCure
# build also the bridge against ccure-sim, where the library's, the connector's and the sessions'
# threads meet), then a short run of each fuzz target, then the Debian packages: built in Release,
# checked, installed, run and purged.
test: deps check-layers check-shell check-links check-format check-monitoring $(TEST_TARGETS) fuzz-smoke test-package

# One preset: configure, build everything, run what its test preset selects (the CCure builds
# register only the tests their kind changes: the CCure source's own and the bridge against
# ccure-sim). A static pattern rule, so only the presets above are targets and all stay phony.
$(TEST_TARGETS): test-%:
	cmake --preset $*
	cmake --build --preset $* -j $(JOBS)
	ctest --preset $* -j $(JOBS)

# The fuzz targets are listed once, in tests/fuzz/CMakeLists.txt, which builds them all as
# `fuzz_targets` and writes their names to build/fuzz/fuzz-targets.txt for the loop below.
FUZZ_SECONDS ?= 20
fuzz-smoke:
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target fuzz_targets
	targets="$$(cat build/fuzz/fuzz-targets.txt)" && test -n "$$targets" && \
	for target in $$targets; do \
	  mkdir -p build/fuzz/corpus/$$target && \
	  ./build/fuzz/bin/$$target -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 build/fuzz/corpus/$$target \
	    2>build/fuzz/$$target.log || { tail -50 build/fuzz/$$target.log; exit 1; }; \
	  tail -1 build/fuzz/$$target.log; \
	done

# The Debian packages quorvelline-bridge (headless) and quorvelline (window), from a Release
# build, into build/package/.
package: deps
	cmake --preset package
	cmake --build --preset package -j $(JOBS)
	cmake --build --preset package --target package

# The packages built, checked with lintian, installed on this machine, run and purged (as root;
# skipped otherwise). Its own Release build, so last in `make test`.
test-package: deps
	cmake --preset package
	cmake --build --preset package -j $(JOBS)
	ctest --preset package

# The micro-benchmarks, then the fan-out load tool (which compares against a local redis-server,
# installed here rather than by `deps` since only this target wants it), then the Log page's
# memory under a stream, alone and in the window under Xvfb (WINDOW_BENCH_MINUTES=N, default 10).
bench: deps
	bash scripts/install-deps.sh redis-server || \
	  echo "bench: redis-server could not be installed; the comparison columns will be skipped" >&2
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	./build/release/bin/bench_foundation
	./build/release/bin/bench_soyal
	./build/release/bin/bench_live
	./build/release/bin/bench_metrics
	./build/release/bin/bench_fanout
	./build/release/bin/bench_journal
	./build/release/bin/bench_mqtt
	./build/release/bin/bench_log_page
	WINDOW_BENCH_BIN=$(CURDIR)/build/release/bin bash bench/window-log.sh

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
