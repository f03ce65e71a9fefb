# Thin driver around CMake/CTest. Every target installs missing dependencies first.
BUILD ?= build
JOBS ?= 2

.PHONY: all deps configure build test unit integration sandbox demo bundle bench clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

bundle: deps
	@KV_BUILD_DIR=$(abspath $(BUILD)) bash scripts/make-bundle.sh

test: build bundle
	@cd $(BUILD) && ctest --output-on-failure -j1

unit: build
	@cd $(BUILD) && ctest --output-on-failure -L unit

integration: build bundle
	@cd $(BUILD) && ctest --output-on-failure -L integration

sandbox: build bundle
	@cd $(BUILD) && ctest --output-on-failure -L sandbox

demo: build bundle
	@KV_BUILD_DIR=$(abspath $(BUILD)) bash scripts/demo.sh

bench: build
	@bash bench/download.sh

clean:
	@rm -rf $(BUILD)
