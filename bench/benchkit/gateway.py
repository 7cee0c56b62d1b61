"""Rows 7: the window behind a Modbus TCP gateway. acmeter_harness polls
acmeter-sim --tcp 0 while a second harness polls a simulator on the serial
line (paced where the line is), both at once: CPU of each, and the
wire->controls delay over Modbus TCP, whose answers end by their MBAP
length instead of the 100 ms gap."""
import os
import subprocess
import time

from benchkit import procs
from benchkit.rows import at, delay_figures, progress, stamp_delays
from benchkit.table import met

# The window pauses its thread this long after each poll, by design; over
# Modbus TCP the answer is in long before it ends.
POLL_PAUSE_MS = 5.0


class TcpSimulator(procs.Simulator):
    """acmeter-sim serving Modbus TCP on a free port of 127.0.0.1; `link`
    is its tcp:// name."""

    def __init__(self, binary, work, name):
        self.name = name
        self.log = os.path.join(work, name + ".log")
        self.out = os.path.join(work, name + ".out")
        open(self.log, "a").close()
        self.proc = procs.start([binary, "--tcp", "0", "--log", self.log], log=self.out,
                                stdin=subprocess.PIPE)
        if not procs.wait_for(lambda: "PORT " in self._output(), 10):
            raise RuntimeError(f"simulator {name} did not start")
        self.link = next(l.split()[1] for l in self._output().splitlines()
                         if l.startswith("PORT "))


def gateway_polling(bench, seconds):
    """{"cpu": {"tcp", "serial"} % of a core (per-thread run time), "e2e":
    delay figures over Modbus TCP or None, "polls": {"tcp", "serial"}}."""
    progress(f"behind a gateway, {seconds:g} s")
    tcp = TcpSimulator(bench.b.sim, bench.work, "meterT")
    serial = bench.sim("meterS")
    stamps = bench.path("stamps.tcp")
    runs = {
        "tcp": procs.start([bench.b.harness, tcp.link, str(int(seconds + 8)), "--stamps", stamps,
                            "--at", at(0)], log=bench.path("harness.tcp.log")),
        "serial": procs.start([bench.b.harness, serial.link, str(int(seconds + 8)), "--at",
                               at(1)], log=bench.path("harness.serial.log")),
    }
    sims = {"tcp": tcp, "serial": serial}
    for k, s in sims.items():
        if not procs.wait_for(lambda: s.count() > 2, 10):
            raise RuntimeError(f"the harness does not poll ({k})")
    time.sleep(5)
    first = {k: s.count() for k, s in sims.items()}
    cpu = procs.CpuWatch(runs)
    time.sleep(seconds)
    c = cpu.read()
    polls = {k: (s.count() - first[k]) / seconds for k, s in sims.items()}
    rc = {}
    for k, p in runs.items():
        try:
            rc[k] = p.wait(seconds + 60)
        except subprocess.TimeoutExpired:
            rc[k] = None
    d = stamp_delays(tcp, stamps, 0) if rc["tcp"] == 0 else None
    return {"cpu": {k: v[1] for k, v in c.items()}, "polls": polls,
            "e2e": delay_figures(d) if d else None, "rc": rc}


def gateway_rows(t, g, fmt):
    """The table's lines for gateway_polling's figures."""
    cpu, polls = g["cpu"], g["polls"]
    ratio = cpu["tcp"] / cpu["serial"] if cpu["serial"] else float("nan")
    t.row("7  CPU polling over Modbus TCP", fmt("%.3f %% of a core", cpu["tcp"]), "", "",
          fmt("%.3f %% serial line", cpu["serial"]), fmt("%.2fx", ratio),
          "<= 1.00x serial", met(ratio <= 1.0 if cpu["serial"] else None))
    t.note(f"both through acmeter_harness at once; {polls['tcp']:.2f} and "
           f"{polls['serial']:.2f} polls a second")
    e = g["e2e"]
    if not e:
        t.row("   wire->controls over Modbus TCP", f"failed (exit {g['rc']['tcp']})")
        return
    t.row("   wire->controls over Modbus TCP", f"{e['p50']:.2f}/{e['p99']:.2f} ms", "", "",
          "answer ends by MBAP length", "", "p50 <= 5 ms", met(e["p50"] <= 5))
    beyond = e["p50"] - POLL_PAUSE_MS
    t.row("   the same beyond the 5 ms pause", f"{beyond:.2f} ms", "", "", "", "",
          "p50 <= 5 ms", met(beyond <= 5))
    t.note(f"p50/p99 from the request logged (the answer leaves at once) to controls set, "
           f"{e['n']} answers; the window's thread pauses {POLL_PAUSE_MS:g} ms after each poll "
           f"by design and takes the answer only then, so the first figure cannot be under it")
