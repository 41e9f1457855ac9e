"""The event stream of real runs rebuilds every matrix of the run byte for byte, in file mode
with pile-up detection and an export window and with network input fed by orvelis-send; the
run's own files are the same with and without the stream."""

import os
import re
import subprocess

import pytest
from hypothesis import given, settings, strategies as s

from conftest import (MATRIX_FILES, SEND, Capture, NetworkRun, final_count, run_orvelis,
                      simulate)
from orvelislive import state, stream as st

WINDOW = "0100200000501000"  # -c: energy 100..2000, parameter 50..1000
STREAM_LINES = re.compile(rb"VYSTUP UDALOSTI \(UDP [^\n]*\n[^\n]*\n[^\n]*\n")


def rebuild(datagrams):
    """The Viewer fed with the captured datagrams; every one must be taken."""
    v = state.Viewer()
    for data, source in datagrams:
        assert v.take(data, source, 0.0) == ""
    v.apply()
    return v


def check_stream(v, directory, prefix, pileup):
    run = v.run
    s = v.status(0.0)
    assert (s["state"], s["datagrams_lost"], s["events_missing"]) == ("ended", 0, 0)
    assert run.end_dropped == 0
    for m, name in enumerate(MATRIX_FILES):
        path = os.path.join(directory, f"{prefix}_{name}.csv")
        if m >= 2 and not pileup:
            assert not os.path.exists(path)
            assert not run.makes(m)
            continue
        with open(path, "rb") as f:
            assert run.csv(m) == f.read(), name
    counted = final_count(os.path.join(directory, f"{prefix}_statistics.txt"))
    assert s["events_received"] == counted == s["pulses_counted_by_run"]
    assert s["final_status"]


def events_of(datagrams):
    import numpy as np

    out = [st.make_events(0)]
    for data, _ in datagrams:
        verdict, message = st.parse(data)
        if isinstance(message, st.Batch):
            out.append(message.events)
    return np.concatenate(out)


@settings(max_examples=3, deadline=None)
@given(seed=s.integers(1, 10**6), pulses=s.integers(300, 2500), ratio=s.sampled_from(["0", "10"]),
       interval=s.sampled_from(["1", "50", "1000"]))
def test_file_run_with_pileup_and_export_rebuilds_from_its_stream(tmp_path_factory, seed, pulses,
                                                                 ratio, interval):
    d = str(tmp_path_factory.mktemp("file"))
    simulate(d, pulses, seed)
    args = ["-k", ratio, "-b", interval, "-t", "500", "-v", "2500", "-c", WINDOW]
    plain = run_orvelis(d, *args, "-o", "plain")
    capture = Capture()
    streamed = run_orvelis(d, *args, "-u", capture.port, "-o", "live")
    datagrams = capture.stop()
    assert plain.returncode == streamed.returncode == 0
    check_stream(rebuild(datagrams), d, "live", pileup=True)

    # The run's files: the same but for the stream's lines of the final report.
    for name in [f"_{m}.csv" for m in MATRIX_FILES] + ["_selectedImpulses.dat"]:
        with open(os.path.join(d, "plain" + name), "rb") as a, \
                open(os.path.join(d, "live" + name), "rb") as b:
            assert a.read() == b.read(), name
    with open(os.path.join(d, "plain_statistics.txt"), "rb") as a, \
            open(os.path.join(d, "live_statistics.txt"), "rb") as b:
        plain_text, live_text = a.read(), b.read()
    assert len(STREAM_LINES.findall(live_text)) == 1
    assert STREAM_LINES.sub(b"", live_text).replace(b"live", b"plain").replace(
        f"-u vystup pres UDP (0-neposilat, jinak UDP port)        {capture.port}".encode(),
        b"-u vystup pres UDP (0-neposilat, jinak UDP port)        0") == plain_text

    # The flags agree with what the run says of its pulses.
    e = events_of(datagrams)
    numbers = e["number"].astype(int)
    assert (numbers[1:] > numbers[:-1]).all()
    flags = e["flags"]
    exported = int(((flags & st.FLAG_EXPORTED) != 0).sum())
    m = re.search(rb"Bylo ulozeno (\d+) vybranych pulzu", streamed.stdout)
    assert exported == int(m.group(1))
    pileup = int(((flags & st.FLAG_PILEUP) != 0).sum())
    assert pileup == int(re.findall(rb"Superponovane pulzy\s+(\d+)", live_text)[-1])
    # Every pulse is counted into the pile-up parameter matrix; complete ones into Eamp.
    assert ((flags & 0x8) != 0).all()
    assert (((flags & 0x1) != 0) == ((flags & st.FLAG_INCOMPLETE) == 0)).all()


