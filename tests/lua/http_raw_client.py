"""http_raw_client.py: sends raw bytes to a server on loopback and prints
every byte of the answer, for the Lua server suites.

  http_raw_client.py PORT REQUEST_FILE [--half-close] [--timeout SECONDS]
                     [--tls] [--read-after PATH]

Reads until the server closes the connection, or until a whole reply
came that keeps it (Connection: keep-alive, with its Content-Length): the
server then waits for a next request that never comes. --half-close shuts down the
sending side after the request (a body that ends early). --tls speaks TLS
and takes any certificate. --read-after PATH reads nothing until the file
PATH exists, with a small receive buffer, so that the server's writes soon
find the connection full. Exit status 0 when the server closed (or reset
the connection) or a kept reply was whole, 3 when the time-out came first (what arrived is printed).
"""
import os
import socket
import ssl
import sys
import time

SMALL_RECEIVE_BUFFER = 4096


def option(name, default=None):
    if name not in sys.argv:
        return default
    return sys.argv[sys.argv.index(name) + 1]


def connect(port, timeout, tls, small_buffer):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if small_buffer:
        # Set before the connection: the window offered to the server follows it.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SMALL_RECEIVE_BUFFER)
    sock.settimeout(timeout)
    sock.connect(("127.0.0.1", port))
    if not tls:
        return sock
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context.wrap_socket(sock)


def wait_for_file(path, timeout):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def kept_reply_whole(answer):
    """Whether answer ends with a whole final reply that keeps its connection."""
    start = 0
    while True:
        end = answer.find(b"\r\n\r\n", start)
        if end < 0:
            return False
        head = bytes(answer[start:end]).decode("latin-1").lower().split("\r\n")
        if head[0].split(" ")[1:2] != ["100"]:
            break
        start = end + 4
    fields = dict(line.split(":", 1) for line in head[1:] if ":" in line)
    tokens = [t.strip() for t in fields.get("connection", "").split(",")]
    length = fields.get("content-length", "").strip()
    if "keep-alive" not in tokens or not length.isdigit():
        return False
    return len(answer) >= end + 4 + int(length)


def main():
    port = int(sys.argv[1])
    with open(sys.argv[2], "rb") as f:
        request = f.read()
    timeout = float(option("--timeout", "20"))
    read_after = option("--read-after")
    sock = connect(port, timeout, "--tls" in sys.argv, read_after is not None)
    sock.sendall(request)
    if "--half-close" in sys.argv:
        sock.shutdown(socket.SHUT_WR)
    if read_after is not None and not wait_for_file(read_after, timeout):
        sys.exit(3)
    answer = bytearray()
    status = 0
    try:
        while True:
            piece = sock.recv(65536)
            if not piece:
                break
            answer += piece
            if kept_reply_whole(answer):
                break
    except socket.timeout:
        status = 3
    except (ConnectionResetError, ssl.SSLError):
        pass
    sys.stdout.buffer.write(answer)
    sys.stdout.flush()
    sys.exit(status)


if __name__ == "__main__":
    main()
