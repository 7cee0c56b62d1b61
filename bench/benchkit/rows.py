"""The measurements of the default table.

Each function runs one part of the benchmark and returns plain figures;
report.py turns them into the table. acmeter, the peer and the anchors of a
row always run at the same time, each against its own simulator, so that
they share the load of the moment.
"""
import math
import os
import re
import subprocess
import sys
import time

from . import procs
from .stats import intervals_ms, median, pct


def window_layout(harness):
    """Where acmeter's controls sit in its window, by name: their centres
    as the program itself lays them out (acmeter_harness --print-layout), so
    that a change of app/layout.cpp moves the clicks with it."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    out = subprocess.run([harness, "--print-layout"], env=env, capture_output=True, text=True,
                         check=True, timeout=60).stdout
    places = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            places[parts[0]] = (int(parts[1]), int(parts[2]))
    return places


# Side by side without covering each other: acmeter opens at 287,15 and is
# 870 px wide; the other windows of a run take the next places.
PLACES = ((287, 15), (1180, 15), (2073, 15), (2966, 15))
SCREEN = (3860, 800)
POINTER_PARK = (SCREEN[0] - 4, SCREEN[1] - 4)


def at(place):
    return "%d,%d" % PLACES[place]


def progress(text):
    print("== " + text, file=sys.stderr, flush=True)


class Bench:
    """One run of the default table: the build, the X session, the work
    directory, the line and the options."""

    def __init__(self, build, session, work, line, opts):
        self.b = build
        self.s = session
        self.work = work
        self.line = line
        self.o = opts
        self.driver = None

    def path(self, name):
        return os.path.join(self.work, name)

    def sim(self, name, paced=None):
        paced = self.line.paced if paced is None else paced
        return procs.Simulator(self.b.sim, self.work, name, ["--pace"] if paced else [])

    def park_pointer(self):
        # A pointer resting on a window makes Qt ask the X server where it
        # is on every lamp change; it stays away from every window so that
        # they are compared like with like.
        self.s.xdotool("mousemove", *POINTER_PARK)

    # ------------------------------------------------------------ row 4

    def startup(self, runs=10):
        """Fork to window mapped and first drawn, as the X server sees it:
        the programs alternate so that each sees the same load, and one
        unrecorded run each warms the caches. Median ms per program."""
        progress(f"start-up, {runs} runs each")
        programs = {"acmeter": [self.b.acmeter], "bare": [self.b.bare, "--at", at(1)]}
        if self.b.peer:
            programs["peer"] = [self.b.peer]
        return probe_startups(self.b.probe, programs, runs, self.path("startup.err"))

    # ------------------------------------------------------- rows 1, 2, 5

    def start_acmeter(self, sim):
        """acmeter itself, driven as an operator would: type the port, open
        it, press START. Twice at most; then the same window code is driven
        in-process by the harness instead."""
        self.b.require("harness")
        layout = window_layout(self.b.harness)
        combo1, button1, button3 = layout["ComboBox1"], layout["Button1"], layout["Button3"]
        for _ in range(2):
            p = procs.start([self.b.acmeter], log=self.path("acmeter.log"))
            wid = self.s.find_window("Form1")
            if wid:
                ok, out = self.s.xdotool("getwindowgeometry", "--shell", wid)
                geo = dict(l.split("=", 1) for l in out.split() if "=" in l)
                gx, gy = int(geo.get("X", 0)), int(geo.get("Y", 0))
                n0 = sim.count()
                # A failed step shows as no polling below.
                steps = [("mousemove", "--sync", gx + combo1[0], gy + combo1[1], "click", "1"),
                         ("key", "--clearmodifiers", "ctrl+a"),
                         ("type", "--delay", "3", sim.link),
                         ("mousemove", "--sync", gx + button1[0], gy + button1[1], "click", "1"),
                         ("mousemove", "--sync", gx + button3[0], gy + button3[1], "click", "1")]
                pauses = [0.2, 0, 0.2, 0.3, 0]
                for step, pause in zip(steps, pauses):
                    if not self.s.xdotool(*step)[0]:
                        break
                    time.sleep(pause)
                self.park_pointer()
                if procs.wait_for(lambda: sim.count() > n0 + 2, 3):
                    self.driver = "xdotool"
                    return p
            procs.stop(p)
        self.driver = "harness (xdotool failed)"
        seconds = self.o.cpu_seconds + 100 + (1900 if self.o.long else 0)
        p = procs.start([self.b.harness, sim.link, str(int(seconds))],
                        log=self.path("acmeter.log"))
        if not procs.wait_for(lambda: sim.count() > 2, 10):
            raise RuntimeError("acmeter does not poll")
        return p

    def polling(self):
        """acmeter, the peer, the bare window and mbpoll polling at once."""
        progress(f"polling run, {self.o.cpu_seconds:g} s")
        r = {}
        self.park_pointer()
        meter_a, meter_b = self.sim("meterA"), self.sim("meterB")
        meter_p = self.sim("meterP") if self.b.peer else None
        acm = self.start_acmeter(meter_a)
        bare = procs.start([self.b.bare, "--at", at(1)], log=self.path("bare.log"))
        mbpoll = procs.start(["mbpoll", "-m", "rtu", "-b", "9600", "-P", "none", "-a", "1",
                              "-r", "1", "-c", "26", "-l", "200", meter_b.link],
                             log=self.path("mbpoll.log"))
        if not self.s.find_window("bare"):
            raise RuntimeError("bare_window showed no window")
        peer = None
        if meter_p:
            peer = procs.start([self.b.peer, meter_p.link, "--at", at(2)],
                               log=self.path("peer.log"))
            if not procs.wait_for(lambda: meter_p.count() > 2, 10):
                raise RuntimeError("the peer does not poll")
        time.sleep(5)   # past start-up work and the first glyph caching

        watched = {"acmeter": acm, "bare": bare, "mbpoll": mbpoll}
        if peer:
            watched["peer"] = peer
        busy0 = procs.machine_busy()
        cpu = procs.CpuWatch(watched)
        first = {"A": meter_a.count(), "B": meter_b.count(),
                 "P": meter_p.count() if meter_p else 0}
        t_first = time.monotonic()
        # Run time in ns per 10 s window as well: each window's ratio shows
        # how much the load of the moment moves the figures.
        windows = int(self.o.cpu_seconds // 10) if self.o.cpu_seconds >= 20 else 1
        r["window_s"] = self.o.cpu_seconds / windows
        r["window_ratios"], r["window_peer_ratios"] = [], []
        for _ in range(windows):
            w = procs.CpuWatch(watched)
            time.sleep(self.o.cpu_seconds / windows)
            c = w.read()
            r["window_ratios"].append(c["acmeter"][1] / c["bare"][1])
            if peer:
                r["window_peer_ratios"].append(c["acmeter"][1] / c["peer"][1])
        r["busy"] = procs.busy_percent(busy0, procs.machine_busy())
        c = cpu.read()
        secs = time.monotonic() - t_first
        r["cpu"] = {k: v[0] for k, v in c.items()}
        # CPU per poll beside CPU per second, both from per-thread run time:
        # the polls are the requests each one's simulator logged meanwhile.
        polls = {"acmeter": meter_a.count() - first["A"], "mbpoll": meter_b.count() - first["B"]}
        if meter_p:
            polls["peer"] = meter_p.count() - first["P"]
        r["per_poll"] = {k: (c[k][1] / 100 * secs / n * 1000 if n else math.nan,
                             c[k][1] / 100 * 1000, n) for k, n in polls.items()}
        r["bare_ms_s"] = c["bare"][1] * 10
        r["period"] = {"acmeter": window_intervals(meter_a, first["A"], meter_a.count()),
                       "mbpoll": window_intervals(meter_b, first["B"], meter_b.count())}
        if meter_p:
            r["period"]["peer"] = window_intervals(meter_p, first["P"], meter_p.count())
        r["rss"] = {k: procs.rss_kb(p.pid) for k, p in watched.items() if k != "mbpoll"}

        if self.o.long:
            r["long"] = self.long_run(watched, meter_a, r["rss"])

        # Row 6 goes on with the same acmeter and peer.
        procs.stop(bare)
        procs.stop(mbpoll)
        r["unplug"] = self.unplug(acm, meter_a, peer, meter_p)
        procs.stop(acm)
        procs.stop(peer)
        return r

    def long_run(self, watched, meter_a, rss):
        progress("30 minutes more of polling (--long)")
        first = meter_a.count()
        cpu = procs.CpuWatch({k: watched[k] for k in ("acmeter", "bare")})
        for i in range(1, 7):
            time.sleep(300)
            progress(f"{i * 5} min, acmeter RSS {procs.rss_kb(watched['acmeter'].pid)} kB")
        c = cpu.read()
        return {"growth": {k: procs.rss_kb(watched[k].pid) - rss[k] for k in ("acmeter", "bare")},
                "cpu": {k: v[0] for k, v in c.items()},
                "period": window_intervals(meter_a, first, meter_a.count())}

    # ------------------------------------------------------------ row 6

    def unplug(self, acm, meter_a, peer, meter_p):
        """The device vanishes under the open port, then comes back."""
        progress("unplug and replug")
        # Beside it, a window that only runs a 400 ms and a 1 s timer.
        idle = procs.start([self.b.bare, "--idle", "--at", at(1)], log=self.path("idle.log"))
        if not self.s.find_window("bare"):
            raise RuntimeError("bare_window --idle showed no window")
        time.sleep(2)
        r = {"pts_before": procs.pty_fds(acm.pid)}
        watched = {"acmeter": acm, "idle": idle}
        if peer:
            watched["peer"] = peer
        cpu = procs.CpuWatch(watched)
        meter_a.command("unplug")
        if meter_p:
            meter_p.command("unplug")
        time.sleep(10)
        c = cpu.read()
        r["pts_after"] = procs.pty_fds(acm.pid)
        procs.stop(idle)
        r["cpu_ns"] = {k: v[1] for k, v in c.items()}
        r["cpu_ticks"] = {k: v[0] for k, v in c.items()}

        # The pauses vary so that every phase of the once-a-second retry is
        # sampled.
        meters = {"acmeter": meter_a}
        if meter_p:
            meters["peer"] = meter_p
        r["resume"] = {k: [] for k in meters}
        cycles = 20 if self.o.long else 5
        for c in range(1, cycles + 1):
            if c > 1:
                for m in meters.values():
                    m.command("unplug")
                time.sleep(1 + (c * 0.37 - int(c * 0.37)))
            before = {k: m.count() for k, m in meters.items()}
            t_plug = procs.now_us()
            for m in meters.values():
                m.command("plug")
            procs.wait_for(lambda: all(m.count() > before[k] for k, m in meters.items()), 10)
            for k, m in meters.items():
                reqs = m.requests()
                # 99 s: never resumed within 10 s
                r["resume"][k].append((reqs[before[k]][0] - t_plug) / 1e6
                                      if len(reqs) > before[k] else 99)
        r["cycles"] = cycles
        return r

    # ------------------------------------------------------------ row 3

    def wire_to_display(self):
        """The window's code in-process, stamping each answer: acmeter's
        through the harness, the peer's through its own stamps; on the paced
        line and, where that differs, on an unpaced one, all at once."""
        seconds = self.o.e2e_seconds * (10 if self.o.long else 1)
        progress(f"wire to display, {seconds:g} s")
        lines = [True, False] if self.line.paced else [False]
        runs = []
        place = 0
        for paced in lines:
            m = self.sim(("meterC" if paced else "meterU"), paced=paced)
            out = self.path(f"stamps.acm.{int(paced)}")
            runs.append(("acmeter", paced, m, out, procs.start(
                [self.b.harness, m.link, str(int(seconds)), "--stamps", out, "--at", at(place)],
                log=self.path(f"harness.{int(paced)}.log"))))
            place += 1
            if self.b.peer:
                m = self.sim(("meterQ" if paced else "meterV"), paced=paced)
                out = self.path(f"stamps.peer.{int(paced)}")
                runs.append(("peer", paced, m, out, procs.start(
                    [self.b.peer, m.link, "--seconds", str(int(seconds)), "--stamps", out,
                     "--at", at(place)], log=self.path(f"peer.e2e.{int(paced)}.log"))))
                place += 1
        r = {}
        for who, paced, m, out, p in runs:
            try:
                rc = p.wait(seconds + 60)
            except subprocess.TimeoutExpired:
                rc = None
            if rc != 0 and who == "acmeter":
                raise RuntimeError(f"acmeter_harness failed (exit {rc})")
            d = stamp_delays(m, out, self.line.last_byte_us(paced)) if rc == 0 else None
            r[(who, paced)] = delay_figures(d) if d else {"failed": rc}
        return r

    def display_bench(self):
        """Answer to display in isolation: the microbenchmark, for information."""
        progress("bench_display")
        try:
            out = subprocess.run([self.b.display_bench, "3000"], capture_output=True, text=True,
                                 timeout=300, preexec_fn=procs.die_with_parent).stdout
        except (OSError, subprocess.TimeoutExpired):
            return None
        figures = {}
        for key, pattern in (("handler", r"^decode"), ("repaint", r"repaint")):
            for line in out.splitlines():
                m = re.search(r"median\s+(\S+) us\s+p99\s+(\S+) us", line)
                if m and re.search(pattern, line):
                    figures[key] = f"{m.group(1)} / {m.group(2)} us"
        figures["platform"] = out.splitlines()[0] if out else ""
        return figures

    # ------------------------------------------------------------ row 8

    def trend(self):
        """The trend window's costs: bench/trend_bench, the real window
        polling its own simulator on this run's display and session bus,
        alone on the machine meanwhile. {name: value} of the figures it
        prints, or None where it failed (its output in trend.log)."""
        if not self.b.trend:
            return None
        progress("trend window (bench/trend_bench)")
        log = self.path("trend.log")
        with open(log, "ab") as err:
            try:
                r = subprocess.run([self.b.trend], stdout=subprocess.PIPE, stderr=err, text=True,
                                   timeout=900, preexec_fn=procs.die_with_parent)
            except (OSError, subprocess.TimeoutExpired):
                return None
        with open(log, "a") as f:
            f.write(r.stdout)
        if r.returncode != 0:
            return None
        return parse_figures(r.stdout)

    # ------------------------------------------------------------ row 9

    def cli_reads(self, runs=10):
        """acmeter-cli read against mbpoll reading the same 26 registers once,
        for one meter and for three, on one simulator (paced where it can
        be) that each program opens in turn, alternating. {meters: {who:
        (median wall ms, median CPU ms, runs)}}, None without acmeter-cli."""
        if not self.b.cli:
            return None
        progress(f"acmeter-cli read against mbpoll, {runs} runs each")
        options = ["--address", "1,2,3"] + (["--pace"] if self.line.paced else [])
        meter = procs.Simulator(self.b.sim, self.work, "meterR", options)
        r = {}
        for n in (1, 3):
            argv = {"acmeter-cli": [self.b.cli, "--port", meter.link, "--address",
                                    ",".join(str(a) for a in range(1, n + 1)), "read"],
                    "mbpoll": ["mbpoll", "-m", "rtu", "-b", "9600", "-P", "none",
                               "-a", "1" if n == 1 else f"1:{n}", "-r", "1", "-c", "26", "-1",
                               meter.link]}
            got = {k: [] for k in argv}
            for i in range(runs + 1):   # the first of each warms the caches
                for who, a in argv.items():
                    wall, cpu, rc = timed_run(a, self.path(f"cli.{who}.log"))
                    if rc != 0:
                        raise RuntimeError(f"{who} read failed (exit {rc}); see "
                                           f"{self.path(f'cli.{who}.log')}")
                    if i > 0:
                        got[who].append((wall, cpu))
            r[n] = {k: (median([w for w, _ in v]), median([c for _, c in v]), len(v))
                    for k, v in got.items()}
        procs.stop(meter.proc)
        return r

    # ----------------------------------------------------------- row 10

    def wakeups(self, seconds=10):
        """How often the thread that reads the port comes back from a sleep
        for each answer: acmeter's Comm1 thread (in acmeter_harness), and the
        peer's main thread, where its client reads the port; each polls its
        own simulator and strace watches that one thread for `seconds`.
        {who: (wake-ups per answer, wake-ups, answers)}, or {"failed": why}."""
        progress(f"wake-ups per answer, {seconds:g} s under strace")
        meters = {"acmeter": self.sim("meterW")}
        runs = {"acmeter": procs.start([self.b.harness, meters["acmeter"].link,
                                        str(int(seconds + 30)), "--at", at(0)],
                                       log=self.path("wakeups.harness.log"))}
        if self.b.peer:
            meters["peer"] = self.sim("meterWP")
            runs["peer"] = procs.start([self.b.peer, meters["peer"].link, "--at", at(1)],
                                       log=self.path("wakeups.peer.log"))
        try:
            for k, m in meters.items():
                if not procs.wait_for(lambda: m.count() > 2, 10):
                    return {"failed": f"{k} does not poll"}
            time.sleep(3)
            threads = {"acmeter": procs.thread_id(runs["acmeter"].pid, "Comm1")}
            if "peer" in runs:
                threads["peer"] = runs["peer"].pid
            if not threads["acmeter"]:
                return {"failed": "no Comm1 thread in acmeter_harness"}
            # First without strace, whose stops are switches of their own:
            # the kernel's count of the thread's switches, those it wakes
            # the thread for and lets sleep again inside a call included.
            first = {k: (meters[k].count(), context_switches(runs[k].pid, tid))
                     for k, tid in threads.items()}
            time.sleep(seconds)
            switches = {}
            for k, tid in threads.items():
                n, cs = meters[k].count() - first[k][0], context_switches(runs[k].pid, tid)
                if cs is None or first[k][1] is None or not n:
                    return {"failed": f"no context switches of {k}'s thread"}
                switches[k] = ((cs - first[k][1]) / n, cs - first[k][1], n)
            traces, first = {}, {}
            for k, tid in threads.items():
                traces[k] = self.path(f"wakeups.{k}.strace")
                first[k] = meters[k].count()
                runs["strace " + k] = procs.start(
                    ["strace", "-T", "-e", "trace=poll,ppoll,select,pselect6,epoll_wait,"
                     "epoll_pwait,read", "-p", str(tid), "-o", traces[k]],
                    log=self.path(f"wakeups.{k}.strace.log"))
            time.sleep(seconds)
            answers = {k: meters[k].count() - first[k] for k in threads}
            for k in threads:
                procs.stop(runs.pop("strace " + k))
            r = {}
            for k in threads:
                n = count_wakeups(traces[k])
                if n is None:
                    return {"failed": f"strace could not watch {k} "
                                      f"(see {self.path(f'wakeups.{k}.strace.log')})"}
                r[k] = (n / answers[k] if answers[k] else math.nan, n, answers[k], switches[k])
            return r
        finally:
            for p in runs.values():
                procs.stop(p)
            for m in meters.values():
                procs.stop(m.proc)


def context_switches(pid, tid):
    """Voluntary and involuntary context switches of one thread so far."""
    try:
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            return sum(int(l.split()[1]) for l in f if "ctxt_switches:" in l)
    except (OSError, ValueError, IndexError):
        return None


def count_wakeups(trace, least_s=0.0001):
    """Returns from a sleep in an strace -T log: the waiting calls (poll,
    read, ...) that took at least `least_s`. A call that finds its answer
    ready returns in 20-60 us under strace and never slept; one that slept
    takes the wake-up's own time at least. None when the log holds no call."""
    try:
        with open(trace) as f:
            lines = f.readlines()
    except OSError:
        return None
    calls = [float(m.group(1)) for m in (re.search(r"<([0-9.]+)>\s*$", l) for l in lines) if m]
    if not calls:
        return None
    return sum(1 for t in calls if t >= least_s)


