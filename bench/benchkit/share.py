"""--share: one serial line shared through serve's Modbus TCP front end.

On a paced pty line at 9600 baud, acmeter-cli serve polls meters 1-4 every
1000 ms with its front end open, and the window (acmeter_harness, on the
run's Xvfb display) polls meter 1 through it at 5 Hz. Beside them, at the
same time, the same two programs each alone: the window on a serial line of
its own, serve polling 4 meters of another line without a front end. A
benchmark, not a test.

The figures:
- the collector's polls on time: the sim's log of the shared line, less the
  window's requests (known by the front end's own log, acmeter.frontend);
  a poll is on time when it comes within 10 % of the interval after the
  same meter's poll before it;
- the window's poll period at the wire, p50/p99/max: when each of its
  requests went onto the line (its answers, as the window shows them, in
  the note);
- the time a request spends in the front end beyond its own time on the
  wire, p50/p99: from its last byte read from the client to its going onto
  the line, plus from its answer to the answer written back; the same for
  the requests that found the line free (no wait for a poll) in the note;
- CPU of the window and serve sharing the line against the two alone.
"""
import os
import re
import socket
import time

from . import procs
from .rows import at, progress
from .stats import intervals_ms, pct
from .table import Table, fmt, met

INTERVAL_MS = 1000
METERS = "1,2,3,4"
ON_TIME = 0.10   # of the interval
FRONT_END = re.compile(r"acmeter\.frontend: client (\d+) transaction (\d+) unit (\d+) "
                       r"function (\d+) read (-?\d+) line (-?\d+) answered (-?\d+) "
                       r"written (-?\d+) behind (\d+)")
POLL = "0103" + "0000001A"   # a poll of meter 1, without its CRC
SAME_RATE_MS = 444           # 4 polls in 444 ms: 9 a second, as on the shared line


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_said(path, text, seconds=10):
    def said():
        with open(path, errors="replace") as f:
            return text in f.read()
    return procs.wait_for(said, seconds)


def front_end_log(path):
    """(client, transaction, unit, function, read, line, answered, written,
    behind) of each request the front end answered, µs."""
    out = []
    with open(path, errors="replace") as f:
        for l in f:
            m = FRONT_END.search(l)
            if m:
                out.append(tuple(int(v) for v in m.groups()))
    return out


