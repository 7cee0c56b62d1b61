"""Where a build tree keeps the programs the benchmark runs.

Layouts differ between versions of the tree (acmeter at the top of the
build or under app/), so each program is looked for in the places it has
lived.
"""
import os


def _first(root, *candidates):
    for c in candidates:
        p = os.path.join(root, c)
        if os.path.isfile(p) and os.access(p, os.X_OK):
            return p
    return None


class Build:
    def __init__(self, root, acmeter=None, harness=None, sim=None):
        self.root = os.path.abspath(root)
        self.acmeter = acmeter or _first(self.root, "app/acmeter", "acmeter")
        self.harness = harness or _first(self.root, "bench/acmeter_harness", "acmeter_harness")
        self.sim = sim or _first(self.root, "sim/acmeter-sim", "acmeter-sim")
        self.bare = _first(self.root, "bench/bare_window")
        self.probe = _first(self.root, "bench/startup_probe")
        self.display_bench = _first(self.root, "bench/bench_display")
        self.peer = _first(self.root, "bench/qt_modbus_peer")
        self.trend = _first(self.root, "bench/trend_bench")
        self.cli = _first(self.root, "cli/acmeter-cli", "acmeter-cli")

    def require(self, *names):
        """Raises with one line naming what this build lacks."""
        missing = [n for n in names if not getattr(self, n)]
        if missing:
            raise RuntimeError(f"{self.root} has no {', '.join(missing)}")
        return self


class Line:
    """The serial line every master here opens: 9600 baud, 8 data bits, no
    parity, 1 stop bit (acmeter's port, the peer's and mbpoll's), paced by
    the simulator when it can."""
    BAUD = 9600
    BITS_PER_BYTE = 10   # start + 8 data + stop
    ANSWER_BYTES = 57

    def __init__(self, paced, why_not=""):
        self.paced = paced
        self.why_not = why_not

    def char_us(self):
        return self.BITS_PER_BYTE / self.BAUD * 1e6

    def last_byte_us(self, paced=None):
        """When the answer's last byte reaches the pty, from its first: the
        simulator puts byte k on the pty k character times after byte 0. 0
        where the line is not paced."""
        if not (self.paced if paced is None else paced):
            return 0
        return (self.ANSWER_BYTES - 1) * self.char_us()

    def describe(self):
        if not self.paced:
            return f"line not paced ({self.why_not}): answers arrive at once"
        answer_ms = self.ANSWER_BYTES * self.char_us() / 1000
        return (f"line paced (acmeter-sim --pace): {self.BAUD} baud 8N1, "
                f"{self.BITS_PER_BYTE} bits a byte, {answer_ms:.1f} ms per "
                f"{self.ANSWER_BYTES}-byte answer")
