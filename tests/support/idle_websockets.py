"""idle_websockets.py: many idle WebSockets held open against a server on
loopback, and whether it keeps answering an echo beside them cheaply.

  idle_websockets.py PORT PATH [--count 10000] [--pid PID] [options]

--count WebSockets to PATH in all (default 10,000, the engine's default
max_connections), the probe's among them. First the probe (Python's
websockets client) gets one echo and, with --pid, the server's resident
memory is read: the start. Then the others, the idle ones, are opened with
raw sockets, the handshake made by hand (at most --in-flight at once, each
101 and Sec-WebSocket-Accept checked), within --setup-limit s, and held
for --stand s (default 12: past the first keep-alive ping of an engine
with its default keep_alive_timeout_ms); they send nothing but answer the
server's pings. All along the probe sends a text message every 0.2 s, and
each echo must come back whole within --probe-limit s; none of the idle
WebSockets may be ended by the server; with --pid and --max-rss-rise-mib
the server's resident memory (sampled every 0.1 s) may rise over the start
by at most that much. At the end the idle WebSockets send a close frame
and are closed.

Prints a few lines of figures and "FAIL: reason" for each check that
failed; exits 1 when one did, 77 when the descriptor limit cannot hold the
WebSockets or Python's websockets is missing. Bounded: at most the setup
limit, the stand and 2 s for the closes.
"""
import argparse
import asyncio
import base64
import hashlib
import os
import resource
import selectors
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from slow_peers import SKIPPED, resident_kib  # noqa: E402

try:
    import websockets
except ImportError:
    websockets = None

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
PROBE_EVERY = 0.2
SAMPLE_EVERY = 0.1
CLOSE_WAIT = 2.0
OPCODE_CLOSE, OPCODE_PING, OPCODE_PONG = 8, 9, 10


def masked_frame(opcode, payload):
    """A client's frame (always masked, RFC 6455 §5.3) of a short payload."""
    mask = os.urandom(4)
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return struct.pack("!BB", 0x80 | opcode, 0x80 | len(payload)) + mask + body


class Idle:
    """One idle WebSocket: its handshake, then the server's frames."""

    def __init__(self, port, path):
        self.key = base64.b64encode(os.urandom(16))
        self.accept = base64.b64encode(hashlib.sha1(self.key + GUID).digest())
        self.out = (b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                    b"Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                    b"Sec-WebSocket-Version: 13\r\n\r\n" % (path.encode(), port, self.key))
        self.got = b""
        self.open = False    # the 101 came
        self.pings = 0       # answered
        self.ended = None    # why the server ended it, once it did
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setblocking(False)
        self.sock.connect_ex(("127.0.0.1", port))

    def write(self):
        try:
            n = self.sock.send(self.out)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as e:
            self.ended = "send: %s" % e
            return
        self.out = self.out[n:]

    def read(self):
        try:
            part = self.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as e:
            self.ended = "recv: %s" % e
            return
        if not part:
            self.ended = "the server ended it" + ("" if self.open else " before the 101")
            return
        self.got += part
        if not self.open:
            self.read_head()
        if self.open:
            self.read_frames()

    def read_head(self):
        end = self.got.find(b"\r\n\r\n")
        if end < 0:
            return
        head, self.got = self.got[:end], self.got[end + 4:]
        lines = head.split(b"\r\n")
        fields = dict(line.split(b":", 1) for line in lines[1:] if b":" in line)
        fields = {k.strip().lower(): v.strip() for k, v in fields.items()}
        if not lines[0].startswith(b"HTTP/1.1 101 "):
            self.ended = "refused: %s" % lines[0].decode(errors="replace")
        elif fields.get(b"sec-websocket-accept") != self.accept:
            self.ended = "wrong Sec-WebSocket-Accept"
        else:
            self.open = True

    def read_frames(self):
        """Answers pings; a close or any message ends the idle WebSocket's
        test (the server has no reason to send either)."""
        while len(self.got) >= 2:
            opcode, length = self.got[0] & 0x0F, self.got[1] & 0x7F
            if self.got[1] & 0x80 or length > 125:
                self.ended = "a frame that is masked or not a control frame"
                return
            if len(self.got) < 2 + length:
                return
            payload, self.got = self.got[2:2 + length], self.got[2 + length:]
            if opcode == OPCODE_PING:
                self.pings += 1
                self.out += masked_frame(OPCODE_PONG, payload)
                self.write()
            elif opcode != OPCODE_PONG:
                self.ended = "the server sent opcode %d" % opcode
                return


class Holder:
    """The idle WebSockets in one selector: opened, then held."""

    def __init__(self, options):
        self.options = options
        self.selector = selectors.DefaultSelector()
        self.idle = []
        self.idle_count = options.count - 1  # beside the probe

    def watch(self, idle):
        events = selectors.EVENT_READ | (selectors.EVENT_WRITE if idle.out else 0)
        self.selector.modify(idle.sock, events, idle)

    def turn(self, timeout):
        for key, events in self.selector.select(timeout):
            idle = key.data
            if idle.ended:
                continue
            if events & selectors.EVENT_WRITE:
                idle.write()
            if events & selectors.EVENT_READ:
                idle.read()
            if idle.ended:
                self.selector.unregister(idle.sock)
            else:
                self.watch(idle)

    def ended(self):
        return [i for i in self.idle if i.ended]

    def open_all(self):
        """Gives the seconds it took, or None when they were not all open
        within the setup limit or the server ended one."""
        start = time.monotonic()
        while time.monotonic() - start < self.options.setup_limit:
            pending = sum(1 for i in self.idle if not i.open and not i.ended)
            while pending < self.options.in_flight and len(self.idle) < self.idle_count:
                idle = Idle(self.options.port, self.options.path)
                self.idle.append(idle)
                self.selector.register(idle.sock, selectors.EVENT_WRITE, idle)
                pending += 1
            if self.ended():
                return None
            if pending == 0 and len(self.idle) == self.idle_count:
                return time.monotonic() - start
            self.turn(0.05)
        return None

    def hold(self, seconds):
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            self.turn(min(0.1, max(0.0, until - time.monotonic())))

    def close_all(self):
        """Each sends a close frame; the server's close or end is waited
        for a little, then every socket is closed."""
        for idle in self.idle:
            if not idle.ended:
                idle.out += masked_frame(OPCODE_CLOSE, struct.pack("!H", 1000))
                idle.write()
        until = time.monotonic() + CLOSE_WAIT
        for idle in self.idle:
            while not idle.ended and time.monotonic() < until:
                try:
                    idle.sock.settimeout(max(0.001, until - time.monotonic()))
                    if not idle.sock.recv(65536):
                        break
                except OSError:
                    break
            idle.sock.close()


class Watch:
    """The probe's echoes and the server's memory, on their own thread
    while the holder works: times of the echoes (None for one that did not
    come whole within the limit) and the peak of the resident memory."""

    def __init__(self, options):
        self.options = options
        self.times = []
        self.failures = []
        self.rss_start = self.rss_peak = 0
        self.ready = threading.Event()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=lambda: asyncio.run(self.run()), daemon=True)

    def sample(self):
        if self.options.pid:
            self.rss_peak = max(self.rss_peak, resident_kib(self.options.pid))

    async def echo(self, ws, text):
        start = time.monotonic()
        try:
            await ws.send(text)
            reply = await asyncio.wait_for(ws.recv(), self.options.probe_limit)
        except (asyncio.TimeoutError, websockets.ConnectionClosed) as e:
            self.failures.append("probe: %s" % (type(e).__name__,))
            return None
        if reply != text:
            self.failures.append("probe: the echo of %r was %r" % (text, reply))
            return None
        return time.monotonic() - start

    async def run(self):
        uri = "ws://127.0.0.1:%d%s" % (self.options.port, self.options.path)
        try:
            async with websockets.connect(uri, ping_interval=None, open_timeout=5) as ws:
                await self.echo(ws, "first")
                if self.options.pid:
                    self.rss_start = self.rss_peak = resident_kib(self.options.pid)
                self.ready.set()
                count = 0
                next_probe = time.monotonic()
                while not self.stop.is_set():
                    if time.monotonic() >= next_probe:
                        count += 1
                        self.times.append(await self.echo(ws, "probe %d" % count))
                        next_probe += PROBE_EVERY
                    self.sample()
                    await asyncio.sleep(SAMPLE_EVERY)
        except (OSError, asyncio.TimeoutError, websockets.WebSocketException) as e:
            self.failures.append("probe: %s: %s" % (type(e).__name__, e))
        self.ready.set()


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("port", type=int)
    parser.add_argument("path")
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--in-flight", type=int, default=200, help="handshakes at once")
    parser.add_argument("--setup-limit", type=float, default=30.0)
    # Past the first keep-alive ping of an engine with its default
    # keep_alive_timeout_ms (10 s): the pings and pongs count too.
    parser.add_argument("--stand", type=float, default=12.0)
    parser.add_argument("--probe-limit", type=float, default=1.0)
    parser.add_argument("--pid", type=int, help="the server, for its resident memory")
    parser.add_argument("--max-rss-rise-mib", type=float)
    return parser.parse_args()


