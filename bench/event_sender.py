#!/usr/bin/python3
"""Sends a synthetic orvelis event stream at a fixed rate, for the viewer's benchmark.

    event_sender.py HOST PORT RATE SECONDS

RATE events per second for SECONDS, in full batches of 39 events spread over the cells of a
plausible PSD map, then a final status and the end message. Prints the events sent and the
rate reached."""

import os
import random
import socket
import struct
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "tools"))

from orvelislive import stream as st  # noqa: E402


def main():
    host, port, rate, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
    n = st.EVENTS_PER_DATAGRAM
    rng = random.Random(1)
    # A few hundred different batches, so that the viewer counts into many cells.
    templates = []
    for _ in range(256):
        e = st.make_events(n)
        for i in range(n):
            energy = min(4095, int(rng.expovariate(1 / 600.0)))
            param = 30 + int(abs(rng.gauss(500 if rng.random() < 0.6 else 1300, 80))) % 3976
            e[i]["flags"] = 0x3
            e[i]["cells"] = [(energy, param), (min(4095, energy * 9 // 10), param), (0, 0), (0, 0)]
        templates.append(bytearray(st.batch(1, 0, 0, e)))
    views = [np.frombuffer(t, st.EVENT_DTYPE, n, 40) for t in templates]
    offsets = np.arange(n, dtype=np.uint64)
    stream_id = int.from_bytes(os.urandom(4), "little") or 1
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.connect((host, port))
    total = int(rate * seconds) // n
    per_burst = max(1, int(rate / n / 1000))  # datagrams per millisecond
    start = time.perf_counter()
    seq = 0
    while seq < total:
        due = start + seq * n / rate
        now = time.perf_counter()
        if due > now:
            time.sleep(due - now)
        for _ in range(min(per_burst, total - seq)):
            d = templates[seq % len(templates)]
            struct.pack_into("<I", d, 8, stream_id)
            struct.pack_into("<Q", d, 16, seq)
            struct.pack_into("<Q", d, 24, seq * n)
            e = views[seq % len(templates)]
            e["number"] = seq * n + offsets  # pulse numbers, and time stamps 2 us apart
            e["time_ns"] = (seq * n + offsets) * 2000
            sock.send(d)
            seq += 1
    elapsed = time.perf_counter() - start
    events = seq * n
    sock.send(st.status(stream_id, seq, events=events, pulses_counted=events,
                        kind=st.STATUS_FINAL))
    sock.send(st.end(stream_id, seq + 1, events))
    print(f"{events} {events / elapsed:.0f}")


main()
