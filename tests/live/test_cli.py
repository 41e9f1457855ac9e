"""The orvelis-live command: bad ports are one line and status 2, a stop signal ends it with
status 0, and the endpoints answer before any stream has come."""

import json
import signal
import socket
import subprocess
import sys

import pytest

from conftest import LIVE


@pytest.mark.parametrize("args,message", [
    (["--udp", "70000"], "--udp 70000: a port is 0 to 65535"),
    (["--udp", "0", "--http", "-1"], "--http -1: a port is 0 to 65535"),
    (["--udp", "0", "--bind", "256.0.0.1"], "cannot serve on 256.0.0.1"),
])
def test_bad_arguments_are_one_line(args, message):
    r = subprocess.run([sys.executable, LIVE, *args], capture_output=True, text=True, timeout=30)
    assert r.returncode == 2
    assert message in r.stderr and len(r.stderr.strip().splitlines()) == 1


def test_a_port_in_use_is_one_line():
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        port = s.getsockname()[1]
        r = subprocess.run([sys.executable, LIVE, "--udp", str(port)], capture_output=True,
                           text=True, timeout=30)
    assert r.returncode == 2
    assert f"cannot receive on UDP port {port}" in r.stderr
    assert "Traceback" not in r.stderr


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_waiting_viewer_answers_and_stops_on_a_signal(viewer, signum):
    s = viewer.status()
    assert (s["state"], s["stream_id"], s["pulses_counted"]) == ("waiting", None, 0)
    assert viewer.get("/").startswith(b"<!DOCTYPE html>")
    assert b"Chart" in viewer.get("/lib/chart.js")[:2000]
    view = json.loads(viewer.get("/view.json"))
    assert view["status"]["state"] == "waiting"
    for path in ("/matrix/Eamp.csv", "/static/../server.py", "/nothing"):
        with pytest.raises(Exception, match="404"):
            viewer.get(path)
    viewer.proc.send_signal(signum)
    assert viewer.proc.wait(timeout=10) == 0
