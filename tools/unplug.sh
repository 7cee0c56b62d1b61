#!/usr/bin/env bash
# Unplug and replug: with the port open and polling, the meter simulator's
# pty vanishes and comes back under the same link, N times.
#   tools/unplug.sh [--cycles N] [--seed S]     (default 100 cycles)
# The same wrapper as the fault soak: tools/soak.sh --unplug.
exec "$(dirname "$0")/soak.sh" --unplug "$@"
