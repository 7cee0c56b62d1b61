"""The default table, from the figures rows.py measured."""
import math

from .stats import median, pct, ratio, spread
from .table import Table, fmt, met, x


def _triple(v, form="%.1f"):
    return "/".join(fmt(form, a) for a in v)


def _periods(p):
    return (pct(p, 0.5), pct(p, 0.99), pct(p, 1)) if p else (math.nan,) * 3


def default_table(r, o):
    """r: {"startup", "polling", "e2e", "display"}; o: the options."""
    t = Table()
    poll = r["polling"]
    cpu, rss = poll["cpu"], poll["rss"]
    peer = "peer" in cpu

    # 1. CPU while polling
    acm_peer = ratio(cpu["acmeter"], cpu.get("peer", math.nan))
    t.row(f"1  CPU while polling, {o.cpu_seconds:.0f} s", fmt("%.3f %% of a core", cpu["acmeter"]),
          fmt("%.3f %%", cpu.get("peer")), x(acm_peer),
          fmt("%.3f %% bare window", cpu["bare"]), x(ratio(cpu["acmeter"], cpu["bare"])),
          "<= 0.80x peer", met(acm_peer <= 0.8) if peer else "")
    w = spread(poll["window_ratios"])
    text = (f"per-thread run time, per {poll['window_s']:.0f} s window: ratio min/median/max "
            f"vs bare {_triple(w, '%.2f')}")
    if poll["window_peer_ratios"]:
        text += f", vs peer {_triple(spread(poll['window_peer_ratios']), '%.2f')}"
    t.note(text)
    t.row("   protocol alone", "", "", "", fmt("%.3f %% mbpoll -l 200", cpu["mbpoll"]), "",
          "(floor)")
    pp = poll.get("per_poll")
    if pp:
        cell = lambda k: (fmt("%.2f ms", pp[k][0]) + fmt(" (%.1f ms/s)", pp[k][1])
                          if k in pp else "-")
        t.row("   CPU per poll (per second)", cell("acmeter"), cell("peer"),
              x(ratio(pp["acmeter"][0], pp["peer"][0])) if "peer" in pp else "",
              cell("mbpoll") + " mbpoll", x(ratio(pp["acmeter"][0], pp["mbpoll"][0])), "(info)")
        t.note("per-thread run time over the polls each one's simulator logged: " +
               ", ".join(f"{k} {v[2]}" for k, v in pp.items()))
    both = ratio(cpu["acmeter"], cpu["bare"] + cpu["mbpoll"])
    t.row("   vs bare window + mbpoll", "", "", "", fmt("%.3f %%", cpu["bare"] + cpu["mbpoll"]),
          x(both), "(per second)")
    if pp and "mbpoll" in pp and pp["acmeter"][2]:
        # Per poll: the bare window's display work per acmeter poll (it shows
        # at acmeter's rate) plus mbpoll's work for one exchange.
        polls_s = pp["acmeter"][1] / pp["acmeter"][0] if pp["acmeter"][0] else math.nan
        floor = poll["bare_ms_s"] / polls_s + pp["mbpoll"][0]
        both = ratio(pp["acmeter"][0], floor)
        t.row("   vs bare window + mbpoll, per poll", fmt("%.2f ms", pp["acmeter"][0]), "", "",
              fmt("%.2f ms", floor), x(both), "<= 1.00x", met(both <= 1.0))
        t.note("the bare window's run time per second over acmeter's polls per second, "
               "plus mbpoll's per poll")

    # 2. Poll period at the wire
    a, m = _periods(poll["period"]["acmeter"]), _periods(poll["period"]["mbpoll"])
    p = _periods(poll["period"].get("peer"))
    t.row("2  poll period p50/p99/max, ms", _triple(a), _triple(p) if peer else "-", "",
          _triple(m) + " mbpoll", "", "p99 200+-2", met(198 <= a[1] <= 202))
    # mbpoll -l pauses after each answer: on a paced line its period is
    # longer by the answer's time, so the regularity is what compares.
    t.row("   p99 above p50, ms", fmt("%.1f", a[1] - a[0]), fmt("%.1f", p[1] - p[0]), "",
          fmt("%.1f mbpoll", m[1] - m[0]), "", "<= mbpoll's", met(a[1] - a[0] <= m[1] - m[0]))
    counts = f"{len(poll['period']['acmeter'])} intervals acmeter, " \
             f"{len(poll['period']['mbpoll'])} mbpoll"
    if peer:
        counts += f", {len(poll['period']['peer'])} peer"
    t.note(f"({counts}; p1 acmeter {fmt('%.1f', pct(poll['period']['acmeter'], 0.01))} ms" +
           ("; mbpoll waits 200 ms after each answer" if o.line.paced else "") + ")")

    # 3. Answer to display
    d = r["display"] or {}
    h, rp = d.get("handler"), d.get("repaint")
    t.row("3  answer->display, median/p99", h or "failed", "", "", "", "", "(info)")
    t.note(f"the same + repaint: {rp or 'failed'} ({d.get('platform', '')})")
    e2e_rows(t, r["e2e"], o.line)

    # 4. Start-up
    s = r["startup"]
    sp = s.get("peer", (math.nan, math.nan))
    acm_peer = ratio(s["acmeter"][0], sp[0])
    t.row("4  start-up to first paint, med", fmt("%.1f ms", s["acmeter"][0]), fmt("%.1f ms", sp[0]),
          x(acm_peer), fmt("%.1f ms bare window", s["bare"][0]),
          x(ratio(s["acmeter"][0], s["bare"][0])), "<= 1.00x peer",
          met(acm_peer <= 1.0) if "peer" in s else "")
    t.note(f"to window mapped: {s['acmeter'][1]:.1f} ms acmeter, {fmt('%.1f', sp[1])} ms peer, "
           f"{s['bare'][1]:.1f} ms bare window (median of {o.startup_runs} each)")

    # 5. Memory
    acm_peer = ratio(rss["acmeter"], rss.get("peer", math.nan))
    t.row(f"5  RSS after {o.cpu_seconds:.0f} s polling", fmt("%.1f MB", rss["acmeter"] / 1024),
          fmt("%.1f MB", rss.get("peer", math.nan) / 1024), x(acm_peer),
          fmt("%.1f MB bare window", rss["bare"] / 1024), x(ratio(rss["acmeter"], rss["bare"])),
          "<= 1.00x peer", met(acm_peer <= 1.0) if peer else "")
    if "long" in poll:
        lg = poll["long"]
        t.row("5L RSS growth over 30 min", f"{lg['growth']['acmeter']} kB", "", "",
              f"{lg['growth']['bare']} kB bare window", "", "< 1024 kB",
              met(lg["growth"]["acmeter"] < 1024))
        t.note(f"CPU over the 30 min: acmeter {lg['cpu']['acmeter']:.3f} %, bare "
               f"{lg['cpu']['bare']:.3f} %; poll period p50/p99/max "
               f"{_triple(_periods(lg['period']))} ms")
    else:
        t.row("5L RSS growth over 30 min", "(--long)", "", "", "", "", "< 1024 kB")

    # 6. A vanished device
    u = poll["unplug"]
    c = u["cpu_ns"]
    t.row("6  CPU 10 s after unplug", fmt("%.3f %% of a core", c["acmeter"]),
          fmt("%.3f %%", c.get("peer")), x(ratio(c["acmeter"], c.get("peer", math.nan))),
          fmt("%.3f %% idle window", c["idle"]), x(ratio(c["acmeter"], c["idle"])), "<= 0.10 %",
          met(c["acmeter"] <= 0.1))
    t.note(f"per-thread run time (ns); /proc/PID/stat says {u['cpu_ticks']['acmeter']:.2f} % in "
           f"10 ms ticks; pty fds held before/after: {u['pts_before']}/{u['pts_after']}")
    ra = sorted(u["resume"]["acmeter"])
    rp = sorted(u["resume"].get("peer", []))
    t.row("   plug->polling again, med/max", f"{median(ra):.2f}/{max(ra):.2f} s",
          f"{median(rp):.2f}/{max(rp):.2f} s" if rp else "-", "", "peer: retry every 1 s", "",
          "max <= 0.3 s", met(max(ra) <= 0.3))
    t.note(f"{u['cycles']} cycles: acmeter " + " ".join(f"{v:.2f}" for v in ra) + " s" +
           ("; peer " + " ".join(f"{v:.2f}" for v in rp) + " s" if rp else ""))
    if r.get("gateway"):
        from benchkit.gateway import gateway_rows
        gateway_rows(t, r["gateway"], fmt)

    trend_rows(t, r.get("trend"))
    cli_rows(t, r.get("cli"), o.line)
    wakeup_rows(t, r.get("wakeups"))
    return t.text()