def run_share(o, build, session, work, line):
    build.require("harness", "sim", "cli")
    seconds = o.cpu_seconds
    progress(f"one line shared through serve's front end, {seconds:g} s")
    pace = ["--pace"] if line.paced else []
    shared = procs.Simulator(build.sim, work, "meterS", pace + ["--address", METERS])
    other = procs.Simulator(build.sim, work, "meterO", pace + ["--address", METERS])
    alone = procs.Simulator(build.sim, work, "meterW", pace)
    port = free_port()
    serve = lambda sim, extra, log, env=None: procs.start(
        [build.cli, "--port", sim.link, "--address", METERS, "serve", "--listen", "127.0.0.1:0",
         "--interval", str(INTERVAL_MS), *extra], log=os.path.join(work, log), env=env)
    shared_log = os.path.join(work, "serve.shared.log")
    serve_shared = serve(shared, ["--modbus-tcp", f"127.0.0.1:{port}"], "serve.shared.log",
                         dict(os.environ, QT_LOGGING_RULES="acmeter.frontend.debug=true"))
    serve_alone = serve(other, [], "serve.alone.log")
    # For the note: serve without a front end, asking its line as often as
    # the shared one is asked (4 polls a round, the window's 5 a second
    # beside them), so that what the front end itself costs shows apart from
    # the line's work.
    rate = procs.Simulator(build.sim, work, "meterR", pace + ["--address", METERS])
    serve_rate = procs.start(
        [build.cli, "--port", rate.link, "--address", METERS, "serve", "--listen", "127.0.0.1:0",
         "--interval", str(SAME_RATE_MS)], log=os.path.join(work, "serve.rate.log"))
    if not wait_said(shared_log, "serving http://"):
        raise RuntimeError("serve did not start its front end")
    stamps = os.path.join(work, "stamps.share")
    run_for = str(int(seconds + 20))
    window_shared = procs.start([build.harness, f"tcp://127.0.0.1:{port}", run_for, "--stamps",
                                 stamps, "--at", at(0)], log=os.path.join(work, "harness.share.log"))
    window_alone = procs.start([build.harness, alone.link, run_for, "--at", at(1)],
                               log=os.path.join(work, "harness.alone.log"))
    if not procs.wait_for(lambda: len(front_end_log(shared_log)) > 5, 15):
        raise RuntimeError("the window does not poll through the front end")
    if not procs.wait_for(lambda: alone.count() > 5, 15):
        raise RuntimeError("the window does not poll its own line")
    time.sleep(5)   # past the start-up work of every program
    watched = {"window shared": window_shared, "serve shared": serve_shared,
               "window alone": window_alone, "serve alone": serve_alone,
               "serve at the same rate": serve_rate}
    begin = procs.now_us()
    cpu = procs.CpuWatch(watched)
    time.sleep(seconds)
    c = {k: v[1] for k, v in cpu.read().items()}
    end = procs.now_us()
    for p in (window_shared, window_alone):
        try:
            p.wait(60)
        except Exception:
            procs.stop(p)
    for p in (serve_shared, serve_alone, serve_rate):
        procs.stop(p)
    requests = [r for r in front_end_log(shared_log) if begin <= r[4] <= end]
    return report(o, line, session, seconds, c, requests, shared, other, stamps, begin, end)


def collector_polls(sim, requests, begin, end):
    """The collector's polls of each meter, µs: the sim's log less the
    requests the front end put on the line (each logged within a few ms
    after it went there)."""
    client = sorted(r[5] for r in requests if r[5] > 0)
    polls = {}
    j = 0
    for t, frame in sim.requests():
        if not begin <= t <= end:
            continue
        while j < len(client) and client[j] < t - 20000:
            j += 1
        if j < len(client) and client[j] <= t + 1000 and frame.upper().startswith(POLL.upper()):
            j += 1   # the window's
            continue
        polls.setdefault(int(frame[:2], 16), []).append(t)
    return polls


