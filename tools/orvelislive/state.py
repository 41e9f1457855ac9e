"""What the viewer knows of the run it shows: the stream it locked onto, the count matrices
rebuilt from the events, the spectra, the count rate and the last status.

`Viewer.take(datagram, source, now)` is the whole receive path without a socket: lock-on,
duplicate and gap counting, and the events, which wait in a list until `apply()` counts them
into the matrices all at once (numpy over the whole batch). Memory is bounded: four 4096 x 4096
matrices at most (each made on its first count), fixed binned maps, spectra and rate bins.
"""

import numpy as np

from . import stream as st

SIZE = 4096
MAP_BIN = 16  # energy and parameter channels per bin of the map sent to the page
MAP_BINS = SIZE // MAP_BIN
PILEUP_COLUMN = 4065
RATE_BINS = 600
RATE_FIRST_WIDTH = 0.1  # s; doubled whenever the run outgrows the bins
SEQUENCE_WINDOW = 4096  # sequence numbers remembered for telling repeats
SWITCH_AFTER = 5.0  # s of silence after which another stream may take over


FULL_BATCH = st.HEADER_BYTES + st.BATCH_HEAD_BYTES + st.EVENTS_PER_DATAGRAM * st.EVENT_BYTES
_FULL_HEAD = np.frombuffer(
    st.header(st.TYPE_BATCH, 1, 0, FULL_BATCH - st.HEADER_BYTES)
    + st.BATCH_HEAD.pack(0, st.EVENTS_PER_DATAGRAM, bytes(6)), np.uint8)
# The bytes of a full batch's first 40 that are the same in every one (all but the stream id,
# the sequence number and the first event).
_FIXED = np.ones(40, bool)
_FIXED[8:12] = _FIXED[16:32] = False


def _full_batches_ok(rows):
    """For each full event batch (a row of FULL_BATCH bytes), whether parse() takes it."""
    ok = (rows[:, :40][:, _FIXED] == _FULL_HEAD[_FIXED]).all(axis=1)
    ok &= rows[:, 8:12].any(axis=1)  # stream id not 0
    words = rows[:, 40:].reshape(-1, st.EVENT_BYTES).copy().view("<u2")
    return ok & ~st.events_bad(words).reshape(len(rows), -1).any(axis=1)


def _events_of(rows):
    """The events of full batches, one array."""
    return rows[:, 40:].copy().view(st.EVENT_DTYPE).reshape(-1)


CSV_HEAD = b"XRANGE=4095\r\nYRANGE=4095\r\n[DATA]\r\n"
CSV_ROWS = 16  # matrix rows per chunk of a CSV: at most 65536 cells formatted at a time
CELL_LIMIT = 2**31 - 1  # a cell of the run stops here rather than wrapping
_POWERS = 10 ** np.arange(1, 10, dtype=np.int64)


def _digits(x):
    """The number of decimal digits of each value of x (int64, 0 to CELL_LIMIT)."""
    return 1 + (x[:, None] >= _POWERS).sum(axis=1)


def _decimal(x, width):
    """x (int64, at most `width` digits each) as rows of `width` ASCII digits, right-aligned,
    and the mask of the digits that are written (no leading zeros)."""
    out = np.empty((len(x), width), np.uint8)
    rest = x.copy()
    for k in range(width - 1, -1, -1):
        out[:, k] = rest % 10 + 48
        rest //= 10
    return out, np.arange(width) >= width - _digits(x)[:, None]


def _block_cells(matrix, first):
    """The occupied cells of rows first .. first + CSV_ROWS - 1: rows, columns, counts."""
    block = matrix[first:first + CSV_ROWS]
    rows, cols = np.nonzero(block > 0)
    counts = np.minimum(block[rows, cols].astype(np.int64), CELL_LIMIT)
    return rows.astype(np.int64) + first, cols.astype(np.int64), counts


_SEPARATOR = np.frombuffer(b"   ", np.uint8)
_LINE_END = np.frombuffer(b"\r\n", np.uint8)