def timed_run(argv, log):
    """Runs a program to its end: (wall ms, user+system CPU ms, status)."""
    with open(log, "ab") as out:
        t0 = time.monotonic()
        p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, preexec_fn=procs.die_with_parent)
        _, status, usage = os.wait4(p.pid, 0)
        wall = (time.monotonic() - t0) * 1000
    p.returncode = os.waitstatus_to_exitcode(status)
    return wall, (usage.ru_utime + usage.ru_stime) * 1000, p.returncode


def parse_figures(out):
    """{name: value} from "name value unit" lines."""
    figures = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2:
            try:
                figures[parts[0]] = float(parts[1])
            except ValueError:
                pass
    return figures


def probe_startups(probe, programs, runs, errlog):
    """Start-up of each program, alternating, one unrecorded run each first:
    {name: (median ms to first paint, median ms to window mapped)}."""
    got = {k: [] for k in programs}
    for i in range(runs + 1):
        for name, argv in programs.items():
            with open(errlog, "a") as err:
                r = subprocess.run([probe, "20000", *argv], stdout=subprocess.PIPE, stderr=err,
                                   text=True, timeout=60, preexec_fn=procs.die_with_parent)
            f = r.stdout.split()
            if r.returncode != 0 or len(f) < 4:
                raise RuntimeError(f"{name} start-up failed; see {errlog}")
            if i > 0:
                got[name].append((int(f[3]) / 1000, int(f[1]) / 1000))
    return {k: (median([p for p, _ in v]), median([m for _, m in v])) for k, v in got.items()}


