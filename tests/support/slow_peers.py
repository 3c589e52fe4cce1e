"""slow_peers.py: many slow peers against a server on loopback, and whether
the server keeps answering everyone else and ends the slow ones in time.

  slow_peers.py PORT --peers KIND:COUNT:PATH [--peers ...] [options]

Kinds of peer (PATH may hold "{i}", the peer's number):
  body     POST with Content-Length, then one byte of body every --interval s
  put      the same as a PUT, with Digest credentials when --digest is given
  chunked  POST with Transfer-Encoding: chunked, one chunk of one byte every
           --interval s
  reader   GET (a POST of --reader-body when given) through a receive buffer
           of 4 KiB, reading 2 KB every --interval s

Each peer first sends its head (and --first bytes of its body, in one
chunk for a chunked one, or the reader's body) as fast as the server takes
them, and a reader waits for the first bytes of its reply (at most
--setup-limit s); then it trickles for --stand seconds, while another thread
GETs --probe on a connection of its own every 0.2 s and counts the replies
that took longer than --probe-limit seconds. Then every peer stops (with
--stall they send nothing after their first bytes at all).

With --io-timeout-ms each peer must then be ended by the server (its end of
the connection leaves ESTABLISHED, as /proc/net/tcp shows it) within that
time plus --close-slack seconds of the peer's last progress: the last bytes
of body the kernel took from a sender, the last bytes a reader got. A sender
must not be ended before that time less 0.25 s; a reader may be, as the
server's socket buffer can keep the server from writing to it long before
the reader stops. Without --io-timeout-ms this program closes the peers.

With --pid the server's resident memory is sampled all along and its rise
over the start is checked against --max-rss-rise-mib; with --pid and
--temp-files DIR, once the server has ended the peers (before this program
closes them), it must hold no descriptor of a deleted file or of a file
below DIR, and no file below DIR may be new.

Prints a few lines of figures, and "FAIL: reason" lines for each check that
failed; exits 1 when one did, 77 when the descriptor limit cannot hold the
peers. Bounded: the run lasts at most the setup (--setup-limit), --stand and
the close wait (io timeout, slack and a second past the last progress).
"""
import argparse
import hashlib
import os
import resource
import socket
import sys
import threading
import time

TCP_ESTABLISHED = 1
READ_SIZE = 2048
RECEIVE_BUFFER = 4096
TICK = 0.05
EARLY_CLOSE_MARGIN = 0.25
SKIPPED = 77  # the status ctest counts as not run


def digest_authorization(credentials, method, uri):
    """The Authorization header of a Digest (qop auth) answer to the
    challenge this server sends, whose nonce is its clock."""
    user, password, realm = credentials.split(":", 2)
    nonce = str(int(time.time()))
    md5 = lambda text: hashlib.md5(text.encode()).hexdigest()
    ha1 = md5("%s:%s:%s" % (user, realm, password))
    ha2 = md5("%s:%s" % (method, uri))
    response = md5("%s:%s:00000001:0a4f113b:auth:%s" % (ha1, nonce, ha2))
    return ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", '
            'qop=auth, nc=00000001, cnonce="0a4f113b", response="%s"\r\n'
            % (user, realm, nonce, uri, response))


def server_side_states(port):
    """The TCP state of each connection of the server's end at PORT, by
    the peer's port."""
    states = {}
    local = ":%04X" % port
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[1].endswith(local):
                states[int(fields[2][-4:], 16)] = int(fields[3], 16)
    return states


def files_below(folder):
    return {os.path.join(top, name) for top, _, names in os.walk(folder) for name in names}


