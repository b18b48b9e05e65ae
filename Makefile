# The two commands of the README. Everything else is CMake.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Compiler cache keyed on paths relative to the checkout, so a fresh clone in another folder
# (CI) reuses what earlier builds on this machine compiled.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 5G

.PHONY: run test deps configure build format format-check asan

deps:
	@bash scripts/install-deps.sh

# Layers as shared libraries: an edit relinks its own library, not every test program. `.ci/run`
# uses this default; pass ZUB_SHARED_LAYERS=OFF for self-contained static programs (a release).
ZUB_SHARED_LAYERS ?= ON
# Lighter debug info (CMakeLists.txt): cuts a quarter or more off each optimised compile and about
# a third off a test object's. Pass ZUB_LIGHT_DEBUG_INFO=OFF for full debug info in the layers.
ZUB_LIGHT_DEBUG_INFO ?= ON

CONFIGURE_ARGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUB_SHARED_LAYERS=$(ZUB_SHARED_LAYERS) \
	-DZUB_LIGHT_DEBUG_INFO=$(ZUB_LIGHT_DEBUG_INFO)

# CMake runs only when the build folder is new or was set up with other options (about 3 s on
# every build otherwise); once set up, the build itself reruns CMake when a CMakeLists.txt changes.
configure: deps
	@if [ -f $(BUILD_DIR)/build.ninja ] && [ -f $(BUILD_DIR)/CMakeCache.txt ] && \
		[ "$$(cat $(BUILD_DIR)/.configured-with 2>/dev/null)" = "$(strip $(CONFIGURE_ARGS))" ]; then :; else \
		cmake -S . -B $(BUILD_DIR) $(CONFIGURE_ARGS) >/dev/null && \
		echo "$(strip $(CONFIGURE_ARGS))" > $(BUILD_DIR)/.configured-with; fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/zub-desktop

test: build
	@bash scripts/run-tests.sh $(BUILD_DIR) $(JOBS)

# Layout is clang-format's: `make format` rewrites, `make format-check` (run by .ci/run) only looks.
FORMAT_FILES = git ls-files -z -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'tools/*.cpp' 'bench/*.cpp'

format: deps
	@$(FORMAT_FILES) | xargs -0 clang-format -i

format-check: deps
	@$(FORMAT_FILES) | xargs -0 clang-format --dry-run --Werror
# Address and undefined-behaviour sanitizers, in a build folder of their own so the usual build
# stays as it is. Run before a large change: `make asan`, or `make asan ASAN_TESTS=auth` for the
# tests whose names match a ctest regex.
ASAN_BUILD_DIR ?= build-asan
ASAN_FLAGS := -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
ASAN_TESTS ?=

asan: deps
	@cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUB_WARNINGS_AS_ERRORS=OFF \
		-DCMAKE_C_FLAGS="$(ASAN_FLAGS)" -DCMAKE_CXX_FLAGS="$(ASAN_FLAGS)" \
		-DCMAKE_EXE_LINKER_FLAGS="$(ASAN_FLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(ASAN_FLAGS)" >/dev/null
	@cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	@cd $(ASAN_BUILD_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
		LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan-suppressions.txt \
		UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 900 $(if $(ASAN_TESTS),-R '$(ASAN_TESTS)')
