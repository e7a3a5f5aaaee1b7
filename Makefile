# The two commands of the README. Both install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build demo test clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# korvex on a git copy of examples/demo; one demo test fails on purpose (scripts/demo).
demo: build
	@scripts/demo $(BUILD_DIR)

# The test programs are required here: a configure without GoogleTest fails rather than testing nothing.
# The suite runs with a docker engine for the engine tests (one is started and stopped for it
# when none answers; scripts/with-test-engine).
test: CMAKE_ARGS += -DBUILD_TESTING=ON -DKORVEX_REQUIRE_TESTS=ON
test: build
	@scripts/with-test-engine $(BUILD_DIR)/test-engine ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

clean:
	rm -rf $(BUILD_DIR)
