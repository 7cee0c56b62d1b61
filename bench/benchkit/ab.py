"""Paired runs of two builds: rows 1 to 4 (and 6) for build A and build B
side by side, each against its own simulator, N pairs, with the ratio B/A
of every pair and the spread of the ratios.

Rows 1 to 3 come from one polling run per pair in which each build's own
acmeter_harness drives its window (the same window code, no clicks, so a
layout that differs between the builds cannot break the driving); row 6
goes on from there: both simulators unplug at once and each harness's CPU
is taken over the next 10 s. Row 4 starts each build's acmeter under the
start-up probe. The builds swap places and order from pair to pair, so
neither always starts first.
"""
import math
import os
import subprocess
import time

from . import procs
from .builds import Build
from .rows import (POINTER_PARK, at, delay_figures, probe_startups, progress, stamp_delays,
                   window_intervals)
from .stats import pct, ratio, spread
from .table import Table, fmt

ROWS = {1: ("1  CPU while polling, % of a core", "%.3f"),
        2: ("2  poll period p99, ms", "%.1f"),
        3: ("3  wire->controls set p50, ms", "%.2f"),
        4: ("4  start-up to first paint, med ms", "%.1f"),
        6: ("6  CPU 10 s after unplug, % of core", "%.4f")}
POLLING_ROWS = {1, 2, 3, 6}
GONE_S = 10


def run_ab(o, tools, session, work, line):
    builds = {"A": Build(o.ab[0]), "B": Build(o.ab[1])}
    for b in builds.values():
        if set(o.rows) & POLLING_ROWS:
            b.require("harness")
        if 4 in o.rows:
            b.require("acmeter")
    tools.require("sim", *(["probe"] if 4 in o.rows else []))
    session.xdotool("mousemove", *POINTER_PARK)
    pairs = []
    for i in range(o.pairs):
        order = ("A", "B") if i % 2 == 0 else ("B", "A")
        progress(f"pair {i + 1} of {o.pairs}, {order[0]} first")
        fig = {}
        if set(o.rows) & POLLING_ROWS:
            fig.update(polling_pair(o, builds, order, tools, work, line, i))
        if 4 in o.rows:
            s = probe_startups(tools.probe, {k: [builds[k].acmeter] for k in order}, 5,
                               os.path.join(work, "startup.err"))
            fig[4] = {k: s[k][0] for k in order}
        pairs.append((order[0], fig))
    return report(o, builds, pairs, session, line)


def polling_pair(o, builds, order, tools, work, line, i):
    """One polling run of both harnesses at once: CPU, poll period p99 and
    wire->controls p50 of each; with row 6, then CPU with the device gone."""
    settle = 5
    gone = GONE_S + 2 if 6 in o.rows else 0
    seconds = settle + o.cpu_seconds + 3 + gone
    sims, runs = {}, {}
    for place, k in enumerate(order):
        sims[k] = procs.Simulator(tools.sim, work, f"pair{i}{k}",
                                  ["--pace"] if line.paced else [])
        runs[k] = procs.start([builds[k].harness, sims[k].link, str(int(math.ceil(seconds))),
                               "--stamps", os.path.join(work, f"stamps.{i}{k}"), "--at",
                               at(place)], log=os.path.join(work, f"harness.{i}{k}.log"))
    for k in order:
        if not procs.wait_for(lambda: sims[k].count() > 2, 10):
            raise RuntimeError(f"build {k}'s harness does not poll")
    time.sleep(settle)
    first = {k: sims[k].count() for k in order}
    cpu = procs.CpuWatch(runs)
    time.sleep(o.cpu_seconds)
    c = cpu.read()
    last = {k: sims[k].count() for k in order}
    fig = {1: {k: c[k][1] for k in order},
           2: {k: pct(window_intervals(sims[k], first[k], last[k]), 0.99) for k in order}}
    if gone:
        for k in order:
            sims[k].command("unplug")
        cpu = procs.CpuWatch(runs)
        time.sleep(GONE_S)
        c = cpu.read()
        fig[6] = {k: c[k][1] for k in order}
    fig[3] = {}
    for k in order:
        try:
            rc = runs[k].wait(60)
        except subprocess.TimeoutExpired:
            rc = None
        d = delay_figures(stamp_delays(sims[k], os.path.join(work, f"stamps.{i}{k}"),
                                       line.last_byte_us())) if rc == 0 else None
        fig[3][k] = d["p50"] if d else math.nan
    for s in sims.values():
        procs.stop(s.proc)
    return fig


def report(o, builds, pairs, session, line):
    how = []
    if set(o.rows) & {1, 2, 3}:
        how.append(f"rows 1-3 from {o.cpu_seconds:g} s of polling a pair (per-thread run time, "
                   f"each build's acmeter_harness)")
    if 4 in o.rows:
        how.append("row 4 from 5 start-ups each a pair")
    if 6 in o.rows:
        how.append(f"row 6 from the {GONE_S} s after both simulators unplug")
    lines = [f"acmeter paired runs, {time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores, "
             f"load average {o.load_start:.2f} at start, {os.getloadavg()[0]:.2f} at end; "
             f"Xvfb {session.display}",
             line.describe(),
             f"A: {builds['A'].root}", f"B: {builds['B'].root}",
             f"{o.pairs} pairs; " + "; ".join(how), ""]
    t = Table((("pair", 6), ("first", 6), ("row", 36), ("A", 10), ("B", 10), ("B/A", 0)))
    for n, (first, fig) in enumerate(pairs, 1):
        for row in o.rows:
            label, form = ROWS[row]
            a, b = fig[row]["A"], fig[row]["B"]
            t.row(str(n), first, label, fmt(form, a), fmt(form, b), fmt("%.3f", ratio(b, a)))
    lines.append(t.text())
    lines.append("")
    s = Table((("row", 36), ("A median", 10), ("B median", 10), ("B/A min/median/max", 0)))
    for row in o.rows:
        label, form = ROWS[row]
        a = [f[row]["A"] for _, f in pairs]
        b = [f[row]["B"] for _, f in pairs]
        r = [ratio(y, x) for x, y in zip(a, b) if not (math.isnan(x) or math.isnan(y))]
        s.row(label, fmt(form, spread(a)[1]), fmt(form, spread(b)[1]),
              "/".join(fmt("%.3f", v) for v in spread(r)))
    lines.append(s.text())
    return "\n" + "\n".join(lines) + "\n"