def wakeup_rows(t, w):
    """Row 10: wake-ups of the thread that reads the port, per answer: all of
    them, as the kernel counts its context switches, and the returns from a
    sleep to the program."""
    if w is None:
        return
    if "failed" in w:
        t.row("10 port thread wake-ups/answer", "failed: " + w["failed"])
        return
    a, p = w["acmeter"], w.get("peer")
    t.row("10 port thread wake-ups/answer", fmt("%.1f", a[3][0]),
          fmt("%.1f", p[3][0]) if p else "-", x(ratio(a[3][0], p[3][0])) if p else "", "", "",
          "<= 12", met(a[3][0] <= 12))
    t.note(f"context switches of acmeter's Comm1 thread (/proc, no strace): {a[3][1]} over "
           f"{a[3][2]} answers" + (f"; of the peer's main thread (its client reads the port "
                                   f"there, and paints): {p[3][1]} over {p[3][2]}" if p else ""))
    t.row("   returns from a sleep/answer", fmt("%.1f", a[0]), fmt("%.1f", p[0]) if p else "-",
          x(ratio(a[0], p[0])) if p else "", "", "", "(info)", "")
    t.note(f"strace -T on the same threads: {a[1]} waits that slept (>= 0.1 ms) over "
           f"{a[2]} answers" + (f"; the peer's {p[1]} over {p[2]}" if p else ""))


