# Top-level entry points.
#
#   make          the POSIX applier stub and the builder (build/)
#   make check    the POSIX build and the tests labelled fast: the loop while
#                 working
#   make test     everything (release, DOS, Windows and the sanitizer build)
#                 and every test, also the sweeps, DOSBox and Wine: before
#                 landing
#   make dos      the DOS applier build-dos/QLPATCH.EXE (clang -m16)
#   make windows  the Windows applier build-win/qlpatch.exe (MinGW-w64)
#   make demo     a sample patch, made and applied on every host
#   make install  qlbuild, its three stubs and qlbuild(1) under
#                 DESTDIR/PREFIX (default /usr/local)
#   make fuzz     each fuzz target for FUZZ_SECONDS (clang)
#
# Each target first checks (as root: installs) the package groups of
# scripts/install-deps that it needs, and no others.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD := build
TEST_BUILD := build-test

WIN_BUILD := build-win
WIN_CONFIGURE := cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DQL_WIN32_TESTS=ON >/dev/null

# The sanitizer build of the tests, one configuration for `make check` and
# `make test`, so that switching between them rebuilds nothing. It registers
# the DOS tests when it finds DOSBox and build-dos/QLPATCH.EXE, and the Wine
# tests always, since it names build-win as QL_WINDOWS_BUILD; both are
# labelled slow, so `make check` neither builds nor runs them.
TEST_CONFIGURE := cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQL_TESTS=ON -DQL_SANITIZE=ON \
  -DQL_WINDOWS_BUILD=$(CURDIR)/$(WIN_BUILD) -DQL_SHIPPED_STUB=$(abspath $(BUILD))/qlpatch >/dev/null

FUZZ_BUILD := build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_WORK ?= /tmp/ql-fuzz-work

PREFIX ?= /usr/local
DESTDIR ?=

DEPS := $(addprefix deps-,$(shell scripts/install-deps --groups))
.PHONY: all check test demo fuzz clean dos windows windows-tests install $(DEPS)

all: deps-posix
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# Builds only the tests' own program (with qlpatch and qlbuild) and runs the
# tests labelled fast.
check: all deps-tests
	$(TEST_CONFIGURE)
	cmake --build $(TEST_BUILD) -j $(JOBS) --target ql_tests
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS) -L fast

test: all dos windows-tests deps-tests
	$(TEST_CONFIGURE)
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)

windows: deps-posix deps-windows
	$(WIN_CONFIGURE)
	cmake --build $(WIN_BUILD) -j $(JOBS) --target qlpatch

# The Windows stub and the programs its tests run under Wine.
windows-tests: windows
	cmake --build $(WIN_BUILD) -j $(JOBS) --target ql_win32_tests ql_hold_file

demo: all dos windows
	./demo/run.sh $(BUILD)

# qlbuild, its three stubs and its manual page under DESTDIR/PREFIX, by
# CMake's install rules (bin/, lib/quillon/, share/man/man1/).
install: all dos windows
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# The DOS applier stub, build-dos/QLPATCH.EXE (clang -m16, zlib from apt's
# source package); prints its segment sizes.
dos: deps-posix deps-dos
	$(MAKE) -f dos/Makefile -j $(JOBS)

# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS,
# starting from a copy of its corpus; findings land in FUZZ_WORK.
fuzz: deps-posix
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQL_FUZZ=ON >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target container_fuzzer delta_fuzzer payload_fuzzer
	for target in container delta payload; do \
	  mkdir -p $(FUZZ_WORK)/$$target && cp fuzz/corpus/$$target/* $(FUZZ_WORK)/$$target/ && \
	  $(FUZZ_BUILD)/fuzz/$${target}_fuzzer -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	    -rss_limit_mb=2048 -max_len=16384 -artifact_prefix=$(FUZZ_WORK)/$$target- \
	    $(FUZZ_WORK)/$$target || exit 1; \
	done

# Installs the Debian packages of one group that are missing; a machine that
# has them all pays one dpkg-query.
$(DEPS): deps-%:
	@scripts/install-deps $*

# The fetched source packages (.cache/sources) stay: they are fetched once.
clean:
	rm -rf $(BUILD) $(TEST_BUILD) build-dos $(WIN_BUILD) $(FUZZ_BUILD)
