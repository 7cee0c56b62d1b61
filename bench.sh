#!/usr/bin/env bash
# Measures acmeter against anchors run side by side on the same machine in
# the same run, and prints one table. See bench/README.md.
#
#   ./bench.sh [--long] [--cpu-seconds N] [--e2e-seconds N] [--keep]
#
#   --long           adds the 30-minute memory run and more unplug cycles
#   --cpu-seconds N  length of the polling run (default 60; shorter for a
#                    quick check)
#   --e2e-seconds N  length of the wire-to-display run (default 30)
#   --keep           keeps the work directory (logs, stamps) and prints it
#
# BENCH_ACMETER and BENCH_HARNESS name other builds of acmeter and of
# bench/acmeter_harness, to measure a patched copy against the same anchors.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
BUILD=$ROOT/build-bench
ACMETER=${BENCH_ACMETER:-$BUILD/acmeter}
HARNESS=${BENCH_HARNESS:-$BUILD/bench/acmeter_harness}

# The measuring half runs this script again under a session bus; it gets
# its settings from the environment.
if [ "${1:-}" != __measure ]; then
  CPU_SECONDS=60
  E2E_SECONDS=30
  LONG=0
  KEEP=0
  while [ $# -gt 0 ]; do
    case $1 in
      --long) LONG=1 ;;
      --cpu-seconds) CPU_SECONDS=${2:?}; shift ;;
      --e2e-seconds) E2E_SECONDS=${2:?}; shift ;;
      --keep) KEEP=1 ;;
      -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
      *) echo "bench.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
  done
fi

# Window geometry of acmeter, from app/layout.cpp: the content is scrolled
# up by 3 px, Panel2 starts at y 41, Panel3 at x 592 in it.
SCROLL=3
COMBO1_X=$((592 + 128 + 105 / 2)); COMBO1_Y=$((41 + 40 + 21 / 2 - SCROLL))
BUTTON1_X=$((592 + 32 + 105 / 2)); BUTTON1_Y=$((41 + 152 + 33 / 2 - SCROLL))
BUTTON3_X=$((16 + 105 / 2));       BUTTON3_Y=$((41 + 144 + 33 / 2 - SCROLL))
SCREEN_W=2304; SCREEN_H=800
BARE_AT=1300,15          # right of acmeter's window, so neither covers the other
POINTER_PARK="$((SCREEN_W - 4)) $((SCREEN_H - 4))"

# ---------------------------------------------------------------- helpers

PIDS=()
FIFO_FDS=()

now_us() { "$BUILD/bench/mono_now"; }

# cpu_ticks PID: utime + stime of the whole process, in clock ticks.
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ printf "%.0f\n", $12 + $13 }'; }

# cpu_ns PID: time on a CPU of every thread, in ns (finer than the ticks).
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'; }

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# machine_busy: "busy_jiffies total_jiffies" over all CPUs.
machine_busy() { awk '/^cpu / { t = 0; for (i = 2; i <= NF; i++) t += $i; printf "%.0f %.0f\n", t - $5 - $6, t }' /proc/stat; }

# pct SORTED_FILE Q: nearest-rank percentile of a sorted column.
pct() { awk -v q="$2" '{ a[NR] = $1 } END { if (NR == 0) { print "nan"; exit } i = int(q * NR + 0.999999); if (i < 1) i = 1; if (i > NR) i = NR; print a[i] }' "$1"; }

median() { sort -n | awk '{ a[NR] = $1 } END { if (NR == 0) print "nan"; else print a[int((NR + 1) / 2)] }'; }

# calc EXPR: floating point arithmetic.
calc() { awk "BEGIN { printf \"%s\", $1 }"; }
fmt() { awk -v v="$2" "BEGIN { printf \"$1\", v }"; }

# wait_for CMD... : retries CMD for up to $WAIT_S seconds.
wait_for() {
  local deadline=$(( $(date +%s) + ${WAIT_S:-10} ))
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.02
  done
}

