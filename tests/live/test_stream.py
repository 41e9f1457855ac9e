"""The viewer's datagram parser and its receive path (lock-on, repeats, losses, runs), against
datagrams built by hand and by hypothesis: well-formed, malformed, truncated, foreign and
repeated."""

import struct

import numpy as np

import pytest
from hypothesis import given, settings, strategies as s

from orvelislive import state, stream as st

# The example of docs/event-output.md, worked out by hand.
EXAMPLE = bytes.fromhex(
    "4F525645 01 01 0000 44332211 34000000 0500000000000000"
    "0600000000000000 0100 000000000000"
    "0700000000000000 60E3160000000000 0300 0000"
    "2C03B304 1B03B304 00000000 00000000".replace(" ", ""))


def events(rows):
    """Events from (number, time, flags, [(row, col)] * 4) rows."""
    e = st.make_events(len(rows))
    for i, (number, time_ns, flags, cells) in enumerate(rows):
        e[i]["number"], e[i]["time_ns"], e[i]["flags"] = number, time_ns, flags
        e[i]["cells"] = cells
    return e


ONE = [(7, 1500000, 0x0003, [(812, 1203), (795, 1203), (0, 0), (0, 0)])]


def test_example_of_the_format_page():
    assert st.batch(0x11223344, 5, 6, events(ONE)) == EXAMPLE
    verdict, message = st.parse(EXAMPLE)
    assert verdict == ""
    assert (message.stream, message.sequence, message.first_event) == (0x11223344, 5, 6)
    e = message.events[0]
    assert (int(e["number"]), int(e["time_ns"]), int(e["flags"])) == (7, 1500000, 3)
    assert e["cells"].tolist() == [[812, 1203], [795, 1203], [0, 0], [0, 0]]


def test_status_and_end_fields_at_their_offsets():
    data = st.status(9, 2, events=11, pulses_read=22, pulses_counted=33, gain_ratio=9.5,
                     time_with_loss_s=1.25, kind=st.STATUS_FINAL, gain_state=2, run_flags=1)
    assert len(data) == 24 + 152
    body = data[24:]
    assert struct.unpack_from("<QQQ", body, 0) == (11, 22, 33)
    assert struct.unpack_from("<d", body, 64) == (1.25,)
    assert struct.unpack_from("<d", body, 120) == (9.5,)
    assert body[144:147] == bytes([2, 2, 1])
    verdict, message = st.parse(data)
    assert verdict == "" and message.fields["gain_ratio"] == 9.5
    assert st.end(9, 3, 40, 2)[24:] == struct.pack("<QQ", 40, 2)


def _with(data, offset, value_bytes):
    return data[:offset] + value_bytes + data[offset + len(value_bytes):]


# Each row: a damage done to the example, and the verdict it must give.
DAMAGED = [
    ("empty", b"", "short"),
    ("header only, cut", EXAMPLE[:23], "short"),
    ("magic", _with(EXAMPLE, 0, b"ORVP"), "magic"),
    ("version 2", _with(EXAMPLE, 4, b"\x02"), "version"),
    ("type 0", _with(EXAMPLE, 5, b"\x00"), "type"),
    ("type 4", _with(EXAMPLE, 5, b"\x04"), "type"),
    ("reserved header", _with(EXAMPLE, 6, b"\x01"), "reserved"),
    ("stream 0", _with(EXAMPLE, 8, bytes(4)), "stream"),
    ("body length", _with(EXAMPLE, 12, b"\x35"), "length"),
    ("truncated event", EXAMPLE[:-1], "length"),
    ("trailing byte", EXAMPLE + b"\x00", "length"),
    ("count 0", _with(_with(EXAMPLE, 32, bytes(2)), 12, b"\x10"), "length"),
    ("count disagrees", _with(EXAMPLE, 32, b"\x02"), "length"),
    ("reserved batch", _with(EXAMPLE, 35, b"\x01"), "reserved"),
    ("reserved flag bit", _with(EXAMPLE, 40 + 17, b"\x04"), "event"),
    ("reserved event field", _with(EXAMPLE, 40 + 18, b"\x01"), "event"),
    ("row past 4095", _with(EXAMPLE, 40 + 20, b"\x00\x10"), "event"),
    ("cell of a matrix not counted", _with(EXAMPLE, 40 + 28, b"\x01"), "event"),
    ("status cut", st.status(1, 0)[:-1], "length"),
    ("status kind", _with(st.status(1, 0), 24 + 144, b"\x03"), "status"),
    ("status gain state", _with(st.status(1, 0), 24 + 145, b"\x03"), "status"),
    ("status reserved", _with(st.status(1, 0), 24 + 150, b"\x01"), "reserved"),
    ("end long", _with(st.end(1, 0, 0), 12, b"\x11") + b"\x00", "length"),
]


