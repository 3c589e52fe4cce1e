"""held_clients.py: holds many connections to a server on loopback, for the
tests and the benchmark of connections that wait without a worker.

  held_clients.py PORT COUNT READY [--get PATH | --websocket PATH [--pong FILE]]
                  [--until FILE]

Opens COUNT connections (raising its own descriptor limit as far as it may).
With --get each sends one kept-alive GET of PATH and reads its reply, framed
by its Content-Length; with --websocket each opens a WebSocket on PATH (its
handshake, and the 101's head). Prints how many got a 200 (or 101) reply, touches READY, then
waits until the server has closed every connection (at most 60 s), or with
--until until FILE exists, and prints how many the server had closed. With
--pong (and --until) the WebSockets answer the server's pings with masked pongs, and FILE
is touched once every one of them answered a ping.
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
    """Whether the 101 came, and the bytes that came behind its head."""
    head = b""
    while b"\r\n\r\n" not in head:
        piece = sock.recv(4096)
        if not piece:
            return False, b""
        head += piece
    return head.startswith(b"HTTP/1.1 101 "), head[head.index(b"\r\n\r\n") + 4:]


MASK = b"\x01\x02\x03\x04"


def pongs_for(data):
    """A masked pong for each ping among the server's whole frames at the
    start of data (short ones: a server's control frames), and the rest."""
    out = b""
    while len(data) >= 2 and len(data) >= 2 + (data[1] & 0x7f):
        n = data[1] & 0x7f
        if data[0] & 0x0f == 9:
            payload = bytes(b ^ MASK[i % 4] for i, b in enumerate(data[2:2 + n]))
            out += bytes([0x8a, 0x80 | n]) + MASK + payload
        data = data[2 + n:]
    return out, data


def answer_pings(socks, got, pong, until, deadline):
    """Answers pings until FILE until exists (or the deadline); touches pong
    once each of socks answered one."""
    poller = select.epoll()
    by_fd = {s.fileno(): i for i, s in enumerate(socks)}
    for s in socks:
        poller.register(s, select.EPOLLIN)
    answered = [False] * len(socks)
    for i, s in enumerate(socks):  # pings that came right behind a 101
        out, got[i] = pongs_for(got[i])
        if out:
            s.sendall(out)
            answered[i] = True
    told = False
    while time.monotonic() < deadline and not os.path.exists(until):
        for fd, _ in poller.poll(0.05):
            i = by_fd[fd]
            try:
                piece = socks[i].recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                piece = b""
            if not piece:
                poller.unregister(fd)
                continue
            out, got[i] = pongs_for(got[i] + piece)
            if out:
                socks[i].sendall(out)
                answered[i] = True
        if not told and all(answered):
            open(pong, "w").close()
            told = True


def main():
    port, count, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    path, websocket, until = option("--get"), option("--websocket"), option("--until")
    pong = option("--pong")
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
    got = [b""] * count  # a WebSocket's bytes behind its 101
    if path is not None:
        answered = sum(read_reply(s)[0] == 200 for s in socks)
    elif websocket is not None:
        answered = 0
        for i, s in enumerate(socks):
            ok, got[i] = switched(s)
            answered += ok
    else:
        answered = 0
    for s in socks:
        s.setblocking(False)
    print(answered, flush=True)
    open(ready, "w").close()
    deadline = time.monotonic() + 60
    if pong is not None:
        answer_pings(socks, got, pong, until, deadline)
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
