"""fixed_requests.py: a fixed count of GETs to a server on loopback, one at
a time, for counting what a request costs the server (bench/syscalls.sh).

  fixed_requests.py PORT PATH COUNT [--close]

Sends COUNT GETs of PATH, each after the reply to the one before: all on one
kept-alive connection, or with --close each on a connection of its own with
"Connection: close". Prints how many got a 200 reply.
"""
import socket
import sys


def reply_status(sock, pending):
    """Reads one reply, framed by its Content-Length; gives its status and
    the bytes read past it."""
    got = pending
    while b"\r\n\r\n" not in got:
        part = sock.recv(65536)
        if not part:
            return 0, b""
        got += part
    head, _, body = got.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        part = sock.recv(65536)
        if not part:
            return 0, b""
        body += part
    return int(head.split(b" ", 2)[1]), body[length:]


def main():
    port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    close = "--close" in sys.argv
    request = b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % (
        path.encode(), b"Connection: close\r\n" if close else b"")
    answered = 0
    sock, pending = None, b""
    for _ in range(count):
        # A kept connection the server ended (nginx and lighttpd end one
        # after 1,000 requests) gets the request again on a new one.
        for _ in range(2):
            fresh = sock is None
            if fresh:
                sock = socket.create_connection(("127.0.0.1", port), timeout=30)
            sock.sendall(request)
            status, pending = reply_status(sock, pending)
            if close or status == 0:
                sock.close()
                sock, pending = None, b""
            if status != 0 or fresh:
                break
        answered += status == 200
    print(answered)


main()
