#!/usr/bin/env bash
# Measures acmeter against the Qt Modbus peer and anchors run side by side
# on the same machine in the same run, and prints one table. This part sets
# up (packages, the build into build-bench/); bench/bench.py measures. See
# bench/README.md, or ./bench.sh --help. --plant measures acmeter-cli serve
# over a simulated plant instead, against Node-RED and mbpoll.
#
# BENCH_ACMETER and BENCH_HARNESS name other builds of acmeter and of
# bench/acmeter_harness, to measure a patched copy against the same anchors.
set -euo pipefail
cd "$(dirname "$0")"
BUILD=$PWD/build-bench
# Debian's Python: a python3 elsewhere on PATH may lack its modules.
PYTHON=/usr/bin/python3
plant=0
for a in "$@"; do
  [ "$a" = --plant ] && plant=1
done

check_options() { BENCH_CHECK_OPTIONS=1 "$PYTHON" bench/bench.py "$@" || exit $?; }

# Options are checked (and --help answered) before anything is installed or
# built; a machine without Python yet gets it first.
if [ -x "$PYTHON" ]; then
  for a in "$@"; do
    case $a in -h | --help) exec "$PYTHON" bench/bench.py --help ;; esac
  done
  check_options "$@"
fi

. scripts/common.sh
need_packages "${BUILD_PACKAGES[@]}" libgtest-dev python3 xvfb xdotool mbpoll dbus-daemon strace \
  libxcb1-dev libxcb-damage0-dev qt6-serialbus-dev
# --plant's peer, Node-RED, comes from the npm registry (bench/node-red);
# Node-RED 4 asks for Node.js 18.5 or later.
if [ "$plant" = 1 ] && ! command -v npm >/dev/null; then
  need_packages nodejs npm
fi
check_options "$@"

# The peer's and the probe's packages are installed above, before the first
# configure looks for them.
configure "$BUILD" -DBUILD_TESTING=ON
# Its progress on stderr: stdout carries the table alone. --commission and
# --plant run only the shell tool against the simulator.
targets=(acmeter acmeter-sim bench_display bare_window acmeter_harness startup_probe
  qt_modbus_peer trend_bench acmeter-cli)
for a in "$@"; do
  case $a in --commission | --plant) targets=(acmeter-sim acmeter-cli) ;; esac
done
compile "$BUILD" "${targets[@]}" >&2

exec "$PYTHON" bench/bench.py "$@"
