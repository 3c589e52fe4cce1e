"""held_clients.py: holds many connections to a server on loopback, for the
tests and the benchmark of connections that wait without a worker.

  held_clients.py PORT COUNT READY [--get PATH | --websocket PATH] [--until FILE]

Opens COUNT connections (raising its own descriptor limit as far as it may).
With --get each sends one kept-alive GET of PATH and reads its reply, framed
by its Content-Length; with --websocket each opens a WebSocket on PATH (its
handshake, and the 101's head). Prints how many got a 200 (or 101) reply, touches READY, then
waits until the server has closed every connection (at most 60 s), or with
--until until FILE exists, and prints how many the server had closed.
"""
import os
import resource
import select
import socket
import sys
import time

from http_reply import read_reply


def option(name):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else None


def closed_by_server(sock):
    try:
        return sock.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def switched(sock):
    head = b""
    while b"\r\n\r\n" not in head:
        piece = sock.recv(4096)
        if not piece:
            return False
        head += piece
    return head.startswith(b"HTTP/1.1 101 ")


def main():
    port, count, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    path, websocket, until = option("--get"), option("--websocket"), option("--until")
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        if path is not None:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path.encode())
        elif websocket is not None:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                      b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      b"Sec-WebSocket-Version: 13\r\n\r\n" % websocket.encode())
        socks.append(s)
    if path is not None:
        answered = sum(read_reply(s)[0] == 200 for s in socks)
    else:
        answered = sum(switched(s) for s in socks) if websocket is not None else 0
    for s in socks:
        s.setblocking(False)
    print(answered, flush=True)
    open(ready, "w").close()
    deadline = time.monotonic() + 60
    open_socks = list(socks)
    while open_socks and time.monotonic() < deadline:
        if until is not None:
            if os.path.exists(until):
                break
            time.sleep(0.01)
            continue
        poller = select.poll()
        for s in open_socks:
            poller.register(s, select.POLLIN)
        poller.poll(100)
        open_socks = [s for s in open_socks if not closed_by_server(s)]
    print(sum(closed_by_server(s) for s in socks))


main()
