#!/usr/bin/env python3
"""Links serial ports of the test machine back to back and logs every byte.

    relay.py DIR LOG A:B [C:D ...]

Listens on the Unix sockets DIR/A.sock, DIR/B.sock, ... (the machine's
serial ports connect to them as socket character devices), passes every
byte from A to B and from B to A, and appends one line per chunk to LOG:

    <microseconds since the relay started> <from> <to> <bytes in hex>

Prints "ready" on standard output once every socket listens, and serves
until each socket's machine side has connected and hung up again, or until
it is ended by a signal.
"""
import os
import selectors
import signal
import socket
import sys
import time


def main():
    if len(sys.argv) < 4:
        sys.exit("usage: relay.py DIR LOG A:B [C:D ...]")
    directory, log_path = sys.argv[1], sys.argv[2]
    peer = {}
    for pair in sys.argv[3:]:
        a, b = pair.split(":")
        peer[a], peer[b] = b, a

    selector = selectors.DefaultSelector()
    listeners = {}
    for name in peer:
        path = os.path.join(directory, name + ".sock")
        if os.path.exists(path):
            os.unlink(path)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen(1)
        listeners[name] = listener
        selector.register(listener, selectors.EVENT_READ, ("listen", name))

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    log = open(log_path, "a", buffering=1)
    started = time.monotonic()
    connection = {}
    pending = {name: b"" for name in peer}  # bytes for a side not yet connected
    seen = set()
    print("ready", flush=True)

    while not seen or connection:
        for key, _ in selector.select():
            kind, name = key.data
            if kind == "listen":
                conn, _ = listeners[name].accept()
                selector.unregister(listeners[name])
                connection[name] = conn
                seen.add(name)
                selector.register(conn, selectors.EVENT_READ, ("data", name))
                if pending[name]:
                    conn.sendall(pending[name])
                    pending[name] = b""
                continue
            data = connection[name].recv(4096)
            if not data:
                selector.unregister(connection[name])
                connection.pop(name).close()
                continue
            stamp = int((time.monotonic() - started) * 1e6)
            target = peer[name]
            log.write("%d %s %s %s\n" % (stamp, name, target, data.hex()))
            if target in connection:
                connection[target].sendall(data)
            else:
                pending[target] += data
    log.close()


if __name__ == "__main__":
    main()