def window_intervals(sim, first, last):
    """Request intervals (ms) over a window: from the last request logged
    before it (line `first`) to the last one logged in it (line `last`)."""
    times = [t for t, _ in sim.requests()[max(first - 1, 0):last]]
    return sorted(intervals_ms(times))


def stamp_delays(sim, stamp_file, last_byte_us):
    """Each answer stamp against the last request logged before it: ms from
    the answer's last byte on the wire to controls set, to value repainted
    (None where it was not seen) and to bytes read. The simulator answers as
    soon as it has logged the request, so the last byte is at the log time,
    plus `last_byte_us` on a paced line. The first five answers carry the
    first glyph rendering and are left out."""
    req = [t for t, _ in sim.requests()]
    out = []
    j = 0
    with open(stamp_file) as f:
        stamps = [tuple(int(v) for v in line.split()) for line in f if line.strip()]
    for handled, painted, read in stamps[5:]:
        while j < len(req) and req[j] <= handled:
            j += 1
        if j == 0:
            continue
        wire = req[j - 1] + last_byte_us
        out.append(((handled - wire) / 1000, (painted - wire) / 1000 if painted > 0 else None,
                    (read - wire) / 1000))
    return out


def delay_figures(delays):
    """p50/p99/max of the delays and their split."""
    if not delays:
        return None
    handled = [d[0] for d in delays]
    painted = [d[1] for d in delays if d[1] is not None]
    read = [d[2] for d in delays]
    wait = [d[0] - d[2] for d in delays]
    return {"n": len(handled), "p50": pct(handled, 0.5), "p99": pct(handled, 0.99),
            "max": pct(handled, 1), "paint50": pct(painted, 0.5), "paint99": pct(painted, 0.99),
            "read50": pct(read, 0.5), "wait50": pct(wait, 0.5)}
