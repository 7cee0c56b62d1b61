"""The X server and the session bus every window of a run shares."""
import os
import subprocess

from . import procs

# Displays other sessions on this machine use; the search starts above them.
FIRST_DISPLAY = 100
LAST_DISPLAY = 199


class Session:
    """Xvfb on the first free display from :100 (no window manager) and one
    dbus session bus; the environment for the windows of the run."""

    def __init__(self, work, width, height):
        self.work = work
        self.xvfb = None
        self.dbus = None
        self.display = None
        for n in range(FIRST_DISPLAY, LAST_DISPLAY + 1):
            if os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
                continue
            p = procs.start(["Xvfb", f":{n}", "-screen", "0", f"{width}x{height}x24",
                             "-nolisten", "tcp", "-noreset"],
                            log=os.path.join(work, "xvfb.log"))
            # Xvfb refuses a display taken meanwhile: then try the next.
            if procs.wait_for(lambda: p.poll() is not None
                              or os.path.exists(f"/tmp/.X11-unix/X{n}"), 10) and p.poll() is None:
                self.xvfb, self.display = p, f":{n}"
                break
            procs.stop(p)
        if not self.xvfb:
            raise RuntimeError("no Xvfb display could be started")

        xdg = os.path.join(work, "xdg")
        os.makedirs(xdg, mode=0o700, exist_ok=True)
        self.env = dict(os.environ, DISPLAY=self.display, XDG_RUNTIME_DIR=xdg,
                        QT_QPA_PLATFORM="xcb")
        # One session bus for every Qt program of the run; otherwise each
        # would start a bus of its own that outlives it.
        with open(os.path.join(work, "dbus.log"), "ab") as log:
            self.dbus = procs.adopt(subprocess.Popen(
                ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                stdout=subprocess.PIPE, stderr=log, text=True, env=self.env,
                preexec_fn=procs.die_with_parent))
        address = self.dbus.stdout.readline().strip()
        if not address:
            raise RuntimeError("dbus-daemon gave no address")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        os.environ.update(self.env)   # every later child inherits it

    def xdotool(self, *args, timeout=20):
        """Runs xdotool; (ok, stdout)."""
        try:
            r = subprocess.run(["xdotool", *map(str, args)], capture_output=True, text=True,
                               timeout=timeout, preexec_fn=procs.die_with_parent)
            return r.returncode == 0, r.stdout
        except subprocess.TimeoutExpired:
            return False, ""

    def find_window(self, title, timeout=20):
        """The id of the first visible window titled exactly `title`, or None."""
        ok, out = self.xdotool("search", "--sync", "--onlyvisible", "--name", f"^{title}$",
                               timeout=timeout)
        return out.split()[0] if ok and out.split() else None
