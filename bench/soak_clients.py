"""soak_clients.py: clients that give up half-way, for bench/soak.

  python3 soak_clients.py PORT SECONDS HEAD_TARGET BODY_TARGET

Until SECONDS have passed, four threads each open a connection, send part of
a request and close: half of them stop inside the head (no empty line yet),
the other half announce a 64 KiB body and stop after 1 KiB of it. Prints one
line: attempts, connections made, connections refused or reset before the
part was sent (a server fault), and those that waited 2 s for the server to
take them (every worker busy: the server holds a worker per connection).
"""
import socket
import sys
import threading
import time

port = int(sys.argv[1])
seconds = float(sys.argv[2])
head_target = sys.argv[3]
body_target = sys.argv[4]
deadline = time.monotonic() + seconds
counts = {"attempts": 0, "connected": 0, "refused": 0, "waited": 0}
lock = threading.Lock()


def count(key):
    with lock:
        counts[key] += 1


def one_client(n):
    if n % 2 == 0:
        part = ("GET %s HTTP/1.1\r\nHost: soak\r\nUser-Agent: half-a-head" % head_target).encode()
    else:
        part = ("POST %s HTTP/1.1\r\nHost: soak\r\nContent-Length: 65536\r\n\r\n" % body_target).encode()
        part += b"x" * 1024
    count("attempts")
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            count("connected")
            s.sendall(part)
    except socket.timeout:
        count("waited")
    except OSError:
        count("refused")


def worker(first):
    n = first
    while time.monotonic() < deadline:
        one_client(n)
        n += 1
        time.sleep(0.002)


threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("attempts %(attempts)d connected %(connected)d refused %(refused)d waited %(waited)d" % counts)
