"""Shared helpers of the orvelis-live tests: the package on the path, simulated pairs, orvelis
runs whose event stream a test socket captures, and the viewer as a process."""

import os
import re
import socket
import subprocess
import sys
import threading
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(ROOT, "tools")
LIVE = os.path.join(TOOLS, "orvelis-live")
sys.path.insert(0, TOOLS)

ORVELIS = os.environ.get("ORVELIS_BINARY", os.path.join(ROOT, "build/release/orvelis"))
SIM = os.environ.get("ORVELIS_SIM_BINARY", os.path.join(ROOT, "build/release/orvelis-sim"))
SEND = os.environ.get("ORVELIS_SEND_BINARY", os.path.join(ROOT, "build/release/orvelis-send"))
MATRIX_FILES = ("Eamp", "Eint", "superponovanePulzy", "parametrySuperpozic")


def simulate(directory, pulses, seed, *options):
    """A simulated pair in directory: in1.dat and in2.dat."""
    subprocess.run([SIM, "--quiet", "--pulses", str(pulses), "--seed", str(seed), *options,
                    "--high", os.path.join(directory, "in1.dat"),
                    "--low", os.path.join(directory, "in2.dat"),
                    "--truth", os.path.join(directory, "truth.csv")],
                   check=True, timeout=60)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class NetworkRun:
    """`orvelis -i PORT ...` in a directory, on a port that was free a moment ago: orvelis -i
    takes no port 0, so a port that another program took in between is tried again with
    another. `port` is the one it receives on; `wait()` gives (status, output)."""

    TRIES = 5

    def __init__(self, directory, *args):
        for _ in range(self.TRIES):
            self.port = free_udp_port()
            self.proc = subprocess.Popen([ORVELIS, "-i", str(self.port), *map(str, args)],
                                         cwd=directory, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT)
            head = []
            for line in self.proc.stdout:  # up to the line that says whether it bound the port
                head.append(line)
                if line.startswith(b"Prijem pulzu: UDP port") or b"Nemohu otevrit UDP port" in line:
                    break
            if head and head[-1].startswith(b"Prijem pulzu: UDP port"):
                self.output = head
                self.thread = threading.Thread(target=self._drain, daemon=True)
                self.thread.start()
                return
            self.proc.kill()
            self.proc.wait()
        raise RuntimeError(f"orvelis -i could not bind a port in {self.TRIES} tries: "
                           f"{b''.join(head).decode(errors='replace')[-500:]}")

    def _drain(self):
        for line in self.proc.stdout:
            self.output.append(line)

    def wait(self, timeout=60):
        status = self.proc.wait(timeout=timeout)
        self.thread.join(timeout=10)
        return status, b"".join(self.output)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Capture:
    """A loopback UDP socket that keeps every datagram it receives, with its source."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUFFORCE, 64 << 20)
        except (OSError, AttributeError):
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.datagrams = []
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            try:
                data, source = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            self.datagrams.append((data, source))

    def stop(self, quiet=0.3):
        """Waits until nothing has come for `quiet` seconds, then stops."""
        count = -1
        while count != len(self.datagrams):
            count = len(self.datagrams)
            time.sleep(quiet)
        self.stopping = True
        self.thread.join()
        self.sock.close()
        return self.datagrams


def run_orvelis(directory, *args, timeout=120):
    r = subprocess.run([ORVELIS, *map(str, args)], cwd=directory, capture_output=True,
                       timeout=timeout)
    return r


def final_count(statistics_path):
    """The "Celkem pulzu" of the run-total section of the final report."""
    with open(statistics_path, "rb") as f:
        text = f.read().decode("latin-1")
    total = text.rindex("CELKOVA STATISTIKA")
    return int(re.search(r"Celkem pulzu\s+(\d+)", text[total:]).group(1))


class ViewerProcess:
    """tools/orvelis-live on free ports; `url` is its page."""

    def __init__(self):
        self.proc = subprocess.Popen([LIVE, "--udp", "0", "--http", "0"], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"UDP port (\d+) .* page at (http://\S+)", line)
        if m is None:
            self.proc.kill()
            raise RuntimeError(f"orvelis-live did not start: {line!r}")
        self.udp = int(m.group(1))
        self.url = m.group(2).rstrip("/")

    def get(self, path):
        import urllib.request

        with urllib.request.urlopen(self.url + path, timeout=10) as r:
            return r.read()

    def status(self):
        import json

        return json.loads(self.get("/status.json"))

    def wait_for(self, predicate, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            s = self.status()
            if predicate(s):
                return s
            time.sleep(0.1)
        raise AssertionError(f"viewer status never matched: {self.status()}")

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


@pytest.fixture
def viewer():
    v = ViewerProcess()
    yield v
    v.close()


def pytest_sessionfinish(session, exitstatus):
    """A file whose tests were all skipped ends with status 77, which CTest shows as skipped
    (the reason is in pytest's -rs summary)."""
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is None or exitstatus != 0:
        return
    if reporter.stats.get("skipped") and not reporter.stats.get("passed"):
        session.exitstatus = 77
