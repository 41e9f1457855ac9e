"""The event stream of `orvelis -u`: datagram parser and writers (docs/event-output.md).

`parse(data)` takes any bytes and returns `(verdict, message)`: verdict is "" for a well-formed
datagram (message then one of Batch, Status, End) or a short word saying why it was refused
(message None). It never raises on any input. The writers build well-formed datagrams; the
tests and the benchmark's sender use them.
"""

import struct

import numpy as np

MAGIC = b"ORVE"
VERSION = 1
HEADER = struct.Struct("<4sBBHIIQ")  # magic, version, type, reserved, stream, body length, seq
HEADER_BYTES = HEADER.size  # 24
BATCH_HEAD = struct.Struct("<QH6s")  # first event, count, reserved
BATCH_HEAD_BYTES = BATCH_HEAD.size  # 16
EVENT_BYTES = 36
EVENTS_PER_DATAGRAM = 39
STATUS = struct.Struct("<QQQQQQddddddQQddQQBBBBI")
STATUS_BYTES = STATUS.size  # 152
END = struct.Struct("<QQ")
END_BYTES = END.size  # 16

TYPE_BATCH, TYPE_STATUS, TYPE_END = 1, 2, 3

# The matrices in the order of the cells of an event, named after the run's file suffixes.
MATRICES = ("Eamp", "Eint", "superponovanePulzy", "parametrySuperpozic")

FLAG_PILEUP = 1 << 4
FLAG_SATURATED_AMPLITUDE = 1 << 5
FLAG_SATURATED_INTEGRAL = 1 << 6
FLAG_TOO_SHORT = 1 << 7
FLAG_INCOMPLETE = 1 << 8
FLAG_EXPORTED = 1 << 9
FLAGS_KNOWN = 0x03FF

STATUS_INTERVAL, STATUS_FINAL = 1, 2
GAIN_STATES = {0: "fixed", 1: "calibrating", 2: "tracked"}
RUN_PILEUP = 1

EVENT_DTYPE = np.dtype(
    [("number", "<u8"), ("time_ns", "<u8"), ("flags", "<u2"), ("reserved", "<u2"),
     ("cells", "<u2", (4, 2))]
)
assert EVENT_DTYPE.itemsize == EVENT_BYTES

STATUS_FIELDS = (
    "events", "pulses_read", "pulses_counted", "pulses_discarded", "pulses_incomplete",
    "pulses_pileup", "first_pulse_s", "last_pulse_s", "time_with_loss_s", "time_without_loss_s",
    "rate_with_loss", "rate_without_loss", "lost_pulses", "losses", "loss_time_s", "gain_ratio",
    "events_dropped", "datagrams_refused", "kind", "gain_state", "run_flags", "reserved8",
    "reserved32",
)


class Batch:
    __slots__ = ("stream", "sequence", "first_event", "events")

    def __init__(self, stream, sequence, first_event, events):
        self.stream, self.sequence = stream, sequence
        self.first_event = first_event
        self.events = events  # numpy array of EVENT_DTYPE


class Status:
    __slots__ = ("stream", "sequence", "fields")

    def __init__(self, stream, sequence, fields):
        self.stream, self.sequence = stream, sequence
        self.fields = fields  # dict of STATUS_FIELDS without the reserved ones


class End:
    __slots__ = ("stream", "sequence", "events", "events_dropped")

    def __init__(self, stream, sequence, events, events_dropped):
        self.stream, self.sequence = stream, sequence
        self.events, self.events_dropped = events, events_dropped


# Per matrix bits of the flags (0..15): the largest row and column an event may carry in each of
# its 8 cell fields (4095 where the bit says counted, else 0).
_CELL_LIMITS = np.array([[4095 if m & (1 << (k // 2)) else 0 for k in range(8)]
                         for m in range(16)], np.uint16)
# Bits that must be 0 in the flags and in the reserved field.
_RESERVED = np.array([~FLAGS_KNOWN & 0xFFFF, 0xFFFF], np.uint16)


def events_bad(words):
    """For each event (a row of 18 little-endian u16), whether parse() refuses it: reserved
    bits not 0, or a cell beyond the matrix where counted or not 0 where not."""
    bad = (words[:, 8:10] & _RESERVED).any(axis=1)
    return bad | (words[:, 10:] > _CELL_LIMITS[words[:, 8] & 15]).any(axis=1)


def _events_ok(data, offset, count):
    """Whether parse() takes every one of the count events at data[offset:]."""
    return not events_bad(np.frombuffer(data, "<u2", count * 18, offset).reshape(count, 18)).any()


def parse(data):
    """(verdict, message) for one datagram; verdict "" when it is well formed."""
    data = bytes(data)
    if len(data) < HEADER_BYTES:
        return "short", None
    magic, version, kind, reserved, stream, body, sequence = HEADER.unpack_from(data)
    if magic != MAGIC:
        return "magic", None
    if version != VERSION:
        return "version", None
    if kind not in (TYPE_BATCH, TYPE_STATUS, TYPE_END):
        return "type", None
    if reserved != 0:
        return "reserved", None
    if stream == 0:
        return "stream", None
    if body != len(data) - HEADER_BYTES:
        return "length", None
    if kind == TYPE_BATCH:
        if body < BATCH_HEAD_BYTES:
            return "length", None
        first, count, spare = BATCH_HEAD.unpack_from(data, HEADER_BYTES)
        if spare != bytes(6):
            return "reserved", None
        if count == 0 or body != BATCH_HEAD_BYTES + count * EVENT_BYTES:
            return "length", None
        if first + count > 2**64 - 1:
            return "count", None
        at = HEADER_BYTES + BATCH_HEAD_BYTES
        if not _events_ok(data, at, count):
            return "event", None
        return "", Batch(stream, sequence, first, np.frombuffer(data, EVENT_DTYPE, count, at))
    if kind == TYPE_STATUS:
        if body != STATUS_BYTES:
            return "length", None
        values = dict(zip(STATUS_FIELDS, STATUS.unpack_from(data, HEADER_BYTES)))
        if values.pop("reserved8") or values.pop("reserved32"):
            return "reserved", None
        if values["kind"] not in (STATUS_INTERVAL, STATUS_FINAL):
            return "status", None
        if values["gain_state"] not in GAIN_STATES or values["run_flags"] & ~RUN_PILEUP:
            return "status", None
        return "", Status(stream, sequence, values)
    if body != END_BYTES:
        return "length", None
    events, dropped = END.unpack_from(data, HEADER_BYTES)
    return "", End(stream, sequence, events, dropped)


# ---- Writers --------------------------------------------------------------------------------


def header(kind, stream, sequence, body):
    return HEADER.pack(MAGIC, VERSION, kind, 0, stream, body, sequence)


def make_events(count):
    """A zeroed array of `count` events, to fill field by field."""
    return np.zeros(count, EVENT_DTYPE)


def batch(stream, sequence, first_event, events):
    raw = np.ascontiguousarray(events, EVENT_DTYPE).tobytes()
    body = BATCH_HEAD.pack(first_event, len(events), bytes(6)) + raw
    return header(TYPE_BATCH, stream, sequence, len(body)) + body


def status(stream, sequence, **fields):
    values = {name: 0 for name in STATUS_FIELDS}
    values["kind"] = STATUS_INTERVAL
    values.update(fields)
    body = STATUS.pack(*(values[name] for name in STATUS_FIELDS))
    return header(TYPE_STATUS, stream, sequence, len(body)) + body


def end(stream, sequence, events, events_dropped=0):
    body = END.pack(events, events_dropped)
    return header(TYPE_END, stream, sequence, len(body)) + body
