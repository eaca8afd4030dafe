# make test: install what is missing, build everything, run every test.
# make demo: install what is missing, build, run the main job.
# make format: apply the house style to every C++ file.
JOBS ?= $(shell nproc)
WIN := build/win
NATIVE_CONFIGS := asan tsan bench
CMAKE_WIN := cmake -S . -B $(WIN) -G Ninja -DCMAKE_TOOLCHAIN_FILE=CMake/MingwToolchain.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all setup build build-win build-native test demo format clean

all: build

setup:
	@Scripts/setup.sh

$(WIN)/build.ninja: | setup
	@$(CMAKE_WIN) >/dev/null

build/asan/build.ninja: | setup
	@cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DVELTO_SANITIZE=address;undefined" >/dev/null
build/tsan/build.ninja: | setup
	@cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTO_SANITIZE=thread >/dev/null
build/bench/build.ninja: | setup
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_BENCHMARKS=ON >/dev/null

build-win: setup $(WIN)/build.ninja
	@cmake --build $(WIN) -j $(JOBS)

build-native: setup $(foreach c,$(NATIVE_CONFIGS),build/$(c)/build.ninja)
	@for c in $(NATIVE_CONFIGS); do cmake --build build/$$c -j $(JOBS) || exit 1; done

build: build-win build-native

test: build
	@Scripts/run-tests.sh

demo: build-win
	@Scripts/demo.sh

# Applies the house style (.clang-format) to every C++ file git tracks.
format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@if [ -d $(WIN)/wineprefix ]; then WINEPREFIX=$(CURDIR)/$(WIN)/wineprefix wineserver -k 2>/dev/null || true; fi
	rm -rf build
