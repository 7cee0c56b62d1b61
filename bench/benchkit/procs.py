"""The processes of a run and what /proc says about them.

Every process the benchmark starts is registered here and stopped, by its
own id, when the run ends, however it ends.
"""
import ctypes
import glob
import os
import signal
import subprocess
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
PR_SET_PDEATHSIG = 1

_started = []
_libc = ctypes.CDLL(None, use_errno=True)


def die_with_parent(parent=os.getpid()):
    """preexec_fn of every child: the kernel sends it SIGTERM when the
    benchmark ends without its clean-up (SIGKILL, a crash, a second Ctrl-C
    in the middle of stopping), so nothing it started outlives it."""
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    if os.getppid() != parent:   # it ended before the line above
        os._exit(1)


def now_us():
    """CLOCK_MONOTONIC in microseconds: the clock of the simulator's log."""
    return time.monotonic_ns() // 1000


def start(argv, log=None, **kw):
    """Starts a program in the background, its output into the file `log`."""
    out = open(log, "ab") if log else subprocess.DEVNULL
    try:
        p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT,
                             stdin=kw.pop("stdin", subprocess.DEVNULL),
                             preexec_fn=die_with_parent, **kw)
    finally:
        if log:
            out.close()
    _started.append(p)
    return p


def adopt(p):
    """Registers a process started elsewhere, to be stopped with the rest."""
    _started.append(p)
    return p


def stop(p, timeout=5):
    """Ends one started process and reaps it."""
    if p is None or p.poll() is not None:
        return
    p.terminate()
    try:
        p.wait(timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def stop_all():
    # Each is taken off the list only once it has ended: a second signal in
    # the middle leaves the rest for the next call.
    while _started:
        stop(_started[-1])
        _started.pop()


def busy_loop(seconds):
    """A loop that keeps one core busy at normal priority for `seconds` at
    most: even a run that never gets to stop it does not leave it spinning."""
    return start(["/usr/bin/python3", "-c",
                  f"import time\nend = time.monotonic() + {seconds:.0f}\n"
                  "while time.monotonic() < end: pass"])


def wait_for(condition, seconds=10, step=0.02):
    """Retries `condition` until it holds or `seconds` pass; its last result."""
    deadline = time.monotonic() + seconds
    while True:
        ok = condition()
        if ok or time.monotonic() >= deadline:
            return ok
        time.sleep(step)


def cpu_ticks(pid):
    """utime + stime of the whole process, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def cpu_ns(pid):
    """Time on a CPU of every live thread, in nanoseconds (finer than ticks)."""
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (OSError, IndexError, ValueError):
            pass   # a thread that ended meanwhile
    return total


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def thread_id(pid, name):
    """The id of the thread of process pid named `name` (its comm), or None."""
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return None
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().strip() == name:
                    return int(tid)
        except OSError:
            pass
    return None


def machine_busy():
    """(busy, total) jiffies over all CPUs: idle and iowait are not busy."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    total = sum(v)
    return total - v[3] - v[4], total


def busy_percent(before, after):
    return (after[0] - before[0]) / max(after[1] - before[1], 1) * 100


def pty_fds(pid):
    """How many pseudo-terminal descriptors the process holds."""
    n = 0
    for fd in glob.glob(f"/proc/{pid}/fd/*"):
        try:
            n += os.readlink(fd).startswith("/dev/pts/")
        except OSError:
            pass
    return n


class CpuWatch:
    """CPU of a set of processes between two readings."""

    def __init__(self, procs):
        self.procs = procs
        self.t0 = now_us()
        self.ticks = {k: cpu_ticks(p.pid) for k, p in procs.items()}
        self.ns = {k: cpu_ns(p.pid) for k, p in procs.items()}

    def read(self):
        """Percent of one core per process: (from ticks, from ns)."""
        secs = (now_us() - self.t0) / 1e6
        return {k: ((cpu_ticks(p.pid) - self.ticks[k]) / CLK_TCK / secs * 100,
                    (cpu_ns(p.pid) - self.ns[k]) / 1e9 / secs * 100)
                for k, p in self.procs.items()}


class Simulator:
    """acmeter-sim on a pty with a link at WORK/NAME, its request log at
    WORK/NAME.log and its control lines fed through a pipe."""

    def __init__(self, binary, work, name, options=()):
        self.name = name
        self.link = os.path.join(work, name)
        self.log = self.link + ".log"
        self.out = self.link + ".out"
        open(self.log, "a").close()
        self.proc = start([binary, "--link", self.link, "--log", self.log, *options],
                          log=self.out, stdin=subprocess.PIPE)
        if not wait_for(lambda: "PORT " in self._output(), 10):
            raise RuntimeError(f"simulator {name} did not start")

    def _output(self):
        with open(self.out, errors="replace") as f:
            return f.read()

    def command(self, line):
        """Sends a control line and waits for its OK or ERR."""
        answers = lambda: sum(l.startswith(("OK", "ERR")) for l in self._output().splitlines())
        before = answers()
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        if not wait_for(lambda: answers() > before, 5):
            raise RuntimeError(f"simulator {self.name} did not answer '{line}'")

    def requests(self):
        """(CLOCK_MONOTONIC us, request hex) of every request logged so far."""
        out = []
        with open(self.log) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2:
                    out.append((int(parts[0]), parts[1]))
        return out

    def count(self):
        with open(self.log) as f:
            return sum(1 for _ in f)


def simulator_options(binary):
    """The options of this simulator's --help, e.g. to find --pace."""
    try:
        r = subprocess.run([binary, "--help"], capture_output=True, text=True, timeout=10,
                           preexec_fn=die_with_parent)
        return r.stdout + r.stderr
    except (OSError, subprocess.TimeoutExpired):
        return ""


def install_signal_exits():
    """SIGTERM and SIGHUP end the run as Ctrl-C does, through its clean-up."""
    def _exit(signum, _frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, _exit)
    signal.signal(signal.SIGHUP, _exit)