def cli_rows(t, c, line):
    """Row 9: one acmeter-cli read against one mbpoll -1 of the same registers."""
    if c is None:
        t.row("9  acmeter-cli read, wall", "not built")
        return
    for n, label in ((1, "9  acmeter-cli read 1 meter, wall"), (3, "   the same, 3 meters")):
        a, m = c[n]["acmeter-cli"], c[n]["mbpoll"]
        r = ratio(a[0], m[0])
        t.row(label, fmt("%.0f ms", a[0]), "", "", fmt("%.0f ms mbpoll -1", m[0]), x(r),
              "<= 1.20x", met(r <= 1.2))
        t.note(f"CPU per run: acmeter-cli {a[1]:.1f} ms, mbpoll {m[1]:.1f} ms "
               f"(medians of {a[2]} runs each, alternating)")
    t.note("both end an answer when its length is complete; " +
           ("the line is paced" if line.paced else "the line is not paced"))


def trend_rows(t, f):
    """Row 8: the trend window, from bench/trend_bench's figures."""
    if f is None:
        t.row("8  trend open, extra CPU", "failed or not built")
        return
    g = f.get
    extra = g("trend-extra-cpu")
    t.row("8  trend open, extra CPU", fmt("%.2f %% of a core", extra), "", "",
          fmt("%.2f %% window alone", g("window-alone-cpu")), "", "<= 0.3 %",
          met(extra <= 0.3) if extra is not None else "")
    t.note(f"10 min span, full; median of {fmt('%.0f', g('trend-extra-cpu-pairs'))} pairs of "
           f"phases (min {fmt('%.2f', g('trend-extra-cpu-min'))}, max "
           f"{fmt('%.2f', g('trend-extra-cpu-max'))}); window with the trend "
           f"{fmt('%.2f', g('window-with-trend-cpu'))} % of a core; "
           f"{fmt('%.2f', g('trend-paints-per-second'))} chart paints a second")
    own = g("trend-own-cpu")
    t.row("   the trend's own, window's thread", fmt("%.2f %% of a core", own), "", "", "", "",
          "<= 0.3 %", met(own <= 0.3) if own is not None else "")
    t.note("thread CPU time of the trend's events and of the points handed to it, "
           "while shown: what the difference above measures, without the host's noise")
    # The memory in two parts: what opening any Qt Charts window costs once
    # (its library's pages, fonts, the window's backing store), and what an
    # hour of points adds to it.
    opened = g("trend-extra-rss-opened")
    t.row("   trend opened, extra RSS", fmt("%.1f MB", opened), "", "", "", "", "<= 12 MB",
          met(opened <= 12) if opened is not None else "")
    t.note(f"of it, heap {fmt('%.1f', g('trend-extra-rss-opened-anon'))} MB, mapped files "
           f"(Qt Charts, fonts) {fmt('%.1f', g('trend-extra-rss-opened-file'))} MB, shared "
           f"with the X server {fmt('%.1f', g('trend-extra-rss-opened-shmem'))} MB")
    points = g("trend-extra-rss-points")
    t.row("   an hour of points, extra RSS", fmt("%.1f MB", points), "", "", "", "",
          "<= 2 MB", met(points <= 2) if points is not None else "")
    t.note(f"window and hour together {fmt('%.1f', g('trend-extra-rss-hour'))} MB over the "
           f"window alone")
    for key, label in (("trend-open-draw", "rows"), ("trend-open-flaky", "rows, flaky")):
        draw = g(key)
        rows = g(key + "-rows")
        stall = g(key + "-longest-stall")
        t.row(f"   open+draw {fmt('%.0f', rows)} {label}",
              fmt("%.0f ms", draw), "", "", "", "", "<= 2000 ms",
              met(draw <= 2000) if draw is not None else "")
        # Responsive throughout: the event loop never away for long.
        t.row("     longest stall meanwhile", fmt("%.0f ms", stall), "", "", "", "",
              "<= 100 ms", met(stall <= 100) if stall is not None else "")
    t.note(f"flaky link: a drop every 10 s; {fmt('%.0f', g('trend-open-flaky-series'))} series "
           f"in the chart, {fmt('%.1f', g('trend-open-flaky-rss'))} MB more RSS")
    t.note(f"redraw of a day {fmt('%.0f', g('trend-redraw-day'))} ms; of 10 min "
           f"{fmt('%.2f', g('trend-redraw-10min-build'))} ms build + "
           f"{fmt('%.2f', g('trend-redraw-10min-paint'))} ms paint")


