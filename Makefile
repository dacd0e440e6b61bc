# Thin front door: the real build is CMake/ctest in $(BUILD).
BUILD ?= build
JOBS  ?= $(shell nproc)
# Emulator runs are heavy, and under nested KVM far slower than their size suggests: they get a
# smaller share of the machine so that none is starved into its time-out.
E2E_JOBS ?= $(shell n=$$(( $(JOBS) / 3 )); [ $$n -ge 1 ] && echo $$n || echo 1)

.PHONY: all deps configure build test run clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE e2e
	cd $(BUILD) && ctest --output-on-failure -j $(E2E_JOBS) -L e2e

run: build
	scripts/demo $(BUILD)

clean:
	rm -rf $(BUILD)
