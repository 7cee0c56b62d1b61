#!/usr/bin/env bash
# Unplug and replug: with the port open and polling, the meter simulator's
# pty vanishes and comes back under the same link, N times.
#   tools/unplug.sh [--cycles N] [--seed S]     (default 100 cycles)
# Per cycle: no spin while unplugged, the device let go of, polling back
# within 1.5 s of the replug, no fd leaked. Runs the acmeter-soak of
# $ACMETER_BUILD (default: build/); exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${ACMETER_BUILD:-build}
bin=$build/tools/acmeter-soak
cycles=100
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --cycles) cycles=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
if [ ! -x "$bin" ]; then
  echo "unplug: $bin not built (cmake --build $build --target acmeter-soak)" >&2
  exit 1
fi
# A cycle takes about 2 s and at most about 12 s when it fails.
limit=$((cycles * 15 + 60))
QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)} \
  timeout -k 10 "$limit" "$bin" --unplug --cycles "$cycles" "${args[@]}"
rc=$?
if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
  echo "HANG: still running after ${limit} s"
elif [ $rc -gt 128 ]; then
  echo "crashes: 1 (killed by signal $((rc - 128)))"
fi
exit $rc