def csv_length(matrix):
    """The size in bytes of csv_chunks(matrix), without formatting it."""
    size = len(CSV_HEAD)
    if matrix is None:
        return size
    for first in range(0, matrix.shape[0], CSV_ROWS):
        rows, cols, counts = _block_cells(matrix, first)
        size += int(_digits(rows).sum() + _digits(cols).sum() + _digits(counts).sum())
        size += 8 * len(rows)
    return size


def csv_chunks(matrix):
    """A count matrix (rows x columns, or None for one never counted into) in the format of
    the run's matrix files: the head, then "row   column   count" lines of the cells above 0 in
    row-major order, CRLF line ends. Yields bytes, CSV_ROWS matrix rows at a time, so that a
    full matrix never stands in memory as text."""
    yield CSV_HEAD
    if matrix is None:
        return
    for first in range(0, matrix.shape[0], CSV_ROWS):
        rows, cols, counts = _block_cells(matrix, first)
        if not len(rows):
            continue
        n = len(rows)
        r, r_mask = _decimal(rows, 4)
        c, c_mask = _decimal(cols, 4)
        v, v_mask = _decimal(counts, 10)
        gap = np.broadcast_to(_SEPARATOR, (n, 3))
        end = np.broadcast_to(_LINE_END, (n, 2))
        lines = np.concatenate([r, gap, c, gap, v, end], axis=1)
        keep = np.concatenate([r_mask, np.ones((n, 3), bool), c_mask, np.ones((n, 3), bool),
                               v_mask, np.ones((n, 2), bool)], axis=1)
        yield lines[keep].tobytes()


