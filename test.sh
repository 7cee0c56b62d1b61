#!/usr/bin/env bash
# Builds the program and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/common.sh
need_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
# The suite runs once, under AddressSanitizer and UndefinedBehaviorSanitizer
# (optimised as the plain build is): any report fails the run. The plain
# build holds what users get: the Debian packages are made and checked from
# it, and the soak and the unplug cycles run it. Its install builds nothing
# more (the tests there are never run), so the packaging takes only the
# programs.
configure build -DBUILD_TESTING=ON -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
compile build package_files acmeter-soak
configure build-asan -DACMETER_SANITIZE=ON -DBUILD_TESTING=ON
compile build-asan
echo "== tests under ASan + UBSan"
# Four at a time on two cores: the tests mostly wait on the meter's timers
# (the whole suite keeps the two cores less than half busy this way).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j4
echo "== the Debian packages, from the plain build"
ctest --test-dir build -R '^test_package$' --output-on-failure
echo "== fuzz targets, briefly"
fuzz/run.sh 5
echo "== unplug and replug, 10 cycles"
tools/unplug.sh --cycles 10
echo "== fault soak, 2 minutes"
tools/soak.sh --minutes 2