# start_sim NAME [OPTIONS...]: a simulator on a pty with a link at
# $WORK/NAME, its request log at $WORK/NAME.log and its control lines fed
# from a pipe kept open on fd SIM_FD_<NAME>.
start_sim() {
  local name=$1; shift
  mkfifo "$WORK/$name.in"
  "$BUILD/sim/acmeter-sim" --link "$WORK/$name" --log "$WORK/$name.log" "$@" \
    <"$WORK/$name.in" >"$WORK/$name.out" 2>&1 &
  PIDS+=($!)
  local fd
  exec {fd}>"$WORK/$name.in"
  FIFO_FDS+=("$fd")
  eval "SIM_FD_$name=$fd"
  : >>"$WORK/$name.log"
  WAIT_S=10 wait_for grep -q '^PORT ' "$WORK/$name.out" || { echo "bench.sh: $name did not start" >&2; exit 1; }
}

# sim_cmd NAME LINE: sends a control line and waits for its answer.
sim_cmd() {
  local name=$1 line=$2 fd answers
  answers=$(grep -cE '^(OK|ERR)' "$WORK/$name.out" || true)
  eval "fd=\$SIM_FD_$name"
  echo "$line" >&"$fd"
  WAIT_S=5 wait_for sh -c "[ \$(grep -cE '^(OK|ERR)' '$WORK/$name.out') -gt $answers ]" ||
    { echo "bench.sh: $name did not answer '$line'" >&2; return 1; }
}

log_lines() { wc -l <"$WORK/$1.log"; }

# intervals LOG FIRST LAST: request intervals (ms) between two line numbers.
intervals() {
  awk -v a="$2" -v b="$3" 'NR >= a && NR <= b { if (p) printf "%.3f\n", ($1 - p) / 1000; p = $1 }' "$1" | sort -n
}

stop_pid() {
  local p=$1
  kill "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
}

ROWS=()
row() { ROWS+=("$(printf '%-34s %-22s %-28s %-9s %-15s %s' "$@")"); }
note() { ROWS+=("$(printf '   %s' "$*")"); }
met() { if [ "$(calc "($1) ? 1 : 0")" = 1 ]; then echo yes; else echo NO; fi; }

# ------------------------------------------------- the measurements proper

