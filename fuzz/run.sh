#!/usr/bin/env bash
# Builds the fuzz targets in build-fuzz/ and runs each for SECONDS (default
# 5), starting from a scratch copy of the seed corpora. Exits non-zero on
# any finding; the inputs that fail land in build-fuzz/findings/.
#   fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-5}
case $seconds in
  ''|*[!0-9]*) echo "usage: fuzz/run.sh [SECONDS]" >&2; exit 2 ;;
esac

. scripts/common.sh
need_packages "${BUILD_PACKAGES[@]}" clang libclang-rt-14-dev

build=${FUZZ_BUILD:-build-fuzz}   # another directory keeps a long run's binaries apart
# fuzz/ is a project of its own, built with clang's libFuzzer.
# Full paths, as the cache keeps them: configure then sees nothing changed.
configure "$build" -S fuzz -DCMAKE_CXX_COMPILER="$(command -v clang++)" \
  -DCMAKE_C_COMPILER="$(command -v clang)"
compile "$build"

findings=$build/findings
mkdir -p "$findings"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

export QT_QPA_PLATFORM=offscreen
failed=0
for target in fuzz_hextext fuzz_integer fuzz_entry fuzz_receive; do
  cp -r "fuzz/corpus/$target" "$scratch/$target"
  log=$scratch/$target.log
  rc=0
  "$build/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$findings/$target-" "$scratch/$target" >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ "$rc" -eq 0 ]; then
    echo "$target: ${runs:-?} executions in ${seconds} s, no finding"
  else
    failed=1
    echo "$target: FINDING after ${runs:-?} executions (exit $rc)"
    grep -E '^(fuzz_[a-z]+:|SUMMARY|==[0-9]+==ERROR)|runtime error|artifact_prefix|Test unit written' "$log" || tail -n 30 "$log"
  fi
done
exit "$failed"
