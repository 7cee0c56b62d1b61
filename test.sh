#!/usr/bin/env bash
# Builds the program and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/common.sh
need_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
configure build -DBUILD_TESTING=ON
compile build
echo "== tests"
ctest --test-dir build --output-on-failure -j2
# The same suite again under AddressSanitizer and UndefinedBehaviorSanitizer:
# any report fails the run.
configure build-asan -DACMETER_SANITIZE=ON -DBUILD_TESTING=ON
compile build-asan
echo "== tests under ASan + UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j2
echo "== fuzz targets, briefly"
fuzz/run.sh 5
echo "== unplug and replug, 10 cycles"
tools/unplug.sh --cycles 10
echo "== fault soak, 2 minutes"
tools/soak.sh --minutes 2
