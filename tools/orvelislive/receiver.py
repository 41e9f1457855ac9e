"""The UDP side of the viewer: one socket on every interface and one thread that receives
into the Viewer, counting the waiting events into the matrices every few milliseconds."""

import select
import socket
import threading
import time

import numpy as np

RECEIVE_BUFFER = 32 << 20  # bytes asked of the kernel: some seconds of a full-rate run
APPLY_EVERY = 0.02  # s between countings of the waiting events
APPLY_DATAGRAMS = 512  # or after this many datagrams


def open_socket(port):
    """A UDP socket bound to `port` on every interface (IPv6 and IPv4 where the system has
    both), with a large receive buffer; returns (socket, buffer granted)."""
    try:
        sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        sock.bind(("::", port))
    except OSError:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("0.0.0.0", port))
    force = getattr(socket, "SO_RCVBUFFORCE", None)
    try:
        if force is None:
            raise OSError
        sock.setsockopt(socket.SOL_SOCKET, force, RECEIVE_BUFFER)
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
    return sock, sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)


def source_of(address):
    """(host, port) of a sender, an IPv4 sender shown as IPv4 also on a dual-stack socket."""
    host, port = address[0], address[1]
    if host.startswith("::ffff:") and "." in host:
        host = host[7:]
    return host, port


SLAB = 256  # datagrams taken from the socket at a time, at most (16 MiB of rows)


class Receiver:
    def __init__(self, viewer, lock, sock):
        self.viewer, self.lock, self.sock = viewer, lock, sock
        self.sock.setblocking(False)
        self.stopping = False
        self.thread = threading.Thread(target=self._run, name="orvelis-live-udp", daemon=True)

    def start(self):
        self.thread.start()

    def stop(self):
        self.stopping = True
        self.thread.join(timeout=2)

    def _run(self):
        # Datagrams are received into the rows of one slab, as many as are waiting (up to
        # SLAB), and handed to the viewer together: its full event batches are checked and
        # counted all at once.
        slab = np.zeros((SLAB, 65536), np.uint8)  # a row holds any UDP datagram whole
        rows = [memoryview(slab[i]) for i in range(SLAB)]
        sizes = np.zeros(SLAB, np.int64)
        sources = [None] * SLAB
        poller = select.poll()
        poller.register(self.sock, select.POLLIN)
        viewer, lock, sock = self.viewer, self.lock, self.sock
        since_apply = 0
        last_apply = time.monotonic()
        while not self.stopping:
            n = 0
            if poller.poll(APPLY_EVERY * 1000):
                while n < SLAB:
                    try:
                        size, address = sock.recvfrom_into(rows[n])
                    except (BlockingIOError, InterruptedError):
                        break
                    except OSError:
                        if self.stopping:
                            return
                        raise
                    sizes[n] = size
                    sources[n] = source_of(address)
                    n += 1
            now = time.monotonic()
            with lock:
                if n:
                    viewer.take_many(slab, sizes, sources[:n], now)
                    since_apply += n
                if since_apply >= APPLY_DATAGRAMS or now - last_apply >= APPLY_EVERY:
                    viewer.apply()
                    since_apply = 0
                    last_apply = now