def report(o, line, session, seconds, c, requests, shared, other, stamps, begin, end):
    t = Table((("row", 40), ("shared", 28), ("alone / reference", 30), ("goal", 16),
               ("met", 0)))
    # The collector on time.
    polls = collector_polls(shared, requests, begin, end)
    gaps = [g for ts in polls.values() for g in intervals_ms(ts)]
    on_time = [abs(g - INTERVAL_MS) <= ON_TIME * INTERVAL_MS for g in gaps]
    share = 100 * sum(on_time) / len(on_time) if on_time else float("nan")
    alone_polls = {}
    for ts, frame in other.requests():
        if begin <= ts <= end:
            alone_polls.setdefault(frame[:2], []).append(ts)
    alone_gaps = [g for ts in alone_polls.values() for g in intervals_ms(ts)]
    alone_on = [abs(g - INTERVAL_MS) <= ON_TIME * INTERVAL_MS for g in alone_gaps]
    alone_share = 100 * sum(alone_on) / len(alone_on) if alone_on else float("nan")
    t.row("S  collector's polls on time", fmt("%.1f %%", share), fmt("%.1f %% alone", alone_share),
          ">= 99 %", met(share >= 99 if on_time else None))
    t.note(f"a poll is on time within {ON_TIME * INTERVAL_MS:.0f} ms of {INTERVAL_MS} ms after the "
           f"meter's last; {len(gaps)} intervals of {len(polls)} meters; p50/p99/max "
           f"{fmt('%.1f', pct(gaps, .5))}/{fmt('%.1f', pct(gaps, .99))}/"
           f"{fmt('%.1f', pct(gaps, 1))} ms shared, "
           f"{fmt('%.1f', pct(alone_gaps, .99))} ms p99 alone")

    # The window's period at the wire, and as it shows its answers.
    window = [r for r in requests if r[2] == 1 and r[5] > 0]
    clients = {r[0] for r in window}
    at_wire = intervals_ms(sorted(r[5] for r in window))
    shown = []
    try:
        with open(stamps) as f:
            handled = [int(l.split()[0]) for l in f if l.strip()]
        shown = intervals_ms([h for h in handled if begin <= h <= end])
    except OSError:
        pass
    p99 = pct(at_wire, .99)
    t.row("   window's poll period at the wire", "%s/%s/%s ms" % (
        fmt("%.1f", pct(at_wire, .5)), fmt("%.1f", p99), fmt("%.1f", pct(at_wire, 1))),
        "p50/p99/max", "p99 <= 230 ms", met(p99 <= 230 if at_wire else None))
    t.note(f"{len(window)} requests of {len(clients)} client(s) onto the line; its answers as "
           f"shown, p50/p99 {fmt('%.1f', pct(shown, .5))}/{fmt('%.1f', pct(shown, .99))} ms")

    # Beyond the wire.
    beyond = [((r[5] - r[4]) + (r[7] - r[6])) / 1000 for r in requests if r[5] > 0]
    free = [((r[5] - r[4]) + (r[7] - r[6])) / 1000 for r in requests if r[5] > 0 and r[8] == 0]
    waited = [(r[5] - r[4]) / 1000 for r in requests if r[5] > 0 and r[8] > 0]
    b50, b99 = pct(beyond, .5), pct(beyond, .99)
    t.row("   in the front end beyond the wire", "%s/%s ms" % (fmt("%.2f", b50), fmt("%.2f", b99)),
          "p50/p99", "p50 <= 2 ms", met(b50 <= 2 if beyond else None))
    t.note(f"read from the client to onto the line, plus answered to written back, {len(beyond)} "
           f"requests; {len(free)} found the line free: p50/p99 {fmt('%.2f', pct(free, .5))}/"
           f"{fmt('%.2f', pct(free, .99))} ms; {len(waited)} found a poll ahead (on the wire, or held back for them): "
           f"p50/p99 {fmt('%.1f', pct(waited, .5))}/{fmt('%.1f', pct(waited, .99))} ms")

    # CPU.
    together = c["window shared"] + c["serve shared"]
    apart = c["window alone"] + c["serve alone"]
    ratio = together / apart if apart else float("nan")
    t.row("   CPU, window + serve", fmt("%.2f %% of a core", together),
          fmt("%.2f %% each alone", apart), "<= 1.10x", met(ratio <= 1.1 if apart else None))
    t.note(f"{ratio:.2f}x; shared: window {c['window shared']:.2f} %, serve "
           f"{c['serve shared']:.2f} %; alone: window {c['window alone']:.2f} % on a serial line, "
           f"serve {c['serve alone']:.2f} % on another line (per-thread run time)")
    polled = len(requests) / seconds + 4000 / INTERVAL_MS
    t.note(f"serve alone asking its line as often as the shared one is asked ({polled:.1f} "
           f"requests a second): {c['serve at the same rate']:.2f} %, so the front end's own "
           f"work is {c['serve shared'] - c['serve at the same rate']:.2f} % of a core and the "
           f"rest is the line's")

    head = [f"one line shared, {time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores, load "
            f"average {o.load_start:.2f} at start, {os.getloadavg()[0]:.2f} at end; "
            f"{seconds:g} s; Xvfb {session.display}",
            line.describe(),
            f"serve polls meters {METERS} every {INTERVAL_MS} ms with --modbus-tcp; the window "
            f"(acmeter_harness) polls meter 1 through it on tcp://127.0.0.1 at 5 Hz", ""]
    return "\n" + "\n".join(head) + "\n" + t.text() + "\n"