class Run:
    """One run: its matrices and figures."""

    def __init__(self, stream_id, source, now):
        self.stream_id = stream_id
        self.source = source
        self.started = now
        self.last_datagram = now
        self.ended = False
        self.matrices = [None] * 4  # int32 4096 x 4096, made on first use
        self.maps = np.zeros((2, MAP_BINS, MAP_BINS), np.int64)  # Eamp, Eint [param, energy]
        self.spectra = np.zeros((2, SIZE), np.int64)  # Eamp, Eint per energy row
        self.rate_width = RATE_FIRST_WIDTH
        self.rate = np.zeros(RATE_BINS, np.int64)
        self.first_time_ns = None
        self.last_time_ns = None
        self.status = None  # the fields of the last status
        self.pileup_matrices = False
        # The stream.
        self.datagrams = 0  # well-formed datagrams of this stream taken
        self.repeated = 0  # dropped: a sequence number seen already, or too old
        self.highest_sequence = -1
        self.seen = [-1] * SEQUENCE_WINDOW
        self.events = 0  # events received
        self.events_expected = 0  # one past the highest event number seen
        self.end_events = None  # events of the run as its end message says
        self.end_dropped = 0
        self.pending = []

    def lost_datagrams(self):
        return max(0, self.highest_sequence + 1 - self.datagrams)

    def pulses_counted(self):
        """The run's own count: its last status's, plus the events numbered after that status
        (the statuses come at the interval reports only); the events received until a status
        has come."""
        if self.status is None:
            return self.events
        return self.status["pulses_counted"] + max(0, self.events_expected - self.status["events"])

    def missing_events(self):
        expected = self.events_expected if self.end_events is None else self.end_events
        return max(0, expected - self.events)

    def _sequence(self, seq, now):
        """Counts a datagram of this run's stream by its sequence number; False for a repeat."""
        slot = seq % SEQUENCE_WINDOW
        if self.seen[slot] == seq or seq + SEQUENCE_WINDOW <= self.highest_sequence:
            self.repeated += 1
            return False
        self.seen[slot] = seq
        if seq > self.highest_sequence:
            self.highest_sequence = seq
        self.datagrams += 1
        self.last_datagram = now
        return True

    def _events(self, first, count):
        self.events += count
        if first + count > self.events_expected:
            self.events_expected = first + count

    def take(self, message, now):
        """Counts a datagram of this run's stream; False when it is a repeat."""
        if not self._sequence(message.sequence, now):
            return False
        if isinstance(message, st.Batch):
            self.pending.append(message.events)
            self._events(message.first_event, len(message.events))
        elif isinstance(message, st.Status):
            if self.status is None or message.sequence >= self.status["sequence"]:
                self.status = dict(message.fields, sequence=message.sequence)
            if message.fields["run_flags"] & st.RUN_PILEUP:
                self.pileup_matrices = True
        else:
            self.ended = True
            self.end_events = message.events
            self.end_dropped = message.events_dropped
        return True

    def _matrix(self, m):
        if self.matrices[m] is None:
            self.matrices[m] = np.zeros((SIZE, SIZE), np.int32)
        return self.matrices[m]

    def apply(self):
        """Counts the waiting events into the matrices, maps, spectra and rate."""
        if not self.pending:
            return
        events = np.concatenate(self.pending)
        self.pending = []
        flags = events["flags"]
        cells = events["cells"].astype(np.int64)
        for m in range(4):
            sel = (flags & (1 << m)) != 0
            if not sel.any():
                continue
            rows, cols = cells[sel, m, 0], cells[sel, m, 1]
            flat, counts = np.unique(rows * SIZE + cols, return_counts=True)
            matrix = self._matrix(m).reshape(-1)
            matrix[flat] = np.minimum(matrix[flat] + counts, CELL_LIMIT)  # int64, then stored
            if m >= 2:
                self.pileup_matrices = True
                continue
            self.spectra[m] += np.bincount(rows, minlength=SIZE)
            inside = (cols >= 30) & (cols <= 4005)
            mapped = (cols[inside] - 30) // MAP_BIN * MAP_BINS + rows[inside] // MAP_BIN
            self.maps[m].reshape(-1)[:] += np.bincount(mapped, minlength=MAP_BINS * MAP_BINS)
        times = events["time_ns"].astype(np.int64)
        if self.first_time_ns is None:
            self.first_time_ns = int(times.min())
        self.last_time_ns = max(int(times.max()), self.last_time_ns or 0)
        offsets = (times - self.first_time_ns) / 1e9
        offsets = offsets[offsets >= 0]
        while offsets.size and offsets.max() >= self.rate_width * RATE_BINS:
            merged = self.rate.reshape(-1, 2).sum(axis=1)
            self.rate[:] = 0
            self.rate[: RATE_BINS // 2] = merged
            self.rate_width *= 2
        self.rate += np.bincount((offsets / self.rate_width).astype(np.int64),
                                 minlength=RATE_BINS)[:RATE_BINS]

    def makes(self, m):
        """Whether the run makes matrix m (the pile-up ones only with detection on)."""
        return m < 2 or self.pileup_matrices or self.matrices[m] is not None

    def csv(self, m):
        """The matrix in the format of the run's matrix files, as bytes (what /matrix/ serves,
        written by the same csv_chunks)."""
        return b"".join(csv_chunks(self.matrices[m]))

    def cells(self, m):
        """The occupied cells of matrix m: (rows, columns, counts) int64 arrays, row-major."""
        matrix = self.matrices[m]
        if matrix is None:
            empty = np.zeros(0, np.int64)
            return empty, empty, empty
        flat = np.flatnonzero(matrix.reshape(-1) > 0)
        rows, cols = np.divmod(flat, SIZE)
        return rows, cols, matrix.reshape(-1)[flat].astype(np.int64)


class Viewer:
    """Lock-on and the runs: the run shown is the last one that started."""

    def __init__(self):
        self.run = None
        self.runs = 0
        self.received = 0  # datagrams taken from the socket
        self.malformed = 0
        self.foreign = 0
        self.verdicts = {}

    def take(self, data, source, now):
        """One datagram from `source` at monotonic time `now` (s). Returns the verdict."""
        self.received += 1
        verdict, message = st.parse(data)
        if verdict:
            self.malformed += 1
            self.verdicts[verdict] = self.verdicts.get(verdict, 0) + 1
            return verdict
        run = self.run
        if run is None or (run.stream_id, run.source) != (message.stream, source):
            free = run is None or run.ended or now - run.last_datagram >= SWITCH_AFTER
            if not free or isinstance(message, st.End):
                self.foreign += 1
                return "foreign"
            if run is not None:
                run.apply()
            self.run = Run(message.stream, source, now)
            self.runs += 1
            run = self.run
        if not run.take(message, now):
            return "repeated"
        return ""

    def apply(self):
        if self.run is not None:
            self.run.apply()

    def take_many(self, slab, sizes, sources, now):
        """The datagrams slab[i, :sizes[i]] from sources[i], in order: as take() one by one,
        with the full event batches of the locked stream checked and counted all at once."""
        n = len(sources)
        full = np.flatnonzero(np.asarray(sizes[:n]) == FULL_BATCH)
        fast = np.zeros(n, bool)
        if full.size:
            rows = slab[full, :FULL_BATCH]
            ok = _full_batches_ok(rows)
            fast[full[ok]] = True
            rows = rows[ok]
            streams = rows[:, 8:12].copy().view("<u4").ravel().tolist()
            sequences = rows[:, 16:24].copy().view("<u8").ravel().tolist()
            firsts = rows[:, 24:32].copy().view("<u8").ravel().tolist()
            fast_at = {int(i): k for k, i in enumerate(full[ok])}
        taken = []
        for i in range(n):
            run = self.run
            if fast[i]:
                k = fast_at[i]
                if run is not None and streams[k] == run.stream_id and sources[i] == run.source:
                    self.received += 1
                    if run._sequence(sequences[k], now):
                        run._events(firsts[k], st.EVENTS_PER_DATAGRAM)
                        taken.append(k)
                    continue
            if taken:  # the events so far belong to the run before any switch
                self.run.pending.append(_events_of(rows[taken]))
                taken = []
            self.take(bytes(slab[i, : sizes[i]]), sources[i], now)
        if taken:
            self.run.pending.append(_events_of(rows[taken]))

    def state(self, now):
        if self.run is None:
            return "waiting"
        if self.run.ended:
            return "ended"
        return "receiving"

    def status(self, now):
        """The plain figures of /status.json."""
        run = self.run
        out = {
            "state": self.state(now),
            "runs": self.runs,
            "datagrams_received": self.received,
            "datagrams_malformed": self.malformed,
            "datagrams_foreign": self.foreign,
        }
        if run is None:
            out.update(stream_id=None, pulses_counted=0, events_received=0, datagrams_lost=0,
                       gain_ratio=None, acquisition_time_s=None, seconds_since_last=None)
            return out
        status = run.status or {}
        out.update(
            stream_id=f"{run.stream_id:08x}",
            source=f"{run.source[0]} port {run.source[1]}",
            seconds_since_last=round(now - run.last_datagram, 3),
            pulses_counted=run.pulses_counted(),
            events_received=run.events,
            events_missing=run.missing_events(),
            events_dropped_by_sender=max(run.end_dropped, status.get("events_dropped", 0)),
            datagrams_lost=run.lost_datagrams(),
            datagrams_repeated=run.repeated,
            gain_ratio=status.get("gain_ratio"),
            gain_state=st.GAIN_STATES.get(status.get("gain_state")),
            acquisition_time_s=status.get("time_with_loss_s"),
            acquisition_time_without_loss_s=status.get("time_without_loss_s"),
            pulses_read=status.get("pulses_read"),
            pulses_counted_by_run=status.get("pulses_counted"),
            pulses_discarded=status.get("pulses_discarded"),
            rate_with_loss=status.get("rate_with_loss"),
            rate_without_loss=status.get("rate_without_loss"),
            lost_pulses=status.get("lost_pulses"),
            losses=status.get("losses"),
            loss_time_s=status.get("loss_time_s"),
            final_status=status.get("kind") == st.STATUS_FINAL,
            matrices=[name for m, name in enumerate(st.MATRICES) if run.makes(m)],
        )
        return out
