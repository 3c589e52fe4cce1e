"""http_reply.py: reads one HTTP/1.1 reply framed by its Content-Length, for
the test and benchmark clients that speak on raw sockets."""


def read_reply(sock, pending=b""):
    """Reads one reply from sock, PENDING being bytes already read; gives
    its status and the bytes read past it, or (0, b"") when the connection
    ended first."""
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
