#!/usr/bin/env bash
# The build's progress streams: a line reaches the screen as cmake prints
# it, not when the pipe's buffer fills or closes (mawk, Debian's default
# awk, reads a pipe in blocks). Two lines 3 s apart: the first must come
# out well before the second is written.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

start=$(date +%s%N)
first_ms=
first=
while IFS= read -r line; do
  if [ -z "$first_ms" ]; then
    first_ms=$((($(date +%s%N) - start) / 1000000))
    first=$line
  fi
  last=$line
done < <( (echo "[ 10%] Building CXX object app/CMakeFiles/acmeter_ui.dir/form1.cpp.o"
           sleep 3
           echo "[ 20%] Linking CXX executable acmeter"
           echo "[ 20%] Built target acmeter") | show_progress)

fail=0
[ "$first" = "[ 10%] app/form1.cpp" ] || { echo "first line: '$first'"; fail=1; }
[ "$last" = "[ 20%] linking acmeter" ] || { echo "last line: '$last'"; fail=1; }
if [ -z "$first_ms" ] || [ "$first_ms" -ge 2000 ]; then
  echo "the first line came after ${first_ms:-?} ms: progress is held back"
  fail=1
fi
[ "$fail" = 0 ] && echo "first line after ${first_ms} ms"
exit "$fail"
