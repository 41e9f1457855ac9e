"""The orvelis-live command: receive an orvelis event stream and show it in the browser.

    orvelis-live --udp PORT [--http PORT] [--bind ADDR]

Runs until Ctrl-C. A port that cannot be had is one line on standard error and exit status 2.
"""

import argparse
import signal
import sys
import threading

PROG = "orvelis-live"


def build_parser():
    p = argparse.ArgumentParser(
        prog=PROG,
        description="Receives the event stream of `orvelis -u PORT` and serves a live view of "
                    "the run (PSD map, spectra, count rate, FOM, losses) over HTTP.")
    p.add_argument("--udp", type=int, required=True, metavar="PORT",
                   help="UDP port to receive the stream on, every interface (orvelis -u PORT)")
    p.add_argument("--http", type=int, default=8022, metavar="PORT",
                   help="HTTP port of the page (default 8022; 0 picks a free one)")
    p.add_argument("--bind", default="127.0.0.1", metavar="ADDR",
                   help="address the page is served on (default 127.0.0.1: this machine only)")
    return p


def _stop(signum, frame):
    raise KeyboardInterrupt


def main(argv=None):
    # Ctrl-C, and SIGTERM too, end the viewer cleanly (also where the shell started it with
    # SIGINT ignored).
    signal.signal(signal.SIGINT, _stop)
    signal.signal(signal.SIGTERM, _stop)
    try:
        return _main(argv)
    except KeyboardInterrupt:
        return 0


def _main(argv):
    args = build_parser().parse_args(argv)
    for name in ("udp", "http"):
        value = getattr(args, name)
        if not 0 <= value <= 65535:
            print(f"{PROG}: --{name} {value}: a port is 0 to 65535", file=sys.stderr)
            return 2
    from . import receiver, server, state

    lock = threading.Lock()
    viewer = state.Viewer()
    try:
        sock, granted = receiver.open_socket(args.udp)
    except OSError as e:
        print(f"{PROG}: cannot receive on UDP port {args.udp}: {e.strerror}", file=sys.stderr)
        return 2
    live = server.Live(viewer, lock)
    try:
        httpd = server.make_server(live, args.bind, args.http)
    except OSError as e:
        print(f"{PROG}: cannot serve on {args.bind} port {args.http}: {e.strerror}",
              file=sys.stderr)
        return 2
    rx = receiver.Receiver(viewer, lock, sock)
    rx.start()
    host, port = httpd.server_address[:2]
    shown = f"[{host}]" if ":" in host else host
    print(f"{PROG}: receiving on UDP port {sock.getsockname()[1]} (receive buffer {granted} B); "
          f"page at http://{shown}:{port}/", flush=True)
    try:
        httpd.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        httpd.server_close()
        rx.stop()
        sock.close()
    return 0