measure() {
  cleanup_inner() {
    local fd p
    for fd in "${FIFO_FDS[@]}"; do exec {fd}>&- 2>/dev/null || true; done
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  }
  trap cleanup_inner EXIT
  trap 'exit 130' INT TERM

  local tck; tck=$(getconf CLK_TCK)
  read -r load1 _ </proc/loadavg
  # Xvfb starts with the pointer in the middle of the screen, on acmeter's
  # window; keep it off every window for the whole run (see row 1).
  xdotool mousemove $POINTER_PARK
  echo "== start-up, 10 runs each" >&2

  # 4. Start-up: fork to first drawing in the window, alternating programs
  # so that both see the same load; one unrecorded run each warms the caches.
  local i out
  : >"$WORK/start.acm"; : >"$WORK/start.bare"
  for i in $(seq 0 10); do
    out=$("$BUILD/bench/startup_probe" 20000 "$ACMETER" 2>>"$WORK/startup.err") || { echo "bench.sh: acmeter start-up: $(tail -1 "$WORK/startup.err")" >&2; exit 1; }
    [ "$i" -gt 0 ] && echo "$out" >>"$WORK/start.acm"
    out=$("$BUILD/bench/startup_probe" 20000 "$BUILD/bench/bare_window" --at "$BARE_AT" 2>>"$WORK/startup.err") || { echo "bench.sh: bare_window start-up failed" >&2; exit 1; }
    [ "$i" -gt 0 ] && echo "$out" >>"$WORK/start.bare"
  done
  local s_acm s_bare m_acm m_bare
  s_acm=$(awk '{ print $4 / 1000 }' "$WORK/start.acm" | median)
  s_bare=$(awk '{ print $4 / 1000 }' "$WORK/start.bare" | median)
  m_acm=$(awk '{ print $2 / 1000 }' "$WORK/start.acm" | median)
  m_bare=$(awk '{ print $2 / 1000 }' "$WORK/start.bare" | median)

  # 1, 2, 5. The polling run: acmeter, the bare window and mbpoll at once.
  echo "== polling run, ${CPU_SECONDS} s" >&2
  start_sim meterA
  start_sim meterB
  local driver=xdotool acm="" attempt wid gx gy n0
  for attempt in 1 2; do
    "$ACMETER" >"$WORK/acmeter.log" 2>&1 &
    acm=$!; PIDS+=("$acm")
    wid=$(timeout 20 xdotool search --sync --onlyvisible --name '^Form1$' | head -1) || wid=""
    if [ -n "$wid" ]; then
      eval "$(xdotool getwindowgeometry --shell "$wid")"
      gx=$X; gy=$Y
      n0=$(log_lines meterA)
      # What an operator does: type the port, open it, press START. A failed
      # step shows as no polling below and ends in a second attempt.
      {
        xdotool mousemove --sync $((gx + COMBO1_X)) $((gy + COMBO1_Y)) click 1 && sleep 0.2 &&
          xdotool key --clearmodifiers ctrl+a && xdotool type --delay 3 "$WORK/meterA" && sleep 0.2 &&
          xdotool mousemove --sync $((gx + BUTTON1_X)) $((gy + BUTTON1_Y)) click 1 && sleep 0.3 &&
          xdotool mousemove --sync $((gx + BUTTON3_X)) $((gy + BUTTON3_Y)) click 1
      } || true
      xdotool mousemove $POINTER_PARK || true
      if WAIT_S=3 wait_for sh -c "[ \$(wc -l <'$WORK/meterA.log') -gt $((n0 + 2)) ]"; then
        break
      fi
    fi
    stop_pid "$acm"; acm=""
  done
  if [ -z "$acm" ]; then
    # Clicking did not start polling: the same window code, driven in-process.
    driver="harness (xdotool failed)"
    "$HARNESS" "$WORK/meterA" $((CPU_SECONDS + 100 + (LONG ? 1900 : 0))) \
      >"$WORK/acmeter.log" 2>&1 &
    acm=$!; PIDS+=("$acm")
    WAIT_S=10 wait_for sh -c "[ \$(wc -l <'$WORK/meterA.log') -gt 2 ]" || { echo "bench.sh: acmeter does not poll" >&2; exit 1; }
  fi
  # A pointer resting on a window makes Qt ask the X server where it is on
  # every lamp change; it stays parked away from both windows so that they
  # are compared like with like.

  "$BUILD/bench/bare_window" --at "$BARE_AT" >"$WORK/bare.log" 2>&1 &
  local bare=$!; PIDS+=("$bare")
  mbpoll -m rtu -b 9600 -P none -a 1 -r 1 -c 26 -l 200 "$WORK/meterB" >/dev/null 2>"$WORK/mbpoll.err" &
  local mb=$!; PIDS+=("$mb")
  timeout 20 xdotool search --sync --onlyvisible --name '^bare$' >/dev/null || { echo "bench.sh: bare_window showed no window" >&2; exit 1; }
  sleep 5   # past start-up work and the first glyph caching

  local t0 t1 a0 a1 b0 b1 p0 p1 la0 la1 lb0 lb1 busy0 busy1
  t0=$(now_us); busy0=$(machine_busy)
  a0=$(cpu_ticks "$acm"); b0=$(cpu_ticks "$bare"); p0=$(cpu_ticks "$mb")
  la0=$(log_lines meterA); lb0=$(log_lines meterB)
  # Run time in ns per 10 s window as well: each window's ratio shows how
  # much the load of the moment moves the figures.
  local w wins=$(( CPU_SECONDS >= 20 ? CPU_SECONDS / 10 : 1 )) na nb
  na=$(cpu_ns "$acm"); nb=$(cpu_ns "$bare"); : >"$WORK/windows"
  for w in $(seq "$wins"); do
    sleep "$(calc "$CPU_SECONDS / $wins")"
    echo "$na $nb $(cpu_ns "$acm") $(cpu_ns "$bare")" >>"$WORK/windows"
    na=$(cpu_ns "$acm"); nb=$(cpu_ns "$bare")
  done
  t1=$(now_us); busy1=$(machine_busy)
  a1=$(cpu_ticks "$acm"); b1=$(cpu_ticks "$bare"); p1=$(cpu_ticks "$mb")
  la1=$(log_lines meterA); lb1=$(log_lines meterB)
  local rss_acm rss_bare
  rss_acm=$(rss_kb "$acm"); rss_bare=$(rss_kb "$bare")

  local secs c_acm c_bare c_mb busy
  secs=$(calc "($t1 - $t0) / 1e6")
  c_acm=$(calc "($a1 - $a0) / $tck / $secs * 100")
  c_bare=$(calc "($b1 - $b0) / $tck / $secs * 100")
  c_mb=$(calc "($p1 - $p0) / $tck / $secs * 100")
  busy=$(echo "$busy0 $busy1" | awk '{ printf "%.0f", ($3 - $1) / ($4 - $2) * 100 }')

  intervals "$WORK/meterA.log" "$la0" "$la1" >"$WORK/int.acm"
  intervals "$WORK/meterB.log" "$lb0" "$lb1" >"$WORK/int.mb"

  local long_rows=()
  if [ "$LONG" = 1 ]; then
    echo "== 30 minutes more of polling (--long)" >&2
    local l0 l1 ta0 tb0 ta1 tb1 la2
    l0=$(now_us); ta0=$(cpu_ticks "$acm"); tb0=$(cpu_ticks "$bare"); la2=$(log_lines meterA)
    for i in 1 2 3 4 5 6; do sleep 300; echo "   $((i * 5)) min, acmeter RSS $(rss_kb "$acm") kB" >&2; done
    l1=$(now_us); ta1=$(cpu_ticks "$acm"); tb1=$(cpu_ticks "$bare")
    local grow_acm grow_bare lsecs
    grow_acm=$(( $(rss_kb "$acm") - rss_acm ))
    grow_bare=$(( $(rss_kb "$bare") - rss_bare ))
    lsecs=$(calc "($l1 - $l0) / 1e6")
    intervals "$WORK/meterA.log" "$la2" "$(log_lines meterA)" >"$WORK/int.long"
    long_rows+=("$(printf '%s|%s|%s' "$grow_acm" "$grow_bare" \
      "$(calc "($ta1 - $ta0) / $tck / $lsecs * 100") $(calc "($tb1 - $tb0) / $tck / $lsecs * 100")")")
  fi

  # 6. The device vanishes under the open port, then comes back.
  echo "== unplug and replug" >&2
  stop_pid "$bare"; stop_pid "$mb"
  # Beside it, a window that only runs a 400 ms and a 1 s timer.
  "$BUILD/bench/bare_window" --idle --at "$BARE_AT" >"$WORK/idle.log" 2>&1 &
  local idle=$!; PIDS+=("$idle")
  timeout 20 xdotool search --sync --onlyvisible --name '^bare$' >/dev/null || { echo "bench.sh: bare_window --idle showed no window" >&2; exit 1; }
  sleep 2
  local u0 u1 un0 un1 in0 in1 pts_before pts_after
  pts_before=$(ls -l /proc/"$acm"/fd 2>/dev/null | grep -c '/dev/pts/' || true)
  u0=$(now_us); un0=$(cpu_ns "$acm"); a0=$(cpu_ticks "$acm"); in0=$(cpu_ns "$idle")
  sim_cmd meterA unplug
  sleep 10
  u1=$(now_us); un1=$(cpu_ns "$acm"); a1=$(cpu_ticks "$acm"); in1=$(cpu_ns "$idle")
  pts_after=$(ls -l /proc/"$acm"/fd 2>/dev/null | grep -c '/dev/pts/' || true)
  stop_pid "$idle"
  local c_unplug c_unplug_ticks c_idle
  c_unplug=$(calc "($un1 - $un0) / 1e9 / (($u1 - $u0) / 1e6) * 100")
  c_unplug_ticks=$(calc "($a1 - $a0) / $tck / (($u1 - $u0) / 1e6) * 100")
  c_idle=$(calc "($in1 - $in0) / 1e9 / (($u1 - $u0) / 1e6) * 100")

  local cycles=$([ "$LONG" = 1 ] && echo 20 || echo 5) c tp before first
  : >"$WORK/resume"
  for c in $(seq 1 "$cycles"); do
    if [ "$c" -gt 1 ]; then
      sim_cmd meterA unplug
      # a varying pause samples every phase of the once-a-second retry
      sleep "$(calc "1 + ($c * 0.37 - int($c * 0.37))")"
    fi
    before=$(log_lines meterA)
    tp=$(now_us)
    sim_cmd meterA plug
    if WAIT_S=10 wait_for sh -c "[ \$(wc -l <'$WORK/meterA.log') -gt $before ]"; then
      first=$(sed -n "$((before + 1))p" "$WORK/meterA.log" | awk '{ print $1 }')
      calc "($first - $tp) / 1e6" >>"$WORK/resume"; echo >>"$WORK/resume"
    else
      echo 99 >>"$WORK/resume"   # never resumed within 10 s
    fi
  done
  sort -n "$WORK/resume" | sed '/^$/d' >"$WORK/resume.sorted"
  stop_pid "$acm"

  # 3. Wire to display: the window code in-process, stamping each answer.
  echo "== wire to display, ${E2E_SECONDS} s" >&2
  local e2e_s=$E2E_SECONDS
  [ "$LONG" = 1 ] && e2e_s=$((E2E_SECONDS * 10))
  start_sim meterC
  timeout $((e2e_s + 60)) "$HARNESS" "$WORK/meterC" "$e2e_s" \
    --stamps "$WORK/stamps" >"$WORK/harness.log" 2>&1 || { echo "bench.sh: acmeter_harness failed: $(tail -2 "$WORK/harness.log")" >&2; exit 1; }
  # Each stamp against the last request logged before it; the first few
  # answers carry the first glyph rendering and are left out.
  awk 'NR == FNR { req[++n] = $1; next }
       FNR > 5 { while (j < n && req[j + 1] <= $1) j++
                 if (j > 0) printf "%.3f %.3f %.3f\n", ($1 - req[j]) / 1000,
                                   ($2 > 0 ? ($2 - req[j]) / 1000 : -1), ($3 - req[j]) / 1000 }' \
    "$WORK/meterC.log" "$WORK/stamps" >"$WORK/e2e"
  awk '{ print $1 }' "$WORK/e2e" | sort -n >"$WORK/e2e.handled"
  awk '$2 > 0 { print $2 }' "$WORK/e2e" | sort -n >"$WORK/e2e.painted"
  awk '{ print $3 }' "$WORK/e2e" | sort -n >"$WORK/e2e.read"
  awk '{ print $1 - $3 }' "$WORK/e2e" | sort -n >"$WORK/e2e.wait"

  # 3. Answer to display in isolation: the existing microbenchmark.
  echo "== bench_display" >&2
  "$BUILD/bench/bench_display" 3000 >"$WORK/bench_display.txt" 2>"$WORK/bench_display.err" || true

  read -r load2 _ </proc/loadavg

  # ------------------------------------------------------------ the table
  local r
  row "row" "acmeter" "anchor (same run)" "ratio" "goal" "met"
  row "---" "-------" "-----------------" "-----" "----" "---"

  r=$(calc "$c_acm / $c_bare")
  row "1  CPU while polling, ${CPU_SECONDS%.*} s" "$(fmt '%.3f' "$c_acm") % of a core" "$(fmt '%.3f' "$c_bare") % bare window" "$(fmt '%.2fx' "$r")" "<= 1.10x" "$(met "$r <= 1.10")"
  awk '{ printf "%.4f\n", ($3 - $1) / ($4 - $2) }' "$WORK/windows" | sort -n >"$WORK/windows.ratio"
  note "per-thread run time, per $(fmt '%.0f' "$(calc "$CPU_SECONDS / $wins")") s window: ratio min/median/max" \
       "$(fmt '%.2f' "$(pct "$WORK/windows.ratio" 0)")/$(fmt '%.2f' "$(median <"$WORK/windows.ratio")")/$(fmt '%.2f' "$(pct "$WORK/windows.ratio" 1)")"
  row "   protocol alone" "" "$(fmt '%.3f' "$c_mb") % mbpoll -l 200" "" "(floor)" ""
  r=$(calc "$c_acm / ($c_bare + $c_mb)")
  row "   vs bare window + mbpoll" "" "$(fmt '%.3f' "$(calc "$c_bare + $c_mb")") %" "$(fmt '%.2fx' "$r")" "(info)" ""

  local a50 a99 amax m50 m99 mmax
  a50=$(pct "$WORK/int.acm" 0.5); a99=$(pct "$WORK/int.acm" 0.99); amax=$(pct "$WORK/int.acm" 1)
  m50=$(pct "$WORK/int.mb" 0.5); m99=$(pct "$WORK/int.mb" 0.99); mmax=$(pct "$WORK/int.mb" 1)
  row "2  poll period p50/p99/max, ms" "$(fmt '%.1f' "$a50")/$(fmt '%.1f' "$a99")/$(fmt '%.1f' "$amax")" \
      "$(fmt '%.1f' "$m50")/$(fmt '%.1f' "$m99")/$(fmt '%.1f' "$mmax") mbpoll" "" "p99 200+-2" "$(met "$a99 >= 198 && $a99 <= 202")"
  note "($(wc -l <"$WORK/int.acm") intervals acmeter, $(wc -l <"$WORK/int.mb") mbpoll; p1 acmeter $(fmt '%.1f' "$(pct "$WORK/int.acm" 0.01)") ms)"

  local bd_h bd_p
  bd_h=$(awk '/^decode/ { print $6 " / " $9 " us" }' "$WORK/bench_display.txt")
  bd_p=$(awk '/repaint/ { print $5 " / " $8 " us" }' "$WORK/bench_display.txt")
  row "3  answer->display, median/p99" "${bd_h:-failed}" "" "" "(info)" ""
  note "the same + repaint: ${bd_p:-failed} ($(head -1 "$WORK/bench_display.txt" 2>/dev/null))"
  local e50 e99 emax p50 p99
  e50=$(pct "$WORK/e2e.handled" 0.5); e99=$(pct "$WORK/e2e.handled" 0.99); emax=$(pct "$WORK/e2e.handled" 1)
  row "   wire->controls set p50/p99" "$(fmt '%.2f' "$e50")/$(fmt '%.2f' "$e99") ms" "100 ms end-of-chunk gap" "$(fmt '+%.2f ms' "$(calc "$e50 - 100")")" "p50 <= 101 ms" "$(met "$e50 <= 101")"
  p50=$(pct "$WORK/e2e.painted" 0.5); p99=$(pct "$WORK/e2e.painted" 0.99)
  note "wire->value repainted p50/p99 $(fmt '%.2f' "$p50")/$(fmt '%.2f' "$p99") ms; max controls set $(fmt '%.1f' "$emax") ms; $(wc -l <"$WORK/e2e.handled") answers"
  note "split, p50: wire->bytes read $(fmt '%.2f' "$(pct "$WORK/e2e.read" 0.5)") ms, bytes read->controls set $(fmt '%.2f' "$(pct "$WORK/e2e.wait" 0.5)") ms"

  r=$(calc "$s_acm / $s_bare")
  row "4  start-up to first paint, med" "$(fmt '%.1f' "$s_acm") ms" "$(fmt '%.1f' "$s_bare") ms bare window" "$(fmt '%.2fx' "$r")" "<= 1.20x" "$(met "$r <= 1.20")"
  note "to window mapped: $(fmt '%.1f' "$m_acm") ms vs $(fmt '%.1f' "$m_bare") ms (median of 10 each)"

  r=$(calc "$rss_acm / $rss_bare")
  row "5  RSS after ${CPU_SECONDS%.*} s polling" "$(fmt '%.1f' "$(calc "$rss_acm / 1024")") MB" "$(fmt '%.1f' "$(calc "$rss_bare / 1024")") MB bare window" "$(fmt '%.2fx' "$r")" "<= 1.20x" "$(met "$r <= 1.20")"
  if [ "$LONG" = 1 ]; then
    local g ga gb cl
    IFS='|' read -r ga gb cl <<<"${long_rows[0]}"
    row "5L RSS growth over 30 min" "$ga kB" "$gb kB bare window" "" "< 1024 kB" "$(met "$ga < 1024")"
    note "CPU over the 30 min: acmeter $(echo "$cl" | awk '{ printf "%.3f", $1 }') %, bare $(echo "$cl" | awk '{ printf "%.3f", $2 }') %;" \
         "poll period p50/p99/max $(fmt '%.1f' "$(pct "$WORK/int.long" 0.5)")/$(fmt '%.1f' "$(pct "$WORK/int.long" 0.99)")/$(fmt '%.1f' "$(pct "$WORK/int.long" 1)") ms"
  else
    row "5L RSS growth over 30 min" "(--long)" "" "" "< 1024 kB" ""
  fi

  row "6  CPU 10 s after unplug" "$(fmt '%.3f' "$c_unplug") % of a core" "$(fmt '%.3f' "$c_idle") % idle window" "$(fmt '%.2fx' "$(calc "$c_unplug / $c_idle")")" "<= 0.10 %" "$(met "$c_unplug <= 0.1")"
  note "per-thread run time (ns); /proc/PID/stat says $(fmt '%.2f' "$c_unplug_ticks") % in 10 ms ticks; pty fds held before/after: $pts_before/$pts_after"
  local rmed rmax
  rmed=$(median <"$WORK/resume.sorted"); rmax=$(pct "$WORK/resume.sorted" 1)
  row "   plug->polling again, med/max" "$(fmt '%.2f' "$rmed")/$(fmt '%.2f' "$rmax") s" "retry every 1 s" "" "<= 1.5 s" "$(met "$rmax <= 1.5")"
  note "$cycles cycles: $(awk '{ printf "%.2f ", $1 }' "$WORK/resume.sorted")s"

  {
    echo
    echo "acmeter benchmark, $(date '+%Y-%m-%d %H:%M'), $(nproc) cores, load average $load1 at start, $load2 at end;"
    echo "machine busy $busy % (all processes) during the polling run; acmeter driven by $driver; Xvfb :${DISPLAY#:}"
    [ "$ACMETER" = "$BUILD/acmeter" ] || echo "acmeter: $ACMETER"
    [ "$HARNESS" = "$BUILD/bench/acmeter_harness" ] || echo "harness: $HARNESS"
    echo
    printf '%s\n' "${ROWS[@]}"
    echo
  } | tee "$WORK/table"
}

