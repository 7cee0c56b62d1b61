"""./bench.sh --plant: acmeter-cli serve collecting a whole plant, against
Node-RED with node-red-contrib-modbus (what a plant would use instead) and
against mbpoll, with growth, dead meters, the serial line's floor and a
soak. A benchmark, not a test: goals are reported, not asserted.

Every poll is counted where it lands: each simulator logs the requests it
receives (CLOCK_MONOTONIC us), so acmeter and Node-RED are judged by the
same logs. See bench/README.md, "The plant".
"""
import json
import math
import os
import re
import select
import shutil
import socket
import subprocess
import termios
import time
import urllib.request

from . import procs
from .rows import progress
from .stats import intervals_ms, median, pct, ratio
from .table import Table, fmt, met, x

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NODE_RED_DIR = os.path.join(ROOT, "bench", "node-red")

INTERVAL_MS = 1000
ON_TIME = 0.10          # an interval held within 10 %
GATEWAYS = 32
UNITS = 8
PTY_LINES = 2
PTY_METERS = 4
GROWTH = (1, 8, 32)     # gateways of 8 units: 8, 64 and 256 meters
DEAD_UNITS = (9, 10)    # asked on every gateway; it answers 1..8 only
DEAD_PTY = 5            # asked on every pty line; it answers 1..4 only
SCRAPE_S = 15           # the plant run is scraped as a Prometheus commonly is
DEAD_SCRAPE_S = 5       # the dead meters' run, for its rounds
WARM_S = 5              # after every meter has been asked once
SOAK_MIN = 30
KILL_DOWN_S = 5         # a killed gateway stays away this long each minute

# On the wire at 9600 baud 8N1: the request (8 bytes) and the answer (57).
BAUD = 9600
BITS_PER_BYTE = 10
REQUEST_BYTES, ANSWER_BYTES = 8, 57


def char_ms():
    return BITS_PER_BYTE / BAUD * 1000


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes((crc & 0xFF, crc >> 8))


def poll_request(address):
    """Function 3, 26 holding registers from 0: what every master here asks."""
    pdu = bytes((address, 3, 0, 0, 0, 26))
    return pdu + crc16(pdu)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ------------------------------------------------------------ the plant


class Gateway:
    """acmeter-sim --tcp: a Modbus TCP gateway with UNITS meters behind it,
    its request log at WORK/NAME.log. It keeps its port across a restart
    (the simulator binds with SO_REUSEADDR)."""
    kind = "tcp"

    def __init__(self, binary, work, name, units=UNITS):
        self.binary, self.name = binary, name
        self.addresses = ",".join(str(u) for u in range(1, units + 1))
        self.log = os.path.join(work, name + ".log")
        self.out = os.path.join(work, name + ".out")
        self.port = 0
        open(self.log, "a").close()
        self.start()

    def start(self):
        open(self.out, "w").close()
        self.proc = procs.start([self.binary, "--tcp", str(self.port), "--address",
                                 self.addresses, "--log", self.log], log=self.out)
        if not procs.wait_for(lambda: "PORT " in _read(self.out) or self.proc.poll() is not None,
                              10) or self.proc.poll() is not None:
            raise RuntimeError(f"gateway {self.name} did not start: {_read(self.out).strip()}")
        self.link = next(l.split()[1] for l in _read(self.out).splitlines()
                         if l.startswith("PORT "))
        self.port = int(self.link.rsplit(":", 1)[1])

    def stop(self):
        procs.stop(self.proc)

    def requests(self):
        return _log(self.log, self.kind)


class PtyLine(procs.Simulator):
    """acmeter-sim --pace on a pty: one RS-485 line with its meters."""
    kind = "rtu"

    def __init__(self, binary, work, name, meters=PTY_METERS):
        super().__init__(binary, work, name, [
            "--pace", "--address", ",".join(str(a) for a in range(1, meters + 1))])

    def requests(self):
        return _log(self.log, self.kind)


def _read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def _log(path, kind):
    """(us, address) of every request logged: the unit id of a Modbus TCP
    request (after the 6-byte MBAP head), the first byte of an RTU frame."""
    out = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 2:
                continue
            h = parts[1]
            try:
                out.append((int(parts[0]), int(h[12:14] if kind == "tcp" else h[0:2], 16)))
            except ValueError:
                pass
    return out