@pytest.mark.parametrize("name,data,verdict", DAMAGED, ids=[d[0] for d in DAMAGED])
def test_damaged_datagrams_are_refused(name, data, verdict):
    assert st.parse(data) == (verdict, None)


cells = s.tuples(s.integers(0, 4095), s.integers(0, 4095))
event_rows = s.lists(
    s.tuples(s.integers(0, 2**64 - 1), s.integers(0, 2**64 - 1), s.integers(0, 0x3FF),
             s.lists(cells, min_size=4, max_size=4)),
    min_size=1, max_size=39)


def _clear_uncounted(rows):
    return [(n, t, f, [c if f & (1 << m) else (0, 0) for m, c in enumerate(cs)])
            for n, t, f, cs in rows]


@given(rows=event_rows, stream=s.integers(1, 2**32 - 1), seq=s.integers(0, 2**64 - 1),
       first=s.integers(0, 2**63))
def test_any_well_formed_batch_parses_back(rows, stream, seq, first):
    rows = _clear_uncounted(rows)
    data = st.batch(stream, seq, first, events(rows))
    verdict, message = st.parse(data)
    assert verdict == ""
    assert (message.stream, message.sequence, message.first_event) == (stream, seq, first)
    assert message.events.tobytes() == events(rows).tobytes()


@given(rows=event_rows, cut=s.integers(0, 10000))
def test_every_truncation_is_refused(rows, cut):
    data = st.batch(1, 0, 0, events(_clear_uncounted(rows)))
    cut %= len(data)
    assert st.parse(data[:cut])[0] in ("short", "length")


@given(data=s.binary(max_size=2000))
def test_any_bytes_give_a_verdict_and_never_raise(data):
    verdict, message = st.parse(data)
    assert (verdict == "") == (message is not None)


@given(rows=event_rows, at=s.integers(0, 2000), byte=s.integers(0, 255))
def test_a_changed_byte_parses_or_is_refused_without_raising(rows, at, byte):
    data = bytearray(st.batch(1, 0, 0, events(_clear_uncounted(rows))))
    data[at % len(data)] = byte
    verdict, message = st.parse(bytes(data))
    if verdict == "":
        assert len(message.events) == (len(data) - 40) // 36


# ---- The receive path.

SOURCE = ("127.0.0.1", 40000)
OTHER = ("127.0.0.1", 40001)


def batch_of(stream, seq, first, n, row=100, col=500, flags=0x3):
    rows = [(first + i, 1000 * (first + i), flags, [(row, col), (row, col), (0, 0), (0, 0)])
            for i in range(n)]
    return st.batch(stream, seq, first, events(rows))


def test_lock_on_repeats_losses_and_a_next_run():
    v = state.Viewer()
    assert v.status(0.0)["state"] == "waiting"
    assert v.take(batch_of(7, 0, 0, 3), SOURCE, 0.0) == ""
    assert v.take(batch_of(7, 0, 0, 3), SOURCE, 0.1) == "repeated"  # counted once only
    assert v.take(batch_of(8, 1, 3, 3), SOURCE, 0.1) == "foreign"  # another stream
    assert v.take(batch_of(7, 1, 3, 3), OTHER, 0.1) == "foreign"  # another source
    assert v.take(b"junk", SOURCE, 0.1) == "short"
    # Sequence 1 (events 3..5) came from foreign senders only, sequence 2 (6..8) not at all.
    assert v.take(batch_of(7, 3, 9, 2), SOURCE, 0.2) == ""
    v.apply()
    s = v.status(0.3)
    assert (s["state"], s["events_received"], s["datagrams_lost"], s["events_missing"]) == \
        ("receiving", 5, 2, 6)
    assert (s["datagrams_malformed"], s["datagrams_foreign"], s["datagrams_repeated"]) == (1, 2, 1)
    assert v.run.matrices[0][100, 500] == 5
    assert v.take(st.status(7, 4, events=11, pulses_counted=11, gain_ratio=10.0,
                            kind=st.STATUS_FINAL), SOURCE, 0.3) == ""
    assert v.take(st.end(7, 5, 11), SOURCE, 0.3) == ""
    s = v.status(0.4)
    assert (s["state"], s["gain_ratio"], s["final_status"]) == ("ended", 10.0, True)
    # A new run once the last one has ended: the new stream takes over, from nothing.
    assert v.take(batch_of(8, 0, 0, 1), OTHER, 1.0) == ""
    v.apply()
    s = v.status(1.1)
    assert (s["stream_id"], s["events_received"], s["runs"]) == ("00000008", 1, 2)


