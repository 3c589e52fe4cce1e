"""fixed_requests.py: a fixed count of GETs to a server on loopback, one at
a time, for counting what a request costs the server (bench/syscalls.sh).

  fixed_requests.py PORT PATH COUNT [--close]

Sends COUNT GETs of PATH, each after the reply to the one before: all on one
kept-alive connection, or with --close each on a connection of its own with
"Connection: close". Prints how many got a 200 reply.
"""
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from http_reply import read_reply  # noqa: E402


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
            status, pending = read_reply(sock, pending)
            if close or status == 0:
                sock.close()
                sock, pending = None, b""
            if status != 0 or fresh:
                break
        answered += status == 200
    print(answered)


main()
