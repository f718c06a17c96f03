# Thin wrapper over the CMake presets. `make test` is what CI runs.
.PHONY: deps build test test-asan test-tsan bench format clean

JOBS ?= $(shell nproc)

deps:
	bash scripts/install-deps.sh

build: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

# Everything under AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded tests under
# ThreadSanitizer.
test: deps test-asan test-tsan

test-asan:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

test-tsan:
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

bench: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	./build/release/bin/bench_foundation

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
