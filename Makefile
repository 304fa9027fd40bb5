# Thin wrapper over CMake: installs what is missing, builds, then runs or tests.
BUILD ?= build
TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
ARGS ?=
# The model and the sample photo; a folder fetched beforehand builds offline (ASSETS=/path).
ASSETS ?= $(BUILD)/assets
# The package's own build: release, no tests, installed under /usr.
PACKAGE_BUILD ?= build-package

# Without any camera but our own virtual one the app runs on its sample camera.
CAMERAS := $(shell for n in /sys/class/video4linux/video*/name; do \
             [ -f "$$n" ] && ! grep -qx Mistvane "$$n" && echo "$$n"; done)
SAMPLE := $(if $(CAMERAS),,--sample-camera)

.PHONY: all deps assets configure build run test test-v4l2 test-camera test-browsers bench clean \
        package test-package fuzz test-sanitize

all: build

deps:
	@scripts/install-deps

assets: deps
	@scripts/fetch-assets $(ASSETS)

# Configured again when this file changes, so the options below reach existing build folders.
$(BUILD)/build.ninja: Makefile | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) -DMISTVANE_WERROR=ON \
	  -DMISTVANE_ASSET_DIR=$(abspath $(ASSETS))
	@touch $@

configure: $(BUILD)/build.ninja

build: deps assets configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/app/mistvane $(SAMPLE) $(ARGS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The v4l2loopback camera read by real V4L2 readers in a real kernel, and the launcher, service
# and video process meeting V4L2 readers there (slow: several minutes; one case:
# scripts/test-v4l2 build readers|open).
test-v4l2: build
	@scripts/test-v4l2 $(BUILD)

test-camera: build
	@scripts/test-camera-vm $(BUILD)

# Chromium and Firefox read the PipeWire camera through the camera portal (about a minute;
# installs the browsers on first use). MODE=product: the whole app on its sample camera.
test-browsers: build
	@scripts/test-browsers $(BUILD) $(or $(MODE),service)

bench: build
	@for b in $(BUILD)/bench/bench-*; do [ -x "$$b" ] && "$$b" --benchmark_format=json; done

# mistvane_<version>_amd64.deb in $(PACKAGE_BUILD).
# With Debian's hardening flags (dpkg-buildflags, and immediate binding).
package: deps assets
	cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	  -DMISTVANE_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr -DMISTVANE_ASSET_DIR=$(abspath $(ASSETS)) \
	  -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS)" \
	  -DCMAKE_C_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS) -Wl,-z,now" \
	  -DCMAKE_STRIP=$(abspath packaging/strip)
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && cpack -G DEB

# Installs the package in a clean Debian 12 chroot and checks it there (root; a few minutes).
test-package: package
	@scripts/test-package $(PACKAGE_BUILD)

clean:
	rm -rf $(BUILD) $(PACKAGE_BUILD)

# libFuzzer targets, built by clang with ASan and UBSan in $(FUZZ_BUILD); each runs for
# FUZZ_SECONDS from the seeds in tests/fuzz/corpus, in FUZZ_JOBS processes that share one
# corpus (pin them with taskset on a shared machine; each process logs to
# $(FUZZ_BUILD)/logs/<target>/fuzz-N.log and the runs are summed at the end), inputs at most
# as long as the format allows. The model target starts from a small model with every operator
# the real one has (tests/fuzz/ModelSeed.cpp); the real model is read once before it.
# Longest inputs: a packet is at most 1100 bytes (plus the fuzzer's descriptor byte), a
# settings record a few hundred, the model seed about 4 KB.
# Findings land in $(FUZZ_BUILD)/findings/<target>/.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
FUZZ_TARGETS := fuzz-protocol-service fuzz-protocol-client fuzz-settings fuzz-model
fuzz: assets
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DMISTVANE_FUZZ=ON -DMISTVANE_SANITIZE=address,undefined -DMISTVANE_WERROR=ON \
	  -DMISTVANE_ASSET_DIR=$(abspath $(ASSETS))
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target mistvane_fuzz
	$(FUZZ_BUILD)/fuzz/fuzz-model $(ASSETS)/selfie_segmentation_landscape.tflite
	@build=$(abspath $(FUZZ_BUILD)); for t in $(FUZZ_TARGETS); do \
	  seeds=tests/fuzz/corpus/$${t#fuzz-}; work=$$build/corpus/$$t; logs=$$build/logs/$$t; \
	  mkdir -p $$work $$build/findings/$$t; rm -rf $$logs; mkdir -p $$logs; \
	  [ -d $$seeds ] && cp -n $$seeds/* $$work/ 2>/dev/null; \
	  case $$t in \
	    fuzz-protocol-*) len=1200;; fuzz-settings) len=1024;; fuzz-model) len=16384;; \
	  esac; \
	  echo "== $$t ($(FUZZ_SECONDS) s, $(FUZZ_JOBS) processes)"; \
	  (cd $$logs && $$build/fuzz/$$t -jobs=$(FUZZ_JOBS) -workers=$(FUZZ_JOBS) \
	    -max_total_time=$(FUZZ_SECONDS) -max_len=$$len -print_final_stats=1 \
	    -artifact_prefix=$$build/findings/$$t/ $$work >/dev/null 2>&1); status=$$?; \
	  awk '/^Done [0-9]+ runs/ { n += $$2 } END { print "   runs:", n + 0 }' $$logs/fuzz-*.log; \
	  ls $$build/findings/$$t | sed 's/^/   found: /'; \
	  [ $$status -eq 0 ] && [ -z "$$(ls $$build/findings/$$t)" ] || exit 1; \
	done

# Every unit and system test under AddressSanitizer and UndefinedBehaviorSanitizer (clang).
SANITIZE_BUILD ?= build-asan
test-sanitize: assets
	CC=clang CXX=clang++ cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DMISTVANE_SANITIZE=address,undefined -DMISTVANE_WERROR=ON -DMISTVANE_ASSET_DIR=$(abspath $(ASSETS))
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(abspath tests/sanitizer/lsan.supp):print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)

# The whole product for ten minutes (MINUTES=…): memory, frame ages, log growth; JSON on
# standard output. Not part of `make test`.
.PHONY: soak
soak: build
	$(BUILD)/tests/system/mistvane-soak --minutes $(or $(MINUTES),10) $(ARGS)

# The shipped processes end to end on cores 0-3 (a few minutes; JSON on standard output).
.PHONY: bench-e2e
bench-e2e: build
	$(BUILD)/bench/mistvane-bench-e2e $(ARGS)
