#!/usr/bin/env bash
# Builds acmeter and starts it, with the bundled meter simulator on a
# pseudo-terminal (./run.sh --no-sim for a real meter only). Only the
# programs are built: tests and tools are ./test.sh's business.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/common.sh
need_packages "${BUILD_PACKAGES[@]}"
configure build
compile build acmeter acmeter-cli acmeter-sim

if [ "${1:-}" = "--no-sim" ]; then
  exec ./build/acmeter
fi

link="/tmp/acmeter-meter-$(id -u)"
out=$(mktemp)
./build/sim/acmeter-sim --link "$link" </dev/null >"$out" 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 50); do
  grep -q '^PORT ' "$out" && break
  sleep 0.1
done
grep -q '^PORT ' "$out" || { cat "$out"; echo "the meter simulator did not start" >&2; exit 1; }
echo "Meter simulator ready: type $link into 通訊端口, press 打開串口, then START."
./build/acmeter
