"""--commission: acmeter-cli's commissioning commands against the line's own
time. On a paced pty at 9600 baud 8N1 (acmeter-sim --pace) with two meters
present:

- a scan of addresses 1-247 at one setting, against its floor: every
  address where nothing answers costs the probe's wait (which counts from
  the request's write and holds the request's own time on the wire), and
  each meter found its poll and answer on the wire;
- apply of a profile that changes every setting of one meter, against the
  line time of its writes and read-backs (request and echo of each word,
  poll and answer of each read-back and of the first poll).

Wall time from fork to exit, the start of the process included. The
paced pty carries the answers at the line's rate but the requests at
once, so the line's time is a floor the pty could beat; the note gives the
pty's own floor (answers only) too.
"""
import os
import subprocess
import time

from . import procs
from .rows import progress
from .stats import median, pct
from .table import Table, met

BAUD = 9600
BITS = 10                 # 8N1
REQUEST = 8
ANSWER = 57               # a poll's answer
ECHO = 8
PROBE_MS = 92             # acmeter-cli --help: 65 bytes at 9600 8N1 + 20 ms + 4 characters
METERS = (7, 200)
ADDRESSES = 247


def wire_ms(nbytes):
    return nbytes * BITS * 1000 / BAUD


# Two profiles, each unlike the other in every setting: applied in turn,
# each run writes all 14 (input type, range and 12 settings).
PROFILES = (
    '{"input":"AC_V","range":"480V","AL-HI":432.1,"HI.off":-2,"HI.del":2.5,"AL-lo":-15,'
    '"lo.off":0.5,"lo.del":3,"t.aug":16,"t.sanp":0.75,"da-lo":10,"da-hi":480,"dp":0,"t.erit":45}',
    '{"input":"AC_A","range":"100-5","AL-HI":80,"HI.off":-1,"HI.del":1,"AL-lo":10,'
    '"lo.off":1,"lo.del":1,"t.aug":8,"t.sanp":0.5,"da-lo":0,"da-hi":100,"dp":1,"t.erit":30}',
)
# Words written: the four 32-bit settings take two each.
WRITES = 14 + 4
POLLS = 1 + 14            # the first poll and a read-back per setting


def run(argv, out, err):
    """(wall ms, status), stdout and stderr into files."""
    with open(out, "wb") as o, open(err, "ab") as e:
        t0 = time.monotonic()
        p = subprocess.Popen(argv, stdout=o, stderr=e, stdin=subprocess.DEVNULL,
                             preexec_fn=procs.die_with_parent)
        status = p.wait()
        return (time.monotonic() - t0) * 1000, status


def traced_gaps(err_path):
    """Gaps in ms between the requests --trace logged, with the address of
    the first of each pair."""
    sent = []
    with open(err_path, errors="replace") as f:
        for line in f:
            parts = line.split()
            if "tx" in parts and "acmeter.wire:" in parts:
                at = parts.index("tx")
                sent.append((int(parts[at - 1]), int(parts[at + 1], 16)))
    return [((b[0] - a[0]) / 1000, a[1]) for a, b in zip(sent, sent[1:])]


