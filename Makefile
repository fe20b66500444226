# Thin entry points; the scripts hold the logic.
.PHONY: all build test demo bench fuzz clean format

all: build

build:
	scripts/deps.sh
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j $$(nproc)

test:
	scripts/test.sh

demo: build
	scripts/demo.sh

bench: build
	scripts/bench.sh

fuzz:
	scripts/fuzz.sh $(FUZZ_TARGET) $(FUZZ_SECONDS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build build-asan build-fuzz
