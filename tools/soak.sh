#!/usr/bin/env bash
# The fault soak: the window against the meter simulator with faults
# switched on and off and writes confirmed at random moments.
#   tools/soak.sh [--minutes N] [--seed S]
# Runs the acmeter-soak of $ACMETER_BUILD (default: build/). Exits non-zero
# on a crash, a hang, a false completion or any other failure it reports.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${ACMETER_BUILD:-build}
bin=$build/tools/acmeter-soak
minutes=2
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
if [ ! -x "$bin" ]; then
  echo "soak: $bin not built (cmake --build $build --target acmeter-soak)" >&2
  exit 1
fi
# A hang is a failure too: the soak itself ends within two minutes of its time.
limit=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 + 120 }')
QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)} \
  timeout -k 10 "$limit" "$bin" --minutes "$minutes" "${args[@]}"
rc=$?
if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
  echo "crashes: 0"
  echo "HANG: still running after ${limit} s"
elif [ $rc -gt 128 ]; then
  echo "crashes: 1 (killed by signal $((rc - 128)))"
fi
exit $rc