def e2e_rows(t, e2e, line):
    """Row 3's end-to-end lines: paced first, the unpaced line beside it."""
    for paced in ([True, False] if line.paced else [False]):
        a = e2e.get(("acmeter", paced))
        p = e2e.get(("peer", paced))
        label = "   wire->controls set p50/p99" if paced == line.paced else \
                "   the same, unpaced line"
        if not a or "failed" in a:
            t.row(label, "failed")
            continue
        if p and "failed" in p:
            t.note(f"the peer's run failed (exit {p['failed']})")
            p = None
        t.row(label, f"{a['p50']:.2f}/{a['p99']:.2f} ms",
              f"{p['p50']:.2f}/{p['p99']:.2f} ms" if p else "-", "",
              "100 ms end-of-chunk gap", fmt("%+.2f ms", a["p50"] - 100), "p50 <= 101 ms",
              met(a["p50"] <= 101))
        t.note(f"wire->value repainted p50/p99 {fmt('%.2f', a['paint50'])}/"
               f"{fmt('%.2f', a['paint99'])} ms; max controls set {a['max']:.1f} ms; "
               f"{a['n']} answers" + (f"; peer {p['n']} answers" if p else ""))
        t.note(f"split, p50: wire->bytes read {a['read50']:.2f} ms, bytes read->controls set "
               f"{a['wait50']:.2f} ms" +
               (f"; peer: wire->reply finished {p['read50']:.2f} ms, ->controls set "
                f"{p['wait50']:.2f} ms" if p else ""))
