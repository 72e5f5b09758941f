# Top-level entry points. `make` builds the applier stub, `make test` builds
# everything (also under the sanitizers) and runs every test, `make demo`
# builds a sample patch and applies it, `make fuzz` runs each fuzz target for
# FUZZ_SECONDS (clang needed), `make windows` cross-builds the Windows
# applier build-win/qlpatch.exe (MinGW-w64). When MinGW-w64 and Wine are
# there, `make test` also runs the Windows build's tests under Wine.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD := build
TEST_BUILD := build-test

WIN_BUILD := build-win
WIN_CONFIGURE := cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DQL_WIN32_TESTS=ON >/dev/null
# Set when the cross compiler and Wine are installed.
WINDOWS_TESTS := $(shell command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 && \
  scripts/wine-run --check >/dev/null 2>&1 && echo yes)

FUZZ_BUILD := build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_WORK ?= /tmp/ql-fuzz-work

.PHONY: all test demo fuzz clean deps dos windows windows-tests

all: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test: all dos $(if $(WINDOWS_TESTS),windows-tests)
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQL_TESTS=ON -DQL_SANITIZE=ON \
	  -DQL_WINDOWS_BUILD=$(if $(WINDOWS_TESTS),$(CURDIR)/$(WIN_BUILD)) \
	  -DQL_SHIPPED_STUB=$(abspath $(BUILD))/qlpatch >/dev/null
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)

windows: deps
	$(WIN_CONFIGURE)
	cmake --build $(WIN_BUILD) -j $(JOBS) --target qlpatch

# The Windows stub and the programs its tests run under Wine.
windows-tests: windows
	cmake --build $(WIN_BUILD) -j $(JOBS) --target ql_win32_tests ql_hold_file

demo: all dos $(if $(WINDOWS_TESTS),windows)
	./demo/run.sh $(BUILD)

# The DOS applier stub, build-dos/QLPATCH.EXE (clang -m16, zlib from apt's
# source package); prints its segment sizes.
dos: deps
	$(MAKE) -f dos/Makefile -j $(JOBS)

# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS,
# starting from a copy of its corpus; findings land in FUZZ_WORK.
fuzz:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQL_FUZZ=ON >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target container_fuzzer delta_fuzzer payload_fuzzer
	for target in container delta payload; do \
	  mkdir -p $(FUZZ_WORK)/$$target && cp fuzz/corpus/$$target/* $(FUZZ_WORK)/$$target/ && \
	  $(FUZZ_BUILD)/fuzz/$${target}_fuzzer -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	    -rss_limit_mb=2048 -max_len=16384 -artifact_prefix=$(FUZZ_WORK)/$$target- \
	    $(FUZZ_WORK)/$$target || exit 1; \
	done

# Installs the Debian packages that are missing; a machine that has them all
# pays one dpkg-query.
deps:
	@scripts/install-deps

clean:
	rm -rf $(BUILD) $(TEST_BUILD) build-dos $(WIN_BUILD)
