"""acmeter's benchmark: measures acmeter against the Qt Modbus peer and the
anchors run beside it, and prints one table. See bench/README.md.

./bench.sh builds the programs into build-bench/ and runs this with
Debian's /usr/bin/python3; it needs nothing beyond the standard library.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

from benchkit import procs
from benchkit.builds import Build, Line
from benchkit.report import default_table
from benchkit.rows import SCREEN, Bench
from benchkit.session import Session

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line for a bad command line, exit status 2.
        print(f"bench.sh: {message} (see --help)", file=sys.stderr)
        sys.exit(2)


def options(argv):
    p = Parser(
        prog="bench.sh", description="Measures acmeter against the Qt Modbus peer and anchors "
        "run side by side, and prints one table (bench/README.md).")
    p.add_argument("--cpu-seconds", type=float, metavar="N",
                   help="length of the polling run (default 60; 30 a pair with --ab)")
    p.add_argument("--e2e-seconds", type=float, default=30, metavar="N",
                   help="length of the wire-to-display run (default 30)")
    p.add_argument("--long", action="store_true",
                   help="adds 30 minutes of polling for the RSS growth and 20 unplug cycles")
    p.add_argument("--keep", action="store_true",
                   help="keeps the work directory with every log and stamp")
    p.add_argument("--no-pace", action="store_true",
                   help="answers arrive at once even where the simulator could pace them")
    p.add_argument("--no-peer", action="store_true", help="leaves the Qt Modbus peer out")
    p.add_argument("--ab", nargs=2, metavar=("DIR_A", "DIR_B"),
                   help="paired runs of rows 1-4 (and 6) for two build trees")
    p.add_argument("--pairs", type=int, default=5, metavar="N",
                   help="pairs for --ab (default 5)")
    p.add_argument("--rows", default="1,2,3,4", metavar="LIST",
                   help="rows for --ab, from 1,2,3,4,6 (default 1,2,3,4)")
    p.add_argument("--load", action="store_true",
                   help="polling with both cores kept busy: the load row")
    p.add_argument("--minutes", type=float, default=10, metavar="N",
                   help="length of the --load run (default 10)")
    p.add_argument("--share", action="store_true",
                   help="one line shared through serve's Modbus TCP front end: the share rows")
    p.add_argument("--commission", action="store_true",
                   help="acmeter-cli scan and apply against the line's time, instead of the table")
    p.add_argument("--sweeps", type=int, default=3, metavar="N",
                   help="scans of 247 addresses for --commission (default 3)")
    p.add_argument("--applies", type=int, default=10, metavar="N",
                   help="runs of apply for --commission (default 10)")
    p.add_argument("--plant", action="store_true",
                   help="acmeter-cli serve over a simulated plant against Node-RED and mbpoll: "
                   "the plant's table (with --long, its soak)")
    p.add_argument("--plant-seconds", type=float, default=60, metavar="N",
                   help="length of each --plant run (default 60)")
    o = p.parse_args(argv)
    if sum(map(bool, (o.ab, o.load, o.share, o.commission, o.plant))) > 1:
        p.error("--ab, --load, --share, --commission and --plant are separate runs")
    if o.plant and o.no_pace:
        p.error("--plant always paces its serial lines; --no-pace does not apply")
    try:
        o.rows = sorted({int(v) for v in o.rows.split(",")})
    except ValueError:
        p.error("--rows wants numbers such as 1,2,3,4")
    if not set(o.rows) <= {1, 2, 3, 4, 6}:
        p.error("--rows takes rows 1 to 4 and 6")
    if o.cpu_seconds is None:
        o.cpu_seconds = 30 if o.ab else 60
    if o.cpu_seconds <= 0 or o.e2e_seconds <= 0 or o.pairs < 1 or o.minutes <= 0 or \
            o.sweeps < 1 or o.applies < 1 or o.plant_seconds <= 0:
        p.error("durations and counts must be positive")
    return o


def header(o, line, session, busy=None, driver=None, extra=()):
    load = os.getloadavg()[0]
    lines = [f"acmeter benchmark, {time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores, "
             f"load average {o.load_start:.2f} at start, {load:.2f} at end;"]
    second = []
    if busy is not None:
        second.append(f"machine busy {busy:.0f} % (all processes) during the polling run")
    if driver:
        second.append(f"acmeter driven by {driver}")
    second.append(f"Xvfb {session.display}")
    lines.append("; ".join(second))
    lines.append(line.describe())
    lines.extend(extra)
    return "\n".join(lines)


def run_table(o, build, session, work, line):
    build.require("acmeter", "harness", "sim", "bare", "probe", "display_bench")
    if o.no_peer:
        build.peer = None
    bench = Bench(build, session, work, line, o)
    bench.park_pointer()
    r = {"startup": bench.startup(o.startup_runs)}
    r["polling"] = bench.polling()
    r["e2e"] = bench.wire_to_display()
    r["display"] = bench.display_bench()
    if "--tcp" in procs.simulator_options(build.sim):
        from benchkit.gateway import gateway_polling
        r["gateway"] = gateway_polling(bench, min(o.e2e_seconds, 20))
    r["trend"] = bench.trend()
    r["cli"] = bench.cli_reads()
    r["wakeups"] = bench.wakeups() if shutil.which("strace") else \
        {"failed": "strace is not installed"}
    extra = []
    if build.peer:
        extra.append("peer: bench/qt_modbus_peer, acmeter's window driven by "
                     "QModbusRtuSerialClient (defaults); it only reads, so writes are not compared")
    else:
        extra.append("peer: not run" + (" (--no-peer)" if o.no_peer else " (not built)"))
    if os.environ.get("BENCH_ACMETER"):
        extra.append(f"acmeter: {build.acmeter}")
    if os.environ.get("BENCH_HARNESS"):
        extra.append(f"harness: {build.harness}")
    if os.environ.get("BENCH_SIM"):
        extra.append(f"simulator: {build.sim}")
    return "\n" + header(o, line, session, r["polling"]["busy"], bench.driver, extra) + \
        "\n\n" + default_table(r, o) + "\n"


def main(argv):
    o = options(argv)
    if os.environ.get("BENCH_CHECK_OPTIONS"):
        return 0
    started = time.monotonic()
    o.load_start = os.getloadavg()[0]
    o.startup_runs = 10
    build = Build(os.environ.get("BENCH_BUILD", os.path.join(ROOT, "build-bench")),
                  acmeter=os.environ.get("BENCH_ACMETER"),
                  harness=os.environ.get("BENCH_HARNESS"), sim=os.environ.get("BENCH_SIM"))
    work = tempfile.mkdtemp(prefix="acmeter-bench.", dir="/tmp")
    procs.install_signal_exits()
    rc = 0
    try:
        build.require("sim")
        can_pace = "--pace" in procs.simulator_options(build.sim)
        line = Line(can_pace and not o.no_pace,
                    "--no-pace" if can_pace else "this acmeter-sim has no --pace")
        o.line = line
        # The commissioning and plant rows run no window: no X session for them.
        session = None if o.commission or o.plant else Session(work, *SCREEN)
        if o.commission:
            from benchkit.commission import run_commission
            text = run_commission(o, build, work, line)
            last = "bench-commission-last.txt"
        elif o.plant:
            from benchkit.plant import run_plant
            text = run_plant(o, build, work)
            last = "bench-plant-last.txt"
        elif o.ab:
            from benchkit.ab import run_ab
            text = run_ab(o, build, session, work, line)
            last = "bench-ab-last.txt"
        elif o.share:
            from benchkit.share import run_share
            text = run_share(o, build, session, work, line)
            last = "bench-share-last.txt"
        elif o.load:
            from benchkit.load import run_load
            text = run_load(o, build, session, work, line)
            last = "bench-load-last.txt"
        else:
            text = run_table(o, build, session, work, line)
            last = "bench-last.txt"
        print(text, flush=True)
        try:
            with open(os.path.join(build.root, last), "w") as f:
                f.write(text)
        except OSError:
            pass
    except RuntimeError as e:
        print(f"bench.sh: {e}", file=sys.stderr)
        rc = 1
    except KeyboardInterrupt:
        rc = 130
    finally:
        procs.stop_all()
        if o.keep:
            print(f"work directory kept: {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)
        print(f"bench.py took {time.monotonic() - started:.0f} s", file=sys.stderr)
    return rc


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