def test_a_silent_run_gives_way_to_a_new_one_only_after_a_while():
    v = state.Viewer()
    v.take(batch_of(7, 0, 0, 1), SOURCE, 0.0)
    assert v.take(batch_of(9, 0, 0, 1), OTHER, state.SWITCH_AFTER - 0.1) == "foreign"
    assert v.take(batch_of(9, 1, 1, 1), OTHER, state.SWITCH_AFTER + 0.1) == ""
    assert v.run.stream_id == 9


@settings(max_examples=30, deadline=None)
@given(order=s.permutations(list(range(12))), repeats=s.lists(s.integers(0, 11), max_size=6),
       lost=s.sets(s.integers(0, 11), max_size=4))
def test_any_order_of_arrival_with_repeats_rebuilds_what_arrived(order, repeats, lost):
    batches = [batch_of(5, seq, 4 * seq, 4, row=seq, col=40 + seq) for seq in range(12)]
    v = state.Viewer()
    for seq in list(order) + list(repeats):
        if seq not in lost:
            v.take(batches[seq], SOURCE, 0.0)
    v.apply()
    arrived = [seq for seq in range(12) if seq not in lost]
    if arrived:
        rows, cols, counts = v.run.cells(0)
        assert (rows.tolist(), cols.tolist(), counts.tolist()) == \
            (arrived, [40 + seq for seq in arrived], [4] * len(arrived))
        s = v.status(0.0)
        assert s["events_received"] == 4 * len(arrived)
        assert s["datagrams_lost"] == max(arrived) + 1 - len(arrived)
    else:
        assert v.run is None


def _slab(datagrams):
    slab = np.zeros((len(datagrams), 65536), np.uint8)
    for i, d in enumerate(datagrams):
        slab[i, : len(d)] = np.frombuffer(d, np.uint8)
    return slab, np.array([len(d) for d in datagrams])


full_batch = s.builds(
    lambda stream, seq, first, cell, flags: batch_of(stream, seq, first, 39, row=cell[0],
                                                     col=cell[1], flags=flags),
    s.sampled_from([5, 6]), s.integers(0, 40), s.integers(0, 2000), cells,
    s.sampled_from([0x3, 0x1, 0x13]))
damage = s.tuples(s.integers(0, 1443), s.integers(0, 255))
datagram = s.one_of(
    full_batch,
    s.builds(lambda d, dm: d[: dm[0]] + bytes([dm[1]]) + d[dm[0] + 1:], full_batch, damage),
    s.builds(lambda seq: st.status(5, seq, events=3, kind=st.STATUS_FINAL), s.integers(0, 40)),
    s.builds(lambda seq: st.end(5, seq, 3), s.integers(0, 40)),
    s.builds(lambda seq, n: batch_of(5, seq, 0, n), s.integers(0, 40), s.integers(1, 38)),
    s.binary(max_size=60))


@settings(max_examples=40, deadline=None)
@given(datagrams=s.lists(s.tuples(datagram, s.sampled_from([SOURCE, OTHER])), max_size=30),
       split=s.integers(0, 30))
def test_many_at_once_is_one_by_one(datagrams, split):
    """The receiver's path for many datagrams at once gives what one by one gives."""
    one = state.Viewer()
    for d, source in datagrams:
        one.take(d, source, 0.0)
    one.apply()
    many = state.Viewer()
    for part in (datagrams[:split], datagrams[split:]):
        if part:
            slab, sizes = _slab([d for d, _ in part])
            many.take_many(slab, sizes, [src for _, src in part], 0.0)
    many.apply()
    assert many.status(0.0) == one.status(0.0)
    if one.run is not None:
        for m in range(2):  # the test's batches count into these two
            assert [a.tolist() for a in many.run.cells(m)] == [a.tolist() for a in one.run.cells(m)]


