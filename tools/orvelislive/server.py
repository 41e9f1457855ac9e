"""The HTTP side of the viewer: the page's static files, the plotting library Debian ships,
and the plain endpoints that the page, scripts and tests read. The server holds the state;
the page only draws it."""

import json
import math
import os
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import numpy as np

from . import state as live_state
from . import stream as st

STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
# Chart.js as Debian's libjs-chart.js installs it; ORVELIS_LIVE_CHARTJS names another copy.
CHART_JS = ("/usr/share/javascript/chart.js/chart.min.js",
            "/usr/share/javascript/chart.js/chart.js")
FOM_EVERY = 2.0  # s between fits of the FOM slices
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
         ".css": "text/css; charset=utf-8"}


def chart_js_path():
    own = os.environ.get("ORVELIS_LIVE_CHARTJS")
    for path in ((own,) if own else ()) + CHART_JS:
        if os.path.isfile(path):
            return path
    return None


def _finite(value):
    """JSON has no NaN or infinity: such a figure is sent as null."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: _finite(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_finite(v) for v in value]
    return value


class Live:
    """The viewer's state behind one lock, and the figures derived from it for the page."""

    def __init__(self, viewer, lock):
        self.viewer, self.lock = viewer, lock
        self._fom = (None, 0.0, None)  # (run, time, fits)
        self.csv_lock = threading.Lock()  # one matrix request at a time

    def status(self):
        with self.lock:
            return _finite(self.viewer.status(time.monotonic()))

    def csv(self, name):
        """The current counts of matrix `name` as (size, chunks of bytes), or None when the run
        makes no such matrix. One matrix is served at a time: the caller holds `csv_lock`
        until the last chunk is written, and the copy of the matrix (64 MiB at most) is the
        only large piece of memory a request takes."""
        if name not in st.MATRICES:
            return None
        m = st.MATRICES.index(name)
        with self.lock:
            run = self.viewer.run
            if run is None or not run.makes(m):
                return None
            run.apply()
            matrix = None if run.matrices[m] is None else run.matrices[m].copy()
        return live_state.csv_length(matrix), live_state.csv_chunks(matrix)

    def _fits(self, run, now):
        """FOM per energy slice of the amplitude matrix, with orvelis-plot's fit."""
        from orvelisplot import data, fom
        from orvelisplot.cli import DEFAULT_SLICES, parse_slices

        old_run, when, fits = self._fom
        if old_run is run and now - when < FOM_EVERY:
            return fits
        with self.lock:
            rows, cols, counts = run.cells(st.MATRICES.index("Eamp"))
        cells = data.Cells("Eamp", rows, cols, counts)
        fits = []
        for lo, hi in parse_slices(DEFAULT_SLICES):
            try:
                f = fom.fit_slice(cells, lo, hi)
            except (ValueError, RuntimeError, FloatingPointError) as e:  # the view goes on
                fits.append({"emin": lo, "emax": hi, "counts": 0, "ok": False, "fom": None,
                             "fom_err": None, "reason": f"fit failed: {e}"})
                continue
            fits.append({"emin": lo, "emax": hi, "counts": f.counts, "ok": bool(f.ok),
                         "fom": f.fom if f.ok else None, "fom_err": f.fom_err if f.ok else None,
                         "reason": f.reason})
        self._fom = (run, now, fits)
        return fits

    def view(self):
        """Everything the page draws: the status, the binned maps, spectra, rate and FOM."""
        now = time.monotonic()
        with self.lock:
            status = self.viewer.status(now)
            run = self.viewer.run
            if run is None:
                return _finite({"status": status})
            maps = {}
            for m, name in enumerate(st.MATRICES[:2]):
                image = run.maps[m]
                y, x = np.nonzero(image)
                maps[name] = {"bins": live_state.MAP_BINS, "bin": live_state.MAP_BIN,
                              "x": x.tolist(), "y": y.tolist(), "v": image[y, x].tolist()}
            spectra = {name: run.spectra[m].tolist() for m, name in enumerate(st.MATRICES[:2])}
            used = int(np.max(np.nonzero(run.rate)[0], initial=-1)) + 1
            rate = {"width_s": run.rate_width,
                    "per_s": (run.rate[:used] / run.rate_width).tolist()}
        fits = self._fits(run, now)
        return _finite({"status": status, "maps": maps, "spectra": spectra, "rate": rate,
                        "fom": fits})


def make_handler(live):
    chart_js = chart_js_path()

    class Handler(BaseHTTPRequestHandler):
        server_version = "orvelis-live"
        timeout = 30  # s: a client that stalls gives up its request (and the matrix lock)

        def log_message(self, *args):
            pass

        def _head(self, code, kind, size):
            self.send_response(code)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(size))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()

        def _send(self, code, body, kind="text/plain; charset=utf-8"):
            self._head(code, kind, len(body))
            self.wfile.write(body)

        def _file(self, path):
            try:
                with open(path, "rb") as f:
                    body = f.read()
            except OSError:
                return self._send(404, b"not found\n")
            self._send(200, body, TYPES.get(os.path.splitext(path)[1], "application/octet-stream"))

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            if path in ("/", "/index.html"):
                return self._file(os.path.join(STATIC, "index.html"))
            if path.startswith("/static/"):
                name = path[len("/static/"):]
                if name in os.listdir(STATIC):  # only the folder's own files
                    return self._file(os.path.join(STATIC, name))
                return self._send(404, b"not found\n")
            if path == "/lib/chart.js":
                if chart_js is None:
                    return self._send(404, b"Chart.js not found: install libjs-chart.js\n")
                return self._file(chart_js)
            if path == "/status.json":
                return self._send(200, json.dumps(live.status()).encode(), "application/json")
            if path == "/view.json":
                return self._send(200, json.dumps(live.view()).encode(), "application/json")
            if path.startswith("/matrix/") and path.endswith(".csv"):
                with live.csv_lock:
                    body = live.csv(path[len("/matrix/"):-len(".csv")])
                    if body is None:
                        return self._send(404, b"no such matrix in this run\n")
                    size, chunks = body
                    self._head(200, "text/csv", size)
                    for chunk in chunks:
                        self.wfile.write(chunk)
                    return None
            return self._send(404, b"not found\n")

    return Handler


class _Server6(ThreadingHTTPServer):
    address_family = socket.AF_INET6


def make_server(live, address, port):
    kind = _Server6 if ":" in address else ThreadingHTTPServer
    server = kind((address, port), make_handler(live))
    server.daemon_threads = True
    return server


def serve_in_thread(server):
    thread = threading.Thread(target=server.serve_forever, name="orvelis-live-http", daemon=True)
    thread.start()
    return thread
