"""Starts gpib-gateway for a test on loopback and stops it by its pid."""
import os
import re
import select
import signal
import subprocess
import tempfile
import time

READY = re.compile(r"gpib-gateway ready listen=(\S+) portmap=(\d+|system) core=(\d+) abort=(\d+)(?: prologix=(\d+))?(?: http=(\d+))?\r?\n")


def gateway_command():
    """The gateway to run: GPIB_GATEWAY, a program (or a script that execs one)."""
    path = os.environ.get("GPIB_GATEWAY")
    if not path:
        raise RuntimeError("GPIB_GATEWAY is not set: the path of gpib-gateway")
    return [path]


class Gateway:
    """One gpib-gateway process: its ports once ready, its log, a clean stop."""

    # Under Wine a start takes seconds; natively a few milliseconds.
    start_limit = float(os.environ.get("GPIB_GATEWAY_START_LIMIT", "20"))

    def __init__(self, args):
        self.args = list(args)
        self.log = tempfile.TemporaryFile(mode="w+b")
        self.proc = None
        self.portmap = self.core = self.abort = self.prologix = self.http = None
        self.ready_line = ""

    def start(self):
        """Runs the gateway; returns True once it printed its ready line, False if it exited first."""
        self.proc = subprocess.Popen(gateway_command() + self.args, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.log)
        deadline = time.monotonic() + self.start_limit
        out = b""
        while time.monotonic() < deadline:
            left = deadline - time.monotonic()
            r, _, _ = select.select([self.proc.stdout], [], [], max(0.0, min(left, 0.5)))
            if r:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                out += chunk
                m = READY.search(out.decode("utf-8", "replace"))
                if m:
                    self.ready_line = m.group(0)
                    self.portmap = None if m.group(2) == "system" else int(m.group(2))
                    self.core, self.abort = int(m.group(3)), int(m.group(4))
                    self.prologix = int(m.group(5)) if m.group(5) else None
                    self.http = int(m.group(6)) if m.group(6) else None
                    return True
            elif self.proc.poll() is not None:
                break
        # Its standard output can end a moment before its exit shows.
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        if self.proc.poll() is None:
            self.stop()
            raise RuntimeError("gpib-gateway printed no ready line within %.0f s; output %r, log:\n%s"
                               % (self.start_limit, out, self.log_text()))
        self.proc.wait(timeout=10)
        return False

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def log_text(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def stop(self):
        """SIGTERM to this process only, then SIGKILL if it does not end in 10 s; returns its exit code."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        self.proc.stdout.close()
        return self.proc.returncode