def run_commission(o, build, work, line):
    build.require("cli", "sim")
    if not line.paced:
        raise RuntimeError("--commission needs a paced line (acmeter-sim --pace)")
    path = lambda name: os.path.join(work, name)
    sim = procs.Simulator(build.sim, work, "meterC",
                          ["--pace", "--static", "--address", ",".join(map(str, METERS))])

    progress(f"scan of {ADDRESSES} addresses at 9600 8N1, {o.sweeps} runs and one traced")
    scan = [build.cli, "--port", sim.link, "scan", "--bauds", str(BAUD), "--parities", "none"]
    walls = []
    for i in range(o.sweeps):
        wall, status = run(scan + ["--quiet"], path("scan.out"), path("scan.err"))
        with open(path("scan.out")) as f:
            found = sum(1 for _ in f)
        if status != 0 or found != len(METERS):
            raise RuntimeError(f"scan found {found} meters (exit {status}); see {path('scan.err')}")
        walls.append(wall)
    open(path("trace.err"), "w").close()
    run([build.cli, "--port", sim.link, "--trace", "scan", "--bauds", str(BAUD), "--parities",
         "none"], path("trace.out"), path("trace.err"))
    gaps = [g for g, address in traced_gaps(path("trace.err")) if address not in METERS]
    version = [run([build.cli, "--version"], path("version.out"), path("version.err"))[0]
               for _ in range(5)]

    progress(f"apply of every setting, {o.applies} runs")
    files = []
    for k, text in enumerate(PROFILES):
        files.append(path(f"profile{k}.jsonl"))
        with open(files[-1], "w") as f:
            f.write(text + "\n")
    address = str(METERS[0])
    # The meter starts at the simulator's defaults: the second profile.
    applies = []
    for i in range(o.applies):
        wall, status = run([build.cli, "--port", sim.link, "--address", address, "apply",
                            files[i % 2]], path("apply.out"), path("apply.err"))
        with open(path("apply.out")) as f:
            last = f.read().strip().splitlines()[-1:]
        if status != 0 or not last or '"written":14' not in last[0]:
            raise RuntimeError(f"apply did not write 14 settings (exit {status}): {last}")
        applies.append(wall)
    procs.stop(sim.proc)

    floor = (ADDRESSES - len(METERS)) * PROBE_MS + len(METERS) * wire_ms(REQUEST + ANSWER)
    sweep = median(walls)
    apply_line = WRITES * wire_ms(REQUEST + ECHO) + POLLS * wire_ms(REQUEST + ANSWER)
    apply_pty = WRITES * wire_ms(ECHO) + POLLS * wire_ms(ANSWER)
    apply_ms = median(applies)

    t = Table((("row", 40), ("acmeter-cli", 24), ("floor", 26), ("ratio", 9), ("goal", 10),
               ("met", 0)))
    t.row("C1  scan, 247 addresses at 9600 8N1", f"{sweep:.0f} ms", f"{floor:.0f} ms",
          f"{sweep / floor:.3f}x", "<= 1.1x", met(sweep / floor <= 1.1))
    t.note(f"median of {len(walls)} runs (min {min(walls):.0f}, max {max(walls):.0f}); floor: "
           f"{ADDRESSES - len(METERS)} silent addresses x the {PROBE_MS} ms wait (from the "
           f"request's write, its 8.3 ms on the wire within) + {len(METERS)} meters' poll and "
           f"answer, {wire_ms(REQUEST + ANSWER):.1f} ms each")
    t.row("    a silent address (--trace)", f"{median(gaps):.2f} / {pct(gaps, 0.99):.2f} ms",
          f"{PROBE_MS} ms", f"{median(gaps) / PROBE_MS:.3f}x", "", "")
    t.note(f"p50 / p99 of {len(gaps)} gaps between requests logged by --trace, each from a "
           f"silent address's request to the next one's; the start of a process "
           f"(acmeter-cli --version) takes {median(version):.0f} ms of the row above")
    t.row("C2  apply, every setting of one meter", f"{apply_ms:.0f} ms", f"{apply_line:.0f} ms",
          f"{apply_ms / apply_line:.3f}x", "<= 1.2x", met(apply_ms / apply_line <= 1.2))
    t.note(f"median of {len(applies)} runs (min {min(applies):.0f}, max {max(applies):.0f}), "
           f"two profiles in turn, each unlike the other in all 14: {WRITES} words written "
           f"(8 + 8-byte echo, {wire_ms(REQUEST + ECHO):.1f} ms) and {POLLS} polls (first and "
           f"read-backs, {wire_ms(REQUEST + ANSWER):.1f} ms) on the line; the paced pty sends "
           f"requests at once, so its own floor is {apply_pty:.0f} ms "
           f"({apply_ms / apply_pty:.2f}x)")
    head = (f"acmeter-cli commissioning, {time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} "
            f"cores, load average {o.load_start:.2f} at start, {os.getloadavg()[0]:.2f} at end\n"
            f"{line.describe()}; meters {', '.join(map(str, METERS))} of acmeter-sim --pace "
            f"--static")
    return "\n" + head + "\n\n" + t.text() + "\n"
