#!/usr/bin/env bash
# The window against the meter simulator for a long time (acmeter-soak):
#   tools/soak.sh [--minutes N] [--seed S]
#     the fault soak: faults switched on and off on the line while writes are
#     confirmed at random moments (default 2 minutes);
#   tools/soak.sh --unplug [--cycles N] [--seed S]     (tools/unplug.sh)
#     with the port open and polling, the simulator's pty vanishes and comes
#     back under the same link, N times (default 100). Per cycle: no spin
#     while unplugged, the device let go of, polling back within 1.5 s of the
#     replug, no fd leaked.
# Runs the acmeter-soak of $ACMETER_BUILD (default: build/). Exits non-zero
# on a crash, a hang, a false completion or any other failure it reports.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${ACMETER_BUILD:-build}
bin=$build/tools/acmeter-soak
name=soak
minutes=2
cycles=100
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --unplug) name=unplug; shift ;;
    --minutes) minutes=$2; shift 2 ;;
    --cycles) cycles=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
if [ ! -x "$bin" ]; then
  echo "$name: $bin not built (cmake --build $build --target acmeter-soak)" >&2
  exit 1
fi
# A hang is a failure too. The soak ends within two minutes of its time; an
# unplug cycle takes about 2 s and at most about 12 s when it fails.
if [ "$name" = soak ]; then
  limit=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 + 120 }')
  args=(--minutes "$minutes" "${args[@]}")
else
  limit=$((cycles * 15 + 60))
  args=(--unplug --cycles "$cycles" "${args[@]}")
fi
QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)} \
  timeout -k 10 "$limit" "$bin" "${args[@]}"
rc=$?
if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
  [ "$name" = soak ] && echo "crashes: 0"
  echo "HANG: still running after ${limit} s"
elif [ $rc -gt 128 ]; then
  echo "crashes: 1 (killed by signal $((rc - 128)))"
fi
exit $rc
