# Top-level entry points. `make` builds the applier stub, `make test` builds
# everything (also under the sanitizers) and runs every test, `make demo`
# builds a sample patch and applies it.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD := build
TEST_BUILD := build-test

.PHONY: all test demo clean

all:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test: all
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQL_TESTS=ON -DQL_SANITIZE=ON >/dev/null
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)

demo: all
	./demo/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(TEST_BUILD)