def open_files(pid, folder):
    """The files the process holds open that are deleted or below folder."""
    held = []
    fds = "/proc/%d/fd" % pid
    for fd in os.listdir(fds):
        try:
            target = os.readlink(os.path.join(fds, fd))
        except OSError:
            continue
        if target.endswith(" (deleted)") or target.startswith(folder.rstrip("/") + "/"):
            held.append(target)
    return held


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Peer:
    def __init__(self, kind, index, path, options, first):
        self.kind = kind
        self.index = index
        self.sock = None
        self.port = 0
        # The head, then the first bytes (shared by all peers, not copied).
        self.setup = [memoryview(self.request(path.replace("{i}", str(index)), options)),
                      memoryview(first)]
        self.sent = 0             # of the part setup[0]; a part sent is dropped
        self.got = 0              # bytes a reader has read
        self.progress = 0.0       # monotonic time of the last progress
        self.due = 0.0            # next trickle
        self.ended = None         # when the server ended its side
        self.reply = b""          # what the server answered a sender

    def request(self, path, options):
        host = b"Host: 127.0.0.1\r\n"
        if self.kind == "reader":
            if options.reader_body is None:
                return b"GET %s HTTP/1.1\r\n%s\r\n" % (path.encode(), host)
            with open(options.reader_body, "rb") as f:
                body = f.read()
            return b"POST %s HTTP/1.1\r\n%sContent-Length: %d\r\n\r\n%s" % (
                path.encode(), host, len(body), body)
        method = "PUT" if self.kind == "put" else "POST"
        head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % (method, path)
        if self.kind == "chunked":
            head += "Transfer-Encoding: chunked\r\n"
        else:
            head += "Content-Length: %d\r\n" % options.length
        if self.kind == "put" and options.digest:
            head += digest_authorization(options.digest, method, path)
        return (head + "\r\n").encode()

    def connect(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if self.kind == "reader":
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
        self.sock.settimeout(5)
        self.sock.connect(("127.0.0.1", port))
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        self.progress = time.monotonic()

    def send(self, data, now):
        try:
            n = self.sock.send(data)
        except (BlockingIOError, InterruptedError):
            return 0
        except OSError:
            return -1
        if n > 0:
            self.progress = now
        return n

    def push_setup(self, now):
        """Sends what is left of the head and first bytes; True once all
        have gone and, for a reader, the first bytes of its reply came."""
        while self.setup:
            if self.sent == len(self.setup[0]):
                self.setup.pop(0)
                self.sent = 0
                continue
            n = self.send(self.setup[0][self.sent:], now)
            if n <= 0:
                return False
            self.sent += n
        if self.kind == "reader" and self.got == 0:
            self.trickle(now)
        return self.kind != "reader" or self.got > 0

    def trickle(self, now):
        if self.kind == "reader":
            try:
                part = self.sock.recv(READ_SIZE)
                if part:
                    self.got += len(part)
                    self.progress = now
            except OSError:  # none yet, or the server ended it
                pass
        else:
            self.send(b"1\r\nx\r\n" if self.kind == "chunked" else b"x", now)

    def read_reply(self):
        """A sender keeps the start of what the server answered."""
        if self.kind == "reader" or len(self.reply) >= 200:
            return
        try:
            self.reply += self.sock.recv(200)
        except (BlockingIOError, InterruptedError, OSError):
            pass


class Probe(threading.Thread):
    """GETs a path every 0.2 s, each on a new connection, and keeps the
    time each reply took (None for one that took longer than the limit)."""

    def __init__(self, port, path, limit):
        super().__init__(daemon=True)
        self.port, self.path, self.limit = port, path, limit
        self.times = []
        self.statuses = set()
        self.stop = threading.Event()

    def once(self):
        start = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=self.limit) as s:
                s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                          % self.path.encode())
                got = b""
                while True:
                    s.settimeout(max(0.001, start + self.limit - time.monotonic()))
                    part = s.recv(65536)
                    if not part:
                        break
                    got += part
        except OSError:
            return None
        self.statuses.add(got.split(b"\r\n", 1)[0].decode(errors="replace"))
        return time.monotonic() - start

    def run(self):
        while not self.stop.is_set():
            self.times.append(self.once())
            self.stop.wait(0.2)


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("port", type=int)
    parser.add_argument("--peers", action="append", required=True, help="KIND:COUNT:PATH")
    parser.add_argument("--probe", default="/", help="the plain GET's path")
    parser.add_argument("--probe-limit", type=float, default=1.0)
    parser.add_argument("--interval", type=float, default=1.0)
    parser.add_argument("--stand", type=float, default=5.0)
    parser.add_argument("--length", type=int, default=100000, help="Content-Length of a body")
    parser.add_argument("--first", type=int, default=0, help="body bytes sent at once")
    parser.add_argument("--stall", action="store_true", help="nothing after the first bytes")
    parser.add_argument("--reader-body", help="a file a reader POSTs")
    parser.add_argument("--digest", help="USER:PASSWORD:REALM for PUT")
    parser.add_argument("--io-timeout-ms", type=int)
    parser.add_argument("--close-slack", type=float, default=1.0)
    parser.add_argument("--setup-limit", type=float, default=20.0)
    parser.add_argument("--pid", type=int, help="the server, for its resident memory")
    parser.add_argument("--max-rss-rise-mib", type=float)
    parser.add_argument("--temp-files", help="a folder where no file may be left")
    return parser.parse_args()


