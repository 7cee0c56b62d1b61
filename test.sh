#!/usr/bin/env bash
# Builds the program and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/common.sh
need_packages "${BUILD_PACKAGES[@]}" libgtest-dev
build build
ctest --test-dir build --output-on-failure -j2