def test_pulses_counted_are_the_run_s_own_once_a_status_has_come():
    """Events received until a status has come; then the run's count at its last status plus
    the events numbered since, also when a batch was lost (the events received and missing say
    so) or events were dropped."""
    v = state.Viewer()
    v.take(batch_of(7, 0, 0, 39), SOURCE, 0.0)
    v.take(batch_of(7, 1, 39, 39), SOURCE, 0.0)
    s = v.status(0.0)
    assert (s["pulses_counted"], s["events_received"]) == (78, 78)
    # Sequence 2 (events 78..116) is lost; an interval's status: 120 counted, 117 events
    # numbered (3 dropped); then the events after it.
    v.take(st.status(7, 3, events=117, pulses_counted=120), SOURCE, 0.1)
    assert v.status(0.1)["pulses_counted"] == 120
    v.take(batch_of(7, 4, 117, 10), SOURCE, 0.1)
    assert v.status(0.1)["pulses_counted"] == 130
    v.take(st.status(7, 5, events=127, pulses_counted=130, kind=st.STATUS_FINAL), SOURCE, 0.1)
    v.take(st.end(7, 6, 127, 3), SOURCE, 0.1)
    s = v.status(0.2)
    assert (s["pulses_counted"], s["events_received"], s["events_missing"],
            s["datagrams_lost"], s["events_dropped_by_sender"]) == (130, 88, 39, 1, 3)


# ---- The matrices as CSV, as /matrix/ serves them.

def _matrix(cells):
    m = np.zeros((state.SIZE, state.SIZE), np.int32)
    for (r, c), v in cells.items():
        m[r, c] = v
    return m


# Each row: the cells of a matrix, and the text of its file worked out by hand.
CSV_CASES = [
    ("never counted into", None, ""),
    ("empty", {}, ""),
    ("one cell", {(0, 0): 1}, "0   0   1\r\n"),
    ("row-major order, around a chunk's rows",
     {(16, 0): 2, (15, 4095): 3, (4095, 4095): 10, (15, 7): 1},
     "15   7   1\r\n15   4095   3\r\n16   0   2\r\n4095   4095   10\r\n"),
    ("largest count", {(812, 1203): 2**31 - 1}, "812   1203   2147483647\r\n"),
    ("counts around powers of ten", {(1, 9): 9, (1, 10): 10, (1, 99): 99, (1, 100): 100},
     "1   9   9\r\n1   10   10\r\n1   99   99\r\n1   100   100\r\n"),
]


@pytest.mark.parametrize("name,cells,text", CSV_CASES, ids=[c[0] for c in CSV_CASES])
def test_matrix_csv(name, cells, text):
    matrix = None if cells is None else _matrix(cells)
    want = b"XRANGE=4095\r\nYRANGE=4095\r\n[DATA]\r\n" + text.encode()
    assert b"".join(state.csv_chunks(matrix)) == want
    assert state.csv_length(matrix) == len(want)


def test_a_cell_stops_at_the_largest_count():
    v = state.Viewer()
    v.take(batch_of(7, 0, 0, 3, row=5, col=6), SOURCE, 0.0)
    v.apply()
    v.run.matrices[0][5, 6] = 2**31 - 2
    v.take(batch_of(7, 1, 3, 3, row=5, col=6), SOURCE, 0.0)
    v.apply()
    assert v.run.matrices[0][5, 6] == 2**31 - 1
    assert v.run.csv(0).endswith(b"5   6   2147483647\r\n")


def test_a_full_matrix_is_served_in_bounded_memory():
    """A matrix of a million distinct cells: the served CSV is the run's, with the length said
    beforehand, and no more than the copy of the matrix and a chunk's text stand in memory."""
    import threading
    import tracemalloc

    from orvelislive import server

    v = state.Viewer()
    v.take(batch_of(7, 0, 0, 1), SOURCE, 0.0)
    v.apply()
    rng = np.random.default_rng(3)
    cells = rng.choice(state.SIZE * state.SIZE, 1_000_000, replace=False)
    v.run.matrices[0].reshape(-1)[cells] = rng.integers(1, 2**31 - 1, cells.size)
    live = server.Live(v, threading.Lock())
    tracemalloc.start()
    try:
        size, chunks = live.csv("Eamp")
        served = 0
        for chunk in chunks:
            served += len(chunk)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert served == size == len(v.run.csv(0))
    copy = state.SIZE * state.SIZE * 4
    assert peak < copy + (16 << 20), f"{peak / 2**20:.0f} MiB at the peak"