def make_peers(options):
    peers = []
    for spec in options.peers:
        kind, count, path = spec.split(":", 2)
        if kind not in ("body", "put", "chunked", "reader"):
            sys.exit("slow_peers: unknown kind " + kind)
        first = b"x" * options.first
        if kind == "chunked" and first:
            first = b"%x\r\n%s\r\n" % (len(first), first)
        peers += [Peer(kind, i, path, options, first) for i in range(int(count))]
    return peers


class Run:
    def __init__(self, options, peers):
        self.options = options
        self.peers = peers
        self.failures = []
        self.rss_start = resident_kib(options.pid) if options.pid else 0
        self.rss_peak = self.rss_start
        self.files_before = files_below(options.temp_files) if options.temp_files else set()

    def fail(self, text):
        self.failures.append(text)

    def observe(self, now):
        """One look at the sockets: who the server has ended and what it
        answered the senders; and at its memory."""
        states = server_side_states(self.options.port)
        for p in self.peers:
            if p.ended is not None:
                continue
            p.read_reply()
            if states.get(p.port) != TCP_ESTABLISHED:
                p.ended = now
        if self.options.pid:
            self.rss_peak = max(self.rss_peak, resident_kib(self.options.pid))

    def setup(self):
        """Connects every peer and sends its first bytes; gives the time it
        took, or None past --setup-limit."""
        start = time.monotonic()
        for p in self.peers:
            p.connect(self.options.port)
        pending = list(self.peers)
        while pending:
            now = time.monotonic()
            if now - start > self.options.setup_limit:
                self.fail("setup: %d of %d peers were not under way after %.0f s (head and "
                          "first bytes sent, a reader's first reply bytes got)"
                          % (len(pending), len(self.peers), self.options.setup_limit))
                return None
            pending = [p for p in pending if p.ended is None and not p.push_setup(now)]
            self.observe(now)
            if pending:
                time.sleep(TICK)
        return time.monotonic() - start

    def stand(self):
        start = time.monotonic()
        interval = self.options.interval
        for p in self.peers:
            p.due = start + interval * p.index / max(1, len(self.peers))
        while time.monotonic() - start < self.options.stand:
            now = time.monotonic()
            for p in self.peers:
                if p.ended is None and p.push_setup(now) and not self.options.stall \
                        and now >= p.due:
                    p.trickle(now)
                    p.due += interval
            self.observe(now)
            time.sleep(TICK)

    def check_temp_files(self):
        held = open_files(self.options.pid, self.options.temp_files)
        new = sorted(files_below(self.options.temp_files) - self.files_before)
        print("temporary files: the server holds %d, %d new below %s"
              % (len(held), len(new), self.options.temp_files))
        if held or new:
            self.fail("temporary files: the server holds %d open (%s) and %d are new below %s (%s)"
                      % (len(held), ", ".join(held[:3]), len(new), self.options.temp_files,
                         ", ".join(new[:3])))

    def check_closes(self):
        """After the peers stop: each must be ended within the io timeout
        and the slack of its last progress, and no sender before the io
        timeout."""
        timeout = self.options.io_timeout_ms / 1000.0
        limit = max(p.progress for p in self.peers) + timeout + self.options.close_slack + 1
        while time.monotonic() < limit and any(p.ended is None for p in self.peers):
            self.observe(time.monotonic())
            time.sleep(TICK)
        by_kind = {}
        for p in self.peers:
            row = by_kind.setdefault(p.kind, {"count": 0, "early": 0, "late": 0, "open": 0,
                                              "after": [], "replies": {}})
            row["count"] += 1
            if p.ended is None:
                row["open"] += 1
                continue
            after = p.ended - p.progress
            row["after"].append(after)
            if after < timeout - EARLY_CLOSE_MARGIN and p.kind != "reader":
                row["early"] += 1
            elif after > timeout + self.options.close_slack:
                row["late"] += 1
            if p.kind != "reader":
                status = p.reply.split(b"\r\n", 1)[0].decode(errors="replace") or "(no reply)"
                row["replies"][status] = row["replies"].get(status, 0) + 1
        for kind, row in by_kind.items():
            after = sorted(row["after"])
            spread = ("%.2f-%.2f s" % (after[0], after[-1])) if after else "-"
            print("closes %-8s %4d peers: ended %.2f s after the last progress (%s), "
                  "%d early, %d late, %d still open; replies %s"
                  % (kind, row["count"], after[len(after) // 2] if after else 0, spread,
                     row["early"], row["late"], row["open"], row["replies"]))
            if row["early"] or row["late"] or row["open"]:
                self.fail("closes: of %d %s peers, %d ended less than %.2f s after their last "
                          "progress, %d later than %.2f s, %d not at all"
                          % (row["count"], kind, row["early"], timeout - EARLY_CLOSE_MARGIN,
                             row["late"], timeout + self.options.close_slack, row["open"]))


def main():
    options = parse_arguments()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    peers = make_peers(options)
    if len(peers) + 16 > hard:
        print("slow_peers: %d peers need more descriptors than the limit %d" % (len(peers), hard))
        return SKIPPED
    run = Run(options, peers)
    took = run.setup()
    if took is not None:
        print("setup: %d peers standing after %.2f s" % (len(peers), took))
        ended = sum(p.ended is not None for p in peers)
        if ended:
            print("setup: %d peers already ended by the server" % ended)
    probe = Probe(options.port, options.probe, options.probe_limit)
    probe.start()
    run.stand()
    probe.stop.set()
    probe.join()
    answered = [t for t in probe.times if t is not None]
    slow = len(probe.times) - len(answered)
    print("probe: %d GETs of %s, %d answered within %.1f s, slowest %.3f s; statuses %s"
          % (len(probe.times), options.probe, len(answered), options.probe_limit,
             max(answered) if answered else 0, sorted(probe.statuses)))
    if slow or not probe.times:
        run.fail("probe: %d of %d GETs of %s were not answered within %.1f s while the slow "
                 "peers stood" % (slow, len(probe.times), options.probe, options.probe_limit))
    if options.io_timeout_ms is not None:
        run.check_closes()
    if options.pid:
        rise = (run.rss_peak - run.rss_start) / 1024.0
        print("memory: server RSS %.1f MiB at the start, rose by at most %.1f MiB"
              % (run.rss_start / 1024.0, rise))
        if options.max_rss_rise_mib is not None and rise > options.max_rss_rise_mib:
            run.fail("memory: the server's RSS rose by %.1f MiB, more than %.0f MiB"
                     % (rise, options.max_rss_rise_mib))
        if options.temp_files:
            run.check_temp_files()
    for p in peers:
        p.sock.close()
    for failure in run.failures:
        print("FAIL: " + failure)
    return 1 if run.failures else 0


if __name__ == "__main__":
    sys.exit(main())