class Plant:
    def __init__(self, build, work):
        self.b, self.work = build, work
        progress(f"starting the plant: {GATEWAYS} gateways of {UNITS} meters, "
                 f"{PTY_LINES} paced lines of {PTY_METERS}")
        self.gateways = [Gateway(build.sim, work, f"gw{k:02d}") for k in range(GATEWAYS)]
        self.lines = [PtyLine(build.sim, work, f"line{chr(65 + k)}") for k in range(PTY_LINES)]
        # The rows beside: mbpoll's gateway, and the smaller plants of the
        # growth row, each on gateways of its own so that they can run at once.
        self.mbpoll_gw = Gateway(build.sim, work, "gw-mbpoll")
        self.growth_gws = {n: [Gateway(build.sim, work, f"gw-g{n}-{k}") for k in range(n)]
                           for n in GROWTH if n != GATEWAYS}
        self.growth_gws[GATEWAYS] = self.gateways

    def config(self, path, gateways, lines, units=None, pty_meters=None):
        """serve's TOML file for these gateways and lines, listening on a
        free port of 127.0.0.1."""
        units = units or list(range(1, UNITS + 1))
        pty_meters = pty_meters or list(range(1, PTY_METERS + 1))
        text = ['listen = "127.0.0.1:0"', f"interval = {INTERVAL_MS}", ""]
        for port, meters in ([(g.link, units) for g in gateways] +
                             [(l.link, pty_meters) for l in lines]):
            text += ["[[line]]", f'port = "{port}"']
            if not port.startswith("tcp://"):
                text.append(f"baud = {BAUD}")
            for a in meters:
                text += ["[[line.meter]]", f"address = {a}"]
            text.append("")
        with open(path, "w") as f:
            f.write("\n".join(text))
        return path


class Serve:
    """acmeter-cli serve --config FILE, its stderr in WORK/NAME.err."""

    def __init__(self, cli, config, err):
        self.err = err
        self.proc = procs.start([cli, "serve", "--config", config], log=err)
        if not procs.wait_for(lambda: "serving http" in _read(err) or self.proc.poll() is not None,
                              15) or self.proc.poll() is not None:
            raise RuntimeError(f"acmeter-cli serve did not start: {_read(err).strip()}")
        self.url = re.search(r"serving (http://\S+)", _read(err)).group(1)

    def scrape(self):
        """GET /metrics; "" where it fails (the run goes on without it)."""
        try:
            with urllib.request.urlopen(self.url, timeout=5) as r:
                return r.read().decode()
        except OSError:
            return ""


def line_rounds(text):
    """{port: seconds} of acmeter_line_round_seconds in a scrape."""
    out = {}
    for m in re.finditer(r'^acmeter_line_round_seconds\{port="([^"]*)"\} (\S+)$', text, re.M):
        out[m.group(1)] = float(m.group(2))
    return out


# ------------------------------------------------------- measuring a run


def asked(sims, since_us):
    """(sim name, address) of every meter asked since `since_us`."""
    seen = set()
    for s in sims:
        for t, a in s.requests():
            if t >= since_us:
                seen.add((s.name, a))
    return seen


def wait_polling(sims, meters, since_us, seconds, who):
    """Until each of `meters` ((sim name, address)) has been asked."""
    want = set(meters)
    if not procs.wait_for(lambda: want <= asked(sims, since_us), seconds, 0.2):
        missing = sorted(want - asked(sims, since_us))
        raise RuntimeError(f"{who} does not poll {len(missing)} meters "
                           f"(first: {missing[0][0]} unit {missing[0][1]})")


def poll_times(sims, meters, t0, t1):
    """{(sim, address): [us]} of the requests to `meters` within [t0, t1]."""
    want = set(meters)
    out = {m: [] for m in meters}
    for s in sims:
        for t, a in s.requests():
            if t0 <= t <= t1 and (s.name, a) in want:
                out[(s.name, a)].append(t)
    return out


def on_time(times, interval_ms=INTERVAL_MS):
    """Each meter's intervals, held within ON_TIME of the interval or not:
    {"share", "n", "late", "period": sorted intervals (ms), "polls"}."""
    iv = []
    for ts in times.values():
        iv.extend(intervals_ms(ts))
    iv.sort()
    good = sum(1 for v in iv if abs(v - interval_ms) <= ON_TIME * interval_ms)
    return {"share": good / len(iv) * 100 if iv else math.nan, "n": len(iv),
            "late": len(iv) - good, "period": iv, "polls": sum(len(t) for t in times.values())}


def measure(procs_, sims, meters, seconds, during=None):
    """CPU (per-thread run time) and RSS of `procs_` ({name: Popen}) over
    `seconds`, and the polls of `meters` the simulators logged meanwhile.
    `during(until)` runs meanwhile and returns when `until` (monotonic) is
    reached."""
    t0 = procs.now_us()
    cpu = procs.CpuWatch(procs_)
    busy0 = procs.machine_busy()
    end = time.monotonic() + seconds
    extra = during(end) if during else None
    time.sleep(max(0.0, end - time.monotonic()))
    c = cpu.read()
    t1 = procs.now_us()
    r = {"cpu": {k: v[1] for k, v in c.items()},
         "rss": {k: procs.rss_kb(p.pid) for k, p in procs_.items()},
         "hwm": {k: _status_kb(p.pid, "VmHWM") for k, p in procs_.items()},
         "seconds": (t1 - t0) / 1e6, "busy": procs.busy_percent(busy0, procs.machine_busy()),
         "times": poll_times(sims, meters, t0, t1), "t0": t0, "t1": t1, "extra": extra}
    r["on_time"] = on_time(r["times"])
    return r