if [ "${1:-}" = __measure ]; then
  measure
  exit 0
fi

# --------------------------------------------- packages, build, X server

. scripts/common.sh
need_packages "${BUILD_PACKAGES[@]}" libgtest-dev xvfb xdotool mbpoll dbus-daemon libxcb1-dev libxcb-damage0-dev

START=$(date +%s)
if [ ! -f "$BUILD/CMakeCache.txt" ] || ! grep -q 'XCB_DAMAGE_FOUND:INTERNAL=1' "$BUILD/CMakeCache.txt"; then
  mkdir -p "$BUILD"
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >"$BUILD/bench-configure.log" 2>&1 ||
    { cat "$BUILD/bench-configure.log"; exit 1; }
fi
echo "== building in $BUILD" >&2
cmake --build "$BUILD" -j2 --target acmeter acmeter-sim bench_display bare_window acmeter_harness \
  startup_probe mono_now -- --no-print-directory >"$BUILD/bench-build.log" 2>&1 ||
  { tail -30 "$BUILD/bench-build.log"; exit 1; }

WORK=$(mktemp -d /tmp/acmeter-bench.XXXXXX)
XVFB=""
cleanup() {
  if [ -n "$XVFB" ]; then kill "$XVFB" 2>/dev/null || true; wait "$XVFB" 2>/dev/null || true; fi
  if [ "$KEEP" = 1 ]; then echo "work directory kept: $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A display number nobody uses; Xvfb refuses a taken one, so try the next.
for n in $(seq 90 199); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
  Xvfb ":$n" -screen 0 "${SCREEN_W}x${SCREEN_H}x24" -nolisten tcp -noreset >"$WORK/xvfb.log" 2>&1 &
  XVFB=$!
  if WAIT_S=10 wait_for test -S "/tmp/.X11-unix/X$n"; then
    export DISPLAY=":$n"
    break
  fi
  kill "$XVFB" 2>/dev/null || true; wait "$XVFB" 2>/dev/null || true; XVFB=""
done
[ -n "$XVFB" ] || { echo "bench.sh: no Xvfb display could be started" >&2; exit 1; }

mkdir -m 700 "$WORK/xdg"
export XDG_RUNTIME_DIR=$WORK/xdg QT_QPA_PLATFORM=xcb
export WORK BUILD ACMETER HARNESS CPU_SECONDS E2E_SECONDS LONG
# One session bus for every GUI program of the run.
dbus-run-session -- "$0" __measure 2> >(grep --line-buffered -v -e 'dbus-daemon\[' -e 'Failed to set fd limit' >&2)
cp "$WORK/table" "$BUILD/bench-last.txt" 2>/dev/null || true
echo "bench.sh took $(( $(date +%s) - START )) s" >&2
