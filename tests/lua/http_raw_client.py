"""http_raw_client.py: sends raw bytes to a server on loopback and prints
every byte of the answer, for the Lua server suites.

  http_raw_client.py PORT REQUEST_FILE [--half-close] [--timeout SECONDS]

Reads until the server closes the connection. --half-close shuts down the
sending side after the request (a body that ends early). Exit status 0 when
the server closed, 3 when the time-out came first (what arrived is printed).
"""
import socket
import sys


def main():
    port = int(sys.argv[1])
    with open(sys.argv[2], "rb") as f:
        request = f.read()
    half_close = "--half-close" in sys.argv
    timeout = 20.0
    if "--timeout" in sys.argv:
        timeout = float(sys.argv[sys.argv.index("--timeout") + 1])
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.sendall(request)
    if half_close:
        sock.shutdown(socket.SHUT_WR)
    answer = bytearray()
    status = 0
    try:
        while True:
            piece = sock.recv(65536)
            if not piece:
                break
            answer += piece
    except socket.timeout:
        status = 3
    except ConnectionResetError:
        pass
    sys.stdout.buffer.write(answer)
    sys.stdout.flush()
    sys.exit(status)


if __name__ == "__main__":
    main()
