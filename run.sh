#!/usr/bin/env bash
# Starts acmeter, with the bundled meter simulator on a pseudo-terminal.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/common.sh
need_packages "${BUILD_PACKAGES[@]}"
build build
exec ./build/acmeter "$@"
