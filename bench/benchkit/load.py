"""The load row: polling while every core is kept busy by a busy loop at
normal priority. A benchmark row, not a test.

The simulators answer every request well (no fault is switched on), so
whatever puts the link lamp out is a false link loss. acmeter runs as its
window code in acmeter_harness, which counts what the window saw (a chunk
that put the lamp out, the watchdog firing, an answer split in two) and
writes a setting through the window's own handlers every few seconds,
checking the answers that follow for the value written. The peer runs
beside it and counts how its replies ended.
"""
import os
import subprocess
import time

from . import procs
from .rows import POINTER_PARK, at, progress
from .stats import intervals_ms, pct
from .table import Table, met

WRITE_EVERY_S = 5


def read_counts(path):
    counts = {}
    try:
        with open(path) as f:
            for line in f:
                key, _, n = line.rstrip("\n").rpartition(" ")
                counts[key] = int(n)
    except (OSError, ValueError):
        return None
    return counts


def run_load(o, build, session, work, line):
    build.require("harness", "sim")
    seconds = int(o.minutes * 60)
    session.xdotool("mousemove", *POINTER_PARK)
    busy = [procs.busy_loop(seconds + 300) for _ in range(os.cpu_count() or 2)]
    progress(f"polling under load, {o.minutes:g} min, {len(busy)} busy loops")
    pace = ["--pace"] if line.paced else []
    acm_sim = procs.Simulator(build.sim, work, "meterL", pace)
    acm_counts = os.path.join(work, "counts.acmeter")
    harness = procs.start([build.harness, acm_sim.link, str(seconds), "--counts", acm_counts,
                           "--writes", str(WRITE_EVERY_S), "--at", at(0)],
                          log=os.path.join(work, "harness.log"))
    peer = peer_sim = None
    peer_counts = os.path.join(work, "counts.peer")
    if build.peer and not o.no_peer:
        peer_sim = procs.Simulator(build.sim, work, "meterM", pace)
        peer = procs.start([build.peer, peer_sim.link, "--seconds", str(seconds), "--counts",
                            peer_counts, "--at", at(1)], log=os.path.join(work, "peer.log"))
    busy0 = procs.machine_busy()
    try:
        rc = harness.wait(seconds + 120)
        if peer:
            peer.wait(120)
    except subprocess.TimeoutExpired:
        rc = None
    busy_pct = procs.busy_percent(busy0, procs.machine_busy())
    for p in busy:
        procs.stop(p)
    if rc != 0:
        raise RuntimeError(f"acmeter_harness failed under load (exit {rc})")

    a = read_counts(acm_counts) or {}
    p = read_counts(peer_counts) if peer else None
    return report(o, line, session, busy_pct, len(busy), acm_sim, a, peer_sim, p)


def _periods(sim):
    # The first answers come while the window is still starting.
    iv = sorted(intervals_ms([t for t, _ in sim.requests()[5:]]))
    return "%.1f/%.1f/%.1f" % (pct(iv, 0.5), pct(iv, 0.99), pct(iv, 1)) if iv else "-", iv


def report(o, line, session, busy_pct, loops, acm_sim, a, peer_sim, p):
    g = lambda key: a.get(key, 0)
    false_losses = g("lamp out on a bad chunk") + g("watchdog fired")
    requests = acm_sim.count()
    t = Table((("row", 34), ("acmeter", 26), ("peer (Qt Modbus)", 30), ("goal", 10),
               ("met", 0)))
    peer_errors = sum(n for k, n in (p or {}).items() if k.startswith("reply error"))
    t.row("L  false link losses", str(false_losses), str(peer_errors) if p else "-", "0",
          met(false_losses == 0))
    t.note(f"acmeter: lamp out on a bad chunk {g('lamp out on a bad chunk')}, watchdog fired "
           f"{g('watchdog fired')}" +
           (f"; peer: failed replies {peer_errors}"
            f" ({', '.join(f'{k} {n}' for k, n in p.items() if k.startswith('reply error'))})"
            if peer_errors else ""))
    t.row("   answers split into two chunks", str(g("answers split")),
          f"{p.get('intermediate errors', 0)} retried after a bad frame" if p else "-", "0",
          met(g("answers split") == 0))
    bad = {k: n for k, n in a.items() if k.startswith("bad chunk of")}
    if bad:
        t.note(", ".join(f"{k} x{n}" for k, n in sorted(bad.items())))
    t.row("   answers run together", str(g("chunks longer than an answer")), "-", "(info)")
    t.note("a chunk longer than an answer: the next answer began within the 100 ms gap; the "
           "window shows the first and the second is lost")
    acm_period = _periods(acm_sim)[0]
    peer_period = _periods(peer_sim)[0] if peer_sim else "-"
    t.row("   poll period p50/p99/max, ms", acm_period, peer_period, "(info)")
    t.row("   writes confirmed/completed", f"{g('writes confirmed')}/{g('writes completed')}",
          "(the peer does not write)" if p else "-", "all",
          met(g("writes completed") > 0 and
              g("writes confirmed") == g("writes completed") - g("writes awaiting read-back")))
    t.note(f"{g('writes due')} due every {WRITE_EVERY_S} s, {g('writes started')} started, "
           f"{g('writes skipped')} skipped (link not good or a write still open), "
           f"{g('writes abandoned')} abandoned by the watchdog, {g('writes refused')} refused, "
           f"{g('writes read back different')} read back with another value")
    t.row("   requests logged / chunks seen", f"{requests} / {g('chunks')}",
          f"{peer_sim.count()} / {p.get('answers', 0)}" if p else "-", "(info)")
    t.note(f"acmeter: {g('good answers')} good answers, {g('echoes')} echoes, "
           f"{g('answers passed over during a write')} answers passed over while a write was "
           f"open, {g('other chunks during a write')} other chunks then, "
           f"{g('lamp out on a bad chunk')} bad chunks")

    head = [f"acmeter under load, {time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores "
            f"kept busy by {loops} busy loops at normal priority, {o.minutes:g} min; load "
            f"average {o.load_start:.2f} at start, {os.getloadavg()[0]:.2f} at end; machine "
            f"busy {busy_pct:.0f} %; Xvfb {session.display}",
            line.describe(),
            "acmeter: its window code in acmeter_harness, writing a setting every "
            f"{WRITE_EVERY_S} s through its own handlers; peer: bench/qt_modbus_peer", ""]
    return "\n" + "\n".join(head) + "\n" + t.text() + "\n"