def _status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def per_poll_us(cpu_pct, seconds, polls):
    """Run time per poll in microseconds, from % of a core over `seconds`."""
    return cpu_pct / 100 * seconds / polls * 1e6 if polls else math.nan


def meters_of(sims, units):
    return [(s.name, a) for s in sims for a in units]


# ------------------------------------------------------------ the runs


def turnaround(line, polls=20):
    """The meter's turnaround on a paced pty, as a master sees it: a request
    written at 9600 baud 8N1, then the time to its answer's first byte and
    to its last (the simulator's own processing, then its pacing). Run
    before any collector opens the line. {"turnaround", "answer", "receive",
    "round"} in ms (medians), "round" being four meters asked back to back."""
    fd = os.open(line.link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        a = termios.tcgetattr(fd)
        a[0] = 0                                               # iflag: raw
        a[1] = 0                                               # oflag
        a[2] = termios.CS8 | termios.CREAD | termios.CLOCAL    # 8N1
        a[3] = 0                                               # lflag
        a[4] = a[5] = termios.B9600
        a[6][termios.VMIN], a[6][termios.VTIME] = 0, 0
        termios.tcsetattr(fd, termios.TCSANOW, a)
        termios.tcflush(fd, termios.TCIOFLUSH)
        first_log = len(line.requests())

        def ask(address):
            sent = procs.now_us()
            os.write(fd, poll_request(address))
            got, first = b"", None
            deadline = time.monotonic() + 1
            while len(got) < ANSWER_BYTES and time.monotonic() < deadline:
                if select.select([fd], [], [], 0.2)[0]:
                    chunk = os.read(fd, 256)
                    if first is None:
                        first = procs.now_us()
                    got += chunk
            if len(got) != ANSWER_BYTES:
                raise RuntimeError(f"no answer from {line.name} unit {address} to the probe")
            return sent, first, procs.now_us()

        samples = []
        for i in range(polls):
            samples.append(ask(1 + i % PTY_METERS))
            time.sleep(0.02)
        rounds = []
        for _ in range(5):
            t = [ask(a) for a in range(1, PTY_METERS + 1)]
            rounds.append((t[-1][2] - t[0][0]) / 1000)
            time.sleep(0.05)
        logged = [t for t, _ in line.requests()[first_log:first_log + polls]]
    finally:
        os.close(fd)
    r = {"turnaround": median([(f - s) / 1000 for s, f, _ in samples]),
         "answer": median([(e - f) / 1000 for _, f, e in samples]),
         "round": median(rounds), "polls": polls}
    if len(logged) == polls:
        r["receive"] = median([(t - s) / 1000 for (s, _, _), t in zip(samples, logged)])
        r["after_log"] = median([(f - t) / 1000 for (_, f, _), t in zip(samples, logged)])
    return r


def main_run(o, plant, work):
    """acmeter-cli serve over the whole plant, scraped every SCRAPE_S, with
    mbpoll polling a gateway of its own meanwhile; with --long, the soak."""
    progress(f"acmeter-cli serve over the plant, {o.plant_seconds:g} s, mbpoll beside it")
    sims = plant.gateways + plant.lines
    meters = meters_of(plant.gateways, range(1, UNITS + 1)) + \
        meters_of(plant.lines, range(1, PTY_METERS + 1))
    cfg = plant.config(os.path.join(work, "plant.toml"), plant.gateways, plant.lines)
    since = procs.now_us()
    serve = Serve(plant.b.cli, cfg, os.path.join(work, "serve.plant.err"))
    mb = procs.start(["mbpoll", "-m", "tcp", "-a", "1", "-r", "1", "-c", "26", "-l",
                      str(INTERVAL_MS), "-p", str(plant.mbpoll_gw.port), "127.0.0.1"],
                     log=os.path.join(work, "mbpoll.log"))
    wait_polling(sims, meters, since, 30, "acmeter-cli serve")
    wait_polling([plant.mbpoll_gw], [(plant.mbpoll_gw.name, 1)], since, 10, "mbpoll")
    time.sleep(WARM_S)

    def scrapes(until):
        rounds, costs, size = [], [], 0
        # Every SCRAPE_S, and once near the end of a shorter run.
        while (wait := min(SCRAPE_S, until - time.monotonic() - 1)) > 0:
            time.sleep(wait)
            before = procs.cpu_ns(serve.proc.pid)
            text = serve.scrape()
            if text:
                costs.append((procs.cpu_ns(serve.proc.pid) - before) / 1e6)
                rounds.append(line_rounds(text))
                size = len(text)
        return {"rounds": rounds, "scrape_ms": costs, "bytes": size}

    r = measure({"acmeter": serve.proc, "mbpoll": mb}, sims + [plant.mbpoll_gw],
                meters + [(plant.mbpoll_gw.name, 1)], o.plant_seconds, scrapes)
    mb_times = r["times"].pop((plant.mbpoll_gw.name, 1))
    r["mbpoll_polls"] = len(mb_times)
    r["mbpoll_period"] = sorted(intervals_ms(mb_times))
    r["on_time"] = on_time(r["times"])
    r["polls"] = r["on_time"]["polls"]
    r["meters"] = len(meters)
    procs.stop(mb)
    # The serial lines' rounds, by the metric and from the request logs.
    pty_ports = {l.link for l in plant.lines}
    r["serial_rounds"] = [v for s in r["extra"]["rounds"] for p, v in s.items() if p in pty_ports]
    r["serial_log_rounds"] = log_rounds(plant.lines, r["t0"], r["t1"])
    if o.long:
        r["soak"] = soak(plant, serve)
    procs.stop(serve.proc)
    return r


def log_rounds(lines, t0, t1):
    """From each pty line's log: the first request of a round to its last
    (meters 1..4 in turn), in ms."""
    out = []
    for l in lines:
        reqs = [(t, a) for t, a in l.requests() if t0 <= t <= t1]
        for k in range(len(reqs) - PTY_METERS + 1):
            run = reqs[k:k + PTY_METERS]
            if [a for _, a in run] == list(range(1, PTY_METERS + 1)):
                out.append((run[-1][0] - run[0][0]) / 1000)
    return out


def soak(plant, serve):
    """SOAK_MIN minutes more of the whole plant; each minute one gateway
    (in turn) is killed and, KILL_DOWN_S later, started again on its port.
    RSS growth of acmeter-cli serve, and how soon each restarted gateway
    was polled again."""
    progress(f"soak: {SOAK_MIN} minutes, a gateway killed and restarted every minute (--long)")
    pid = serve.proc.pid
    rss0 = procs.rss_kb(pid)
    samples, back = [], []
    start = time.monotonic()
    for minute in range(SOAK_MIN):
        g = plant.gateways[minute % len(plant.gateways)]
        g.stop()
        time.sleep(KILL_DOWN_S)
        t_up = procs.now_us()
        g.start()
        procs.wait_for(lambda: any(t > t_up for t, _ in g.requests()), 15, 0.1)
        later = [t for t, _ in g.requests() if t > t_up]
        back.append((later[0] - t_up) / 1e6 if later else math.nan)
        time.sleep(max(0.0, start + 60 * (minute + 1) - time.monotonic()))
        samples.append(procs.rss_kb(pid))
        if (minute + 1) % 5 == 0:
            progress(f"soak {minute + 1} min, acmeter-cli RSS {samples[-1]} kB")
    return {"rss0": rss0, "rss": samples, "back": back,
            "cpu_s": procs.cpu_ns(pid) / 1e9}


def node_red_available(o):
    """Installs Node-RED in bench/node-red (npm ci from its lock; npm install
    when there is no lock yet) unless it is there already. None, or why not."""
    if o.no_peer:
        return "not run (--no-peer)"
    npm, node = shutil.which("npm"), shutil.which("node")
    if not npm or not node:
        return "not run: node or npm is not installed"
    lock = os.path.join(NODE_RED_DIR, "package-lock.json")
    stamp = os.path.join(NODE_RED_DIR, "node_modules", ".package-lock.json")
    if os.path.exists(stamp) and os.path.exists(lock) and \
            os.path.getmtime(stamp) >= os.path.getmtime(lock):
        return None
    how = "ci" if os.path.exists(lock) else "install"
    progress(f"installing Node-RED: npm {how} in bench/node-red")
    # Their install scripts are not needed: TCP needs no native serial bindings.
    r = subprocess.run([npm, how, "--no-audit", "--no-fund", "--ignore-scripts"], cwd=NODE_RED_DIR,
                       stdout=subprocess.DEVNULL if how == "ci" else None, stderr=None,
                       preexec_fn=procs.die_with_parent)
    return None if r.returncode == 0 else f"not run: npm {how} failed (exit {r.returncode})"


def node_red_flow(gateways):
    """One modbus-client per gateway and one modbus-read per meter: function 3,
    26 registers from 0, every INTERVAL_MS, its outputs wired to nothing."""
    flow = [{"id": "plant", "type": "tab", "label": "plant"}]
    for k, g in enumerate(gateways):
        client = f"client{k}"
        flow.append({"id": client, "type": "modbus-client", "name": g.name, "clienttype": "tcp",
                     "bufferCommands": True, "stateLogEnabled": False, "queueLogEnabled": False,
                     "failureLogEnabled": True, "tcpHost": "127.0.0.1", "tcpPort": str(g.port),
                     "tcpType": "DEFAULT", "unit_id": 1, "commandDelay": 1,
                     "clientTimeout": "1000", "reconnectOnTimeout": True,
                     "reconnectTimeout": 2000, "parallelUnitIdsAllowed": True})
        for u in range(1, UNITS + 1):
            flow.append({"id": f"read{k}-{u}", "type": "modbus-read", "z": "plant",
                         "name": f"{g.name} unit {u}", "topic": "",
                         "showStatusActivities": False, "logIOActivities": False,
                         "showErrors": False, "unitid": str(u), "dataType": "HoldingRegister",
                         "adr": "0", "quantity": "26", "rate": str(INTERVAL_MS),
                         "rateUnit": "ms", "delayOnStart": False, "startDelayTime": "",
                         "server": client, "useIOFile": False, "ioFile": "",
                         "useIOForPayload": False, "emptyMsgOnFail": False,
                         "x": 200 + 250 * (u - 1), "y": 40 + 40 * k, "wires": [[], []]})
    return flow


def node_red_run(o, plant, work):
    why = node_red_available(o)
    if why:
        return {"failed": why}
    progress(f"Node-RED over the {GATEWAYS} gateways, {o.plant_seconds:g} s")
    user = os.path.join(work, "node-red")
    os.makedirs(user, exist_ok=True)
    flows = os.path.join(user, "flows.json")
    with open(flows, "w") as f:
        json.dump(node_red_flow(plant.gateways), f, indent=1)
    settings = os.path.join(user, "settings.js")
    # Its editor on loopback only, on a free port; nothing sent anywhere.
    with open(settings, "w") as f:
        f.write("module.exports = {\n"
                f"  uiPort: {free_port()}, uiHost: '127.0.0.1',\n"
                f"  flowFile: {json.dumps(flows)}, credentialSecret: false,\n"
                "  telemetry: { enabled: false },\n"
                "  logging: { console: { level: 'warn' } }\n};\n")
    red = os.path.join(NODE_RED_DIR, "node_modules", "node-red", "red.js")
    meters = meters_of(plant.gateways, range(1, UNITS + 1))
    since = procs.now_us()
    p = procs.start([shutil.which("node"), red, "--userDir", user, "--settings", settings],
                    log=os.path.join(work, "node-red.log"))
    try:
        wait_polling(plant.gateways, meters, since, 60, "Node-RED")
    except RuntimeError as e:
        procs.stop(p)
        return {"failed": f"{e} (see node-red.log, --keep)"}
    time.sleep(WARM_S)
    r = measure({"node-red": p}, plant.gateways, meters, o.plant_seconds)
    r["polls"] = r["on_time"]["polls"]
    r["meters"] = len(meters)
    r["version"] = _package_version("node-red"), _package_version("node-red-contrib-modbus")
    procs.stop(p)
    return r


def _package_version(name):
    try:
        with open(os.path.join(NODE_RED_DIR, "node_modules", name, "package.json")) as f:
            return json.load(f).get("version", "?")
    except (OSError, ValueError):
        return "?"


def growth_run(o, plant, work):
    """Three collectors at once, of 8, 64 and 256 meters, each over gateways
    of its own: CPU per poll and RSS by the plant's size."""
    sizes = [n * UNITS for n in GROWTH]
    progress(f"growth: {', '.join(map(str, sizes))} meters at once, {o.plant_seconds:g} s")
    serves, sims, meters = {}, [], []
    since = procs.now_us()
    for n in GROWTH:
        gws = plant.growth_gws[n]
        cfg = plant.config(os.path.join(work, f"growth{n}.toml"), gws, [])
        serves[n] = Serve(plant.b.cli, cfg, os.path.join(work, f"serve.growth{n}.err"))
        sims += gws
        meters += meters_of(gws, range(1, UNITS + 1))
    wait_polling(sims, meters, since, 30, "acmeter-cli serve (growth)")
    time.sleep(WARM_S)
    r = measure({n: s.proc for n, s in serves.items()}, sims, meters, o.plant_seconds)
    out = {}
    for n in GROWTH:
        names = {g.name for g in plant.growth_gws[n]}
        times = {m: t for m, t in r["times"].items() if m[0] in names}
        polls = sum(len(t) for t in times.values())
        out[n * UNITS] = {"cpu": r["cpu"][n], "rss": r["rss"][n], "polls": polls,
                          "per_poll": per_poll_us(r["cpu"][n], r["seconds"], polls),
                          "on_time": on_time(times)["share"]}
    for s in serves.values():
        procs.stop(s.proc)
    return {"sizes": out, "seconds": r["seconds"], "busy": r["busy"]}


def dead_run(o, plant, work):
    """The plant with 2 of the 8 meters of every gateway and 1 of the 4 of
    every pty line absent: the live meters' polls on time."""
    progress(f"dead meters: 2 of {UNITS} on every gateway, 1 of {PTY_METERS} on every line, "
             f"{o.plant_seconds:g} s")
    units = list(range(1, UNITS - len(DEAD_UNITS) + 1)) + list(DEAD_UNITS)
    pty = list(range(1, PTY_METERS)) + [DEAD_PTY]
    cfg = plant.config(os.path.join(work, "dead.toml"), plant.gateways, plant.lines, units, pty)
    live = meters_of(plant.gateways, range(1, UNITS - len(DEAD_UNITS) + 1)) + \
        meters_of(plant.lines, range(1, PTY_METERS))
    sims = plant.gateways + plant.lines
    since = procs.now_us()
    serve = Serve(plant.b.cli, cfg, os.path.join(work, "serve.dead.err"))
    wait_polling(sims, live, since, 30, "acmeter-cli serve (dead meters)")
    # Past the first round, which spends every try on each absent meter.
    first_round = (len(DEAD_UNITS) * 3 + 1) * INTERVAL_MS / 1000
    time.sleep(first_round + WARM_S)

    def rounds(until):
        over = []
        while time.monotonic() + DEAD_SCRAPE_S < until:
            time.sleep(DEAD_SCRAPE_S)
            over.append(sum(1 for v in line_rounds(serve.scrape()).values()
                            if v > INTERVAL_MS / 1000))
        return over

    r = measure({"acmeter": serve.proc}, sims, live, o.plant_seconds, rounds)
    r["meters"] = len(live)
    r["dead"] = len(plant.gateways) * len(DEAD_UNITS) + len(plant.lines)
    # The rounds that came late for a meter: intervals past 110 %.
    late = [v for v in r["on_time"]["period"] if v > (1 + ON_TIME) * INTERVAL_MS]
    r["late"] = late
    procs.stop(serve.proc)
    return r


def run_plant(o, build, work):
    build.require("cli", "sim")
    if not shutil.which("mbpoll"):
        raise RuntimeError("mbpoll is not installed")
    plant = Plant(build, work)
    r = {"load_start": os.getloadavg()[0]}
    progress("the meter's turnaround on a paced line (a probe master in Python)")
    r["turnaround"] = turnaround(plant.lines[0])
    r["main"] = main_run(o, plant, work)
    r["node_red"] = node_red_run(o, plant, work)
    r["growth"] = growth_run(o, plant, work)
    r["dead"] = dead_run(o, plant, work)
    return report(o, r)


# ------------------------------------------------------------ the table

COLUMNS = (("row", 38), ("acmeter", 22), ("peer / anchor (same run)", 32), ("ratio", 8),
           ("goal", 18), ("met", 0))


def _ms3(v):
    return "/".join(fmt("%.0f", a) for a in v)


def _period(p):
    return (pct(p, 0.5), pct(p, 0.99), pct(p, 1)) if p else (math.nan,) * 3


def report(o, r):
    t = Table(COLUMNS)
    m, nr = r["main"], r["node_red"]
    peer = "failed" not in nr
    secs = o.plant_seconds

    # P1-P3: the plant against Node-RED
    a_cpu = m["cpu"]["acmeter"]
    n_cpu = nr["cpu"]["node-red"] if peer else math.nan
    rr = ratio(a_cpu, n_cpu)
    t.row(f"P1 CPU, whole process, {secs:.0f} s", fmt("%.2f %% of a core", a_cpu),
          fmt("%.2f %% Node-RED", n_cpu) if peer else "Node-RED " + nr["failed"], x(rr),
          "<= 0.20x Node-RED", met(rr <= 0.2) if peer else "")
    t.note(f"per-thread run time; acmeter: {m['meters']} meters ({GATEWAYS} gateways x {UNITS}, "
           f"{PTY_LINES} paced lines x {PTY_METERS}), {m['polls']} polls logged, scraped every "
           f"{SCRAPE_S} s (a scrape {fmt('%.1f', median(m['extra']['scrape_ms']))} ms, "
           f"{m['extra']['bytes'] // 1024} kB)")
    if peer:
        t.note(f"Node-RED {nr['version'][0]} + node-red-contrib-modbus {nr['version'][1]}: "
               f"{nr['meters']} meters, the gateways only (its serial nodes need native "
               f"bindings), {nr['polls']} polls logged; run after acmeter, against the same "
               f"simulators")
    a_pp = per_poll_us(a_cpu, m["seconds"], m["polls"])
    n_pp = per_poll_us(n_cpu, nr["seconds"], nr["polls"]) if peer else math.nan
    t.row("   CPU per poll", fmt("%.1f us", a_pp), fmt("%.1f us", n_pp) if peer else "-",
          x(ratio(a_pp, n_pp)) if peer else "", "(info)")
    scraped = sum(m["extra"]["scrape_ms"]) / 1000 / m["seconds"] * 100
    t.row("   without its scrapes", fmt("%.2f %% of a core", a_cpu - scraped), "",
          x(ratio(a_cpu - scraped, n_cpu)) if peer else "", "(info)")
    g256 = r["growth"]["sizes"].get(GATEWAYS * UNITS)
    if g256:
        rr = ratio(g256["cpu"], n_cpu)
        t.row(f"   only the {GATEWAYS * UNITS} gateway meters",
              fmt("%.2f %% of a core", g256["cpu"]),
              fmt("%.2f %% Node-RED", n_cpu) if peer else "-", x(rr), "<= 0.20x Node-RED",
              met(rr <= 0.2) if peer else "")
        t.note("what Node-RED polls: acmeter's figure from the growth run below (the same "
               "gateways, not scraped)")
    a_rss = m["rss"]["acmeter"]
    n_rss = nr["rss"]["node-red"] if peer else math.nan
    rr = ratio(a_rss, n_rss)
    t.row(f"P2 RSS after {secs:.0f} s", fmt("%.1f MB", a_rss / 1024),
          fmt("%.1f MB Node-RED", n_rss / 1024) if peer else "-", x(rr), "<= 0.25x Node-RED",
          met(rr <= 0.25) if peer else "")
    t.note(f"peak (VmHWM): acmeter {m['hwm']['acmeter'] / 1024:.1f} MB" +
           (f", Node-RED {nr['hwm']['node-red'] / 1024:.1f} MB" if peer else ""))
    ot = m["on_time"]
    not_ = nr["on_time"] if peer else None
    t.row("P3 polls on time (interval +-10 %)", fmt("%.2f %%", ot["share"]),
          fmt("%.2f %% Node-RED", not_["share"]) if peer else "-", "", ">= 99 %",
          met(ot["share"] >= 99))
    t.note(f"per meter, from the simulators' request logs: {ot['n'] - ot['late']}/{ot['n']} "
           f"intervals within {INTERVAL_MS * (1 - ON_TIME):.0f}-{INTERVAL_MS * (1 + ON_TIME):.0f}"
           f" ms" + (f"; Node-RED {not_['n'] - not_['late']}/{not_['n']}" if peer else ""))
    t.note(f"interval p50/p99/max, ms: acmeter {_ms3(_period(ot['period']))}" +
           (f", Node-RED {_ms3(_period(not_['period']))}" if peer else "") +
           f"; machine busy {m['busy']:.0f} %" + (f" / {nr['busy']:.0f} %" if peer else ""))

    # G: growth
    g = r["growth"]["sizes"]
    sizes = sorted(g)
    for n in sizes:
        base = g[sizes[0]]["per_poll"]
        rr = ratio(g[n]["per_poll"], base)
        last = n == sizes[-1]
        t.row(("G  " if n == sizes[0] else "   ") + f"CPU per poll, {n} meters",
              fmt("%.1f us", g[n]["per_poll"]),
              "" if n == sizes[0] else fmt(f"%.1f us at {sizes[0]}", base),
              "" if n == sizes[0] else x(rr), f"<= 1.20x at {sizes[0]}" if last else "(info)",
              met(rr <= 1.2) if last else "")
    t.row("   RSS, " + "/".join(map(str, sizes)) + " meters",
          "/".join(fmt("%.1f", g[n]["rss"] / 1024) for n in sizes) + " MB", "",
          x(ratio(g[sizes[-1]]["rss"], g[sizes[0]]["rss"])), "flat (info)")
    t.note(f"three collectors at once over gateways of their own, {r['growth']['seconds']:.0f} s; "
           "polls on time " + "/".join(fmt("%.1f", g[n]["on_time"]) for n in sizes) + " %; "
           "CPU " + "/".join(fmt("%.2f", g[n]["cpu"]) for n in sizes) + " % of a core")

    # M: against mbpoll, per poll
    mb_pp = per_poll_us(m["cpu"]["mbpoll"], m["seconds"], m["mbpoll_polls"])
    rr = ratio(a_pp, mb_pp)
    t.row("M  CPU per poll against mbpoll", fmt("%.1f us", a_pp), fmt("%.1f us mbpoll", mb_pp),
          x(rr), "<= 1.50x mbpoll", met(rr <= 1.5))
    small = g[sizes[0]]["per_poll"]
    t.note(f"mbpoll -m tcp -a 1 -r 1 -c 26 -l {INTERVAL_MS} on a gateway of its own during the "
           f"plant run, {m['mbpoll_polls']} polls (period p50 "
           f"{fmt('%.0f', pct(m['mbpoll_period'], 0.5))} ms: -l pauses after each answer); "
           f"acmeter at {sizes[0]} meters: {fmt('%.1f', small)} us, "
           f"{x(ratio(small, mb_pp))}")

    # D: dead meters
    d = r["dead"]
    dt = d["on_time"]
    t.row("D  dead meters: live polls on time", fmt("%.2f %%", dt["share"]), "", "", ">= 95 %",
          met(dt["share"] >= 95))
    over = d["extra"] or []
    t.note(f"{d['dead']} absent meters ({len(DEAD_UNITS)} per gateway, 1 per line), "
           f"{d['meters']} live: {dt['n'] - dt['late']}/{dt['n']} intervals on time; interval "
           f"p50/p99/max {_ms3(_period(dt['period']))} ms; {len(d['late'])} late, longest "
           f"{fmt('%.0f', max(d['late']) if d['late'] else math.nan)} ms; scrapes showing a "
           f"round past its interval: {sum(1 for v in over if v)}/{len(over)}")

    # S: the serial line's round against its floor
    ta = r["turnaround"]
    wire = (REQUEST_BYTES + ANSWER_BYTES) * char_ms()
    floor = PTY_METERS * (wire + ta["turnaround"])
    sr = m["serial_rounds"]
    rnd = median(sr) * 1000 if sr else math.nan
    rr = ratio(rnd, floor)
    t.row(f"S  round of {PTY_METERS} meters, 9600 baud", fmt("%.1f ms", rnd),
          fmt("%.1f ms floor", floor), x(rr), "<= 1.10x floor", met(rr <= 1.1))
    t.note(f"acmeter_line_round_seconds, median of {len(sr)} scrapes over {PTY_LINES} lines, "
           f"max {fmt('%.1f', max(sr) * 1000 if sr else math.nan)} ms; floor: {PTY_METERS} x "
           f"({REQUEST_BYTES}+{ANSWER_BYTES} bytes x 10 bits / 9600 = {wire:.1f} ms + the "
           f"meter's turnaround {ta['turnaround']:.2f} ms)")
    # On the pty the request takes no time and the answer's last byte is
    # read as it is put there: the answer's first to last byte as measured.
    pty_floor = PTY_METERS * (ta["answer"] + ta["turnaround"])
    t.note(f"turnaround: a probe master in Python, {ta['polls']} polls, request written to the "
           f"answer's first byte (receive {fmt('%.2f', ta.get('receive'))} ms + after the log "
           f"{fmt('%.2f', ta.get('after_log'))} ms); the answer itself took "
           f"{ta['answer']:.1f} ms")
    t.note(f"a pty carries the request at once: its own floor, {PTY_METERS} x (turnaround + "
           f"answer), is {pty_floor:.1f} ms ({x(ratio(rnd, pty_floor))}); the probe's "
           f"{PTY_METERS} polls back to back took "
           f"{ta['round']:.1f} ms; from the logs, first to last request of a round "
           f"{fmt('%.1f', median(m['serial_log_rounds']))} ms (median of "
           f"{len(m['serial_log_rounds'])})")

    # L: soak
    if "soak" in m:
        s = m["soak"]
        growth = s["rss"][-1] - s["rss0"]
        t.row(f"L  RSS growth over {SOAK_MIN} min", f"{growth} kB", "", "", "< 1024 kB",
              met(growth < 1024))
        t.note(f"a gateway killed every minute and restarted {KILL_DOWN_S} s later on its port; "
               f"RSS every 5 min: " + " ".join(str(v) for v in s["rss"][4::5]) + " kB; polled "
               f"again after the restart in median {fmt('%.2f', median(s['back']))} s, max "
               f"{fmt('%.2f', max(s['back']))} s")
    else:
        t.row(f"L  RSS growth over {SOAK_MIN} min", "(--long)", "", "", "< 1024 kB")

    head = [f"acmeter plant benchmark, {time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} "
            f"cores, load average {r['load_start']:.2f} at start, {os.getloadavg()[0]:.2f} at end",
            f"plant: {GATEWAYS} gateways (acmeter-sim --tcp, units 1-{UNITS}) and {PTY_LINES} "
            f"paced pty lines (acmeter-sim --pace, meters 1-{PTY_METERS}, 9600 baud 8N1), every "
            f"meter every {INTERVAL_MS} ms"]
    return "\n" + "\n".join(head) + "\n\n" + t.text() + "\n"