@pytest.mark.parametrize("send_args", [[], ["--drop-every", "7"]], ids=["whole", "with losses"])
def test_network_run_fed_by_orvelis_send_rebuilds_from_its_stream(tmp_path, send_args):
    d = str(tmp_path)
    simulate(d, 1200, 11)
    capture = Capture()
    run = NetworkRun(d, "-k", "10", "-t", "500", "-v", "2500", "-u", capture.port, "-o", "net")
    try:
        sent = subprocess.run([SEND, "-f", "in1.dat", "-d", "in2.dat", "--quiet", *send_args,
                               f"127.0.0.1:{run.port}"], cwd=d, timeout=60)
        status, _ = run.wait()
    finally:
        run.kill()
    datagrams = capture.stop()
    assert sent.returncode == 0 and status == 0
    check_stream(rebuild(datagrams), d, "net", pileup=True)
    if send_args:
        return
    # Without -u, the same pulses give the same files (a whole stream is the same pulses).
    run = NetworkRun(d, "-k", "10", "-t", "500", "-v", "2500", "-o", "plain")
    try:
        subprocess.run([SEND, "-f", "in1.dat", "-d", "in2.dat", "--quiet",
                        f"127.0.0.1:{run.port}"], cwd=d, timeout=60, check=True)
        assert run.wait()[0] == 0
    finally:
        run.kill()
    for name in MATRIX_FILES:
        with open(os.path.join(d, f"plain_{name}.csv"), "rb") as a, \
                open(os.path.join(d, f"net_{name}.csv"), "rb") as b:
            assert a.read() == b.read(), name


def test_sent_and_refused_add_up_on_a_closed_port(tmp_path):
    """No receiver on the port: the final report's events sent and lost are the run's count,
    and its datagrams sent and refused at least the batches, the final status and the end."""
    import socket

    d = str(tmp_path)
    simulate(d, 2000, 9)
    # A socket that holds the port, connected elsewhere: the stream's datagrams match no
    # socket, so the port answers as a closed one, and no other program can take it meanwhile.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
        holder.bind(("127.0.0.1", 0))
        holder.connect(("127.0.0.1", 1))
        r = run_orvelis(d, "-k", "10", "-b", "1", "-u", holder.getsockname()[1], "-o", "closed")
    assert r.returncode == 0
    counted = final_count(os.path.join(d, "closed_statistics.txt"))
    with open(os.path.join(d, "closed_statistics.txt"), "rb") as f:
        text = f.read()
    for report in (r.stdout, text):
        datagrams = re.search(rb"Datagramy  odeslane +(\d+)   odmitnute +(\d+)", report)
        events = re.search(rb"Udalosti   odeslane +(\d+)   ztracene +(\d+)", report)
        sent, refused = int(datagrams.group(1)), int(datagrams.group(2))
        assert int(events.group(1)) + int(events.group(2)) == counted
        assert refused > 0
        assert sent + refused >= -(-counted // st.EVENTS_PER_DATAGRAM) + 2


@pytest.mark.parametrize("address", ["bogus", "300.1.1.1", "localhost", "127.0.0.1:5000"])
def test_an_address_that_cannot_be_used_ends_start_up(tmp_path, address):
    r = run_orvelis(str(tmp_path), "-u", "5000", "-a", address, "-o", "out")
    assert r.returncode == 1
    assert b"Chybna odchozi IP adresa" in r.stdout
    assert os.listdir(tmp_path) == []


def test_a_start_up_that_fails_after_the_stream_was_opened_ends_with_status_1(tmp_path):
    capture = Capture()
    r = run_orvelis(str(tmp_path), "-u", capture.port, "-f", "missing.dat", "-o", "out")
    assert r.returncode == 1  # not an abort for a thread left running
    assert capture.stop(quiet=0.2) == []


def test_ipv6_loopback(tmp_path):
    import socket

    try:
        sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        sock.bind(("::1", 0))
    except OSError as e:
        pytest.skip(f"no IPv6 loopback here: {e}")
    sock.settimeout(5)
    simulate(str(tmp_path), 200, 3)
    r = run_orvelis(str(tmp_path), "-k", "10", "-u", sock.getsockname()[1], "-a", "::1",
                    "-o", "v6")
    assert r.returncode == 0
    verdict, message = st.parse(sock.recv(65536))
    assert verdict == "" and isinstance(message, (st.Batch, st.Status))
    assert b"VYSTUP UDALOSTI (UDP ::1 port" in r.stdout
    sock.close()