def main():
    options = parse_arguments()
    if websockets is None:
        print("idle_websockets: Python's websockets is missing (python3-websockets)")
        return SKIPPED
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if options.count + 64 > hard:
        print("idle_websockets: %d WebSockets need more descriptors than the limit %d"
              % (options.count, hard))
        return SKIPPED
    failures = []
    watch = Watch(options)
    watch.thread.start()
    watch.ready.wait(10)
    holder = Holder(options)
    if not watch.failures:
        took = holder.open_all()
        opened = sum(1 for i in holder.idle if i.open)
        if took is None:
            failures.append("setup: %d of %d idle WebSockets open within %.0f s"
                            % (opened, holder.idle_count, options.setup_limit))
        else:
            print("setup: %d idle WebSockets open after %.2f s, and the probe's"
                  % (opened, took))
            holder.hold(options.stand)
    watch.stop.set()
    watch.thread.join()
    pinged = [i for i in holder.idle if i.pings]
    print("pings: %d idle WebSockets were pinged (%d pings in all) and answered"
          % (len(pinged), sum(i.pings for i in pinged)))
    ended = holder.ended()
    if ended:
        failures.append("idle: the server ended %d idle WebSockets (the first: %s)"
                        % (len(ended), ended[0].ended))
    answered = [t for t in watch.times if t is not None]
    print("probe: %d echoes, %d within %.1f s, slowest %.3f s"
          % (len(watch.times), len(answered), options.probe_limit,
             max(answered) if answered else 0))
    failures += watch.failures
    if not watch.times:
        failures.append("probe: no echo")
    if options.pid:
        rise = (watch.rss_peak - watch.rss_start) / 1024.0
        print("memory: server RSS %.1f MiB at the start, rose by %.1f MiB with %d idle "
              "WebSockets open (%.0f bytes each)"
              % (watch.rss_start / 1024.0, rise, len(holder.idle),
                 rise * 1048576 / max(1, len(holder.idle))))
        if options.max_rss_rise_mib is not None and rise > options.max_rss_rise_mib:
            failures.append("memory: the server's RSS rose by %.1f MiB, more than %.0f MiB"
                            % (rise, options.max_rss_rise_mib))
    holder.close_all()
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
