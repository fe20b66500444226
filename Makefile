# Thin entry points; the scripts hold the logic. Each builds only what it
# runs: the program alone for `build`, the program and its native client for
# `demo`, everything for `test` and `bench`. Only `test` installs browsers.
.PHONY: all build test demo bench fuzz clean format configure

JOBS := $$(nproc)

all: build

configure:
	EMBRIX_WITH_BROWSER=0 scripts/deps.sh
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	cmake --build build -j $(JOBS) --target embrix-host

test:
	scripts/test.sh

demo: configure
	cmake --build build -j $(JOBS) --target embrix-host embrix-native-client
	scripts/demo.sh

bench: configure
	cmake --build build -j $(JOBS)
	scripts/bench.sh

fuzz:
	scripts/fuzz.sh $(FUZZ_TARGET) $(FUZZ_SECONDS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build build-asan build-fuzz
