# Thin driver around CMake/CTest. Every target installs missing dependencies
# first (scripts/install-deps.sh, which also builds the static libraries).
#
#   make          the static x86_64 executable, build/korvanta
#   make arm64    the same for aarch64, build-arm64/korvanta (cross toolchain)
#   make test     both; every x86_64 test, then the aarch64 unit and
#                 integration tests under qemu-user
#   make dist     dist/korvanta-VERSION-linux-{x86_64,aarch64}.tar.gz,
#                 their .debug files and dist/SHA256SUMS
BUILD ?= build
ARM64_BUILD ?= build-arm64
JOBS ?= 2
TOOLCHAIN_ARM64 = $(CURDIR)/cmake/toolchains/aarch64-linux-gnu.cmake

.PHONY: all deps configure build arm64 test test-arm64 unit integration sandbox demo bundle bench dist clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKV_ARM64_BUILD_DIR=$(abspath $(ARM64_BUILD)) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

arm64: deps
	@cmake -S . -B $(ARM64_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=$(TOOLCHAIN_ARM64) -DKV_BUNDLE_DIR=$(abspath $(BUILD))/bundle >/dev/null
	@cmake --build $(ARM64_BUILD) -j$(JOBS)

bundle: deps
	@KV_BUILD_DIR=$(abspath $(BUILD)) bash scripts/make-bundle.sh

test: build bundle arm64
	@cd $(BUILD) && ctest --output-on-failure -j1
	@$(MAKE) --no-print-directory test-arm64

# The aarch64 build's tests that need no sandbox, run through qemu-user.
test-arm64: arm64 bundle
	@cd $(ARM64_BUILD) && ctest --output-on-failure -j1 -L 'unit|integration'

unit: build
	@cd $(BUILD) && ctest --output-on-failure -L unit

integration: build bundle
	@cd $(BUILD) && ctest --output-on-failure -L integration

sandbox: build bundle arm64
	@cd $(BUILD) && ctest --output-on-failure -L sandbox

demo: build bundle
	@KV_BUILD_DIR=$(abspath $(BUILD)) bash scripts/demo.sh

bench: build
	@bash bench/download.sh

dist: build arm64
	@bash scripts/dist.sh $(abspath $(BUILD)) $(abspath $(ARM64_BUILD))

clean:
	@rm -rf $(BUILD) $(ARM64_BUILD) dist
