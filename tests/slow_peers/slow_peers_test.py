"""slow_peers_test.py CASE: slow peers must not delay anyone else.

Starts the server of CASE on loopback, runs tests/support/slow_peers.py
against it and exits with the driver's status (0 when every check held):

  zoserve_all_at_once  zoserve with 10 workers: 200 slow bodies to a CGI
                       program, 200 to PUTs, 200 slow chunked bodies and 200
                       slow readers of a 50 MiB file at once; a plain GET is
                       answered within 1 s, and each slow peer is ended
                       within io_timeout_ms (2000) + 1 s of its last progress
  zoserve_stalled_puts 1,000 PUTs that sent 1 MiB of a 1 GiB body and stall:
                       zoserve's RSS rises by at most 64 MiB, each is ended
                       in time and no temporary file is left
  rest_bodies_N        the REST service of examples/main.lua (two workers,
                       port 19570) answers echo within 1 s beside N slow POST
                       bodies (N = 2, 20, 200)
  rest_readers         the same beside 200 slow readers of a 1 MiB answer
  rest_idle_websockets 10,000 WebSockets on the service (the engine's
                       default max_connections): its echo at /app/ws answers
                       the probe's within 1 s beside the 9,999 idle others
                       (tests/support/idle_websockets.py), past the first
                       keep-alive ping; the RSS rise is printed (its goal is
                       bench/websocket_bench.sh's)

The REST service keeps the engine's default io_timeout_ms (30 s), so there
the driver closes the peers itself. Uses NET_CLIENT_BIN_DIR and
NET_CLIENT_SOURCE_DIR as the other tests do.
"""
import hashlib
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

SOURCE = os.environ.get("NET_CLIENT_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.environ.get("NET_CLIENT_BIN_DIR", os.path.join(SOURCE, "build", "bin"))
DRIVER = os.path.join(SOURCE, "tests", "support", "slow_peers.py")
IDLE_DRIVER = os.path.join(SOURCE, "tests", "support", "idle_websockets.py")
IO_TIMEOUT_MS = 2000
REST_PORT = 19570
USER, PASSWORD, REALM = "slow", "peers", "slowpeers"

SINK_CGI = "#!/bin/sh\ncat > /dev/null\nprintf 'Content-Type: text/plain\\r\\n\\r\\nread'\n"


def raise_descriptor_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def stop(server):
    server.send_signal(signal.SIGTERM)
    try:
        server.wait(10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


def show_tail(log, lines=10):
    """The server's last messages, and how many there were."""
    log.seek(0)
    text = log.read().splitlines()
    log.close()
    if text:
        print("server messages (%d, the last %d):" % (len(text), min(lines, len(text))))
        print("\n".join("  " + line for line in text[-lines:]))


def drive(driver, port, arguments):
    command = [sys.executable, driver, str(port)] + arguments
    print("+ " + " ".join(command), flush=True)
    return subprocess.call(command)


def zoserve_folder(root):
    """The served folder: a page, the CGI sink, a 50 MiB file (sparse) and
    the upload folder; and the passwords file PUT needs."""
    os.makedirs(os.path.join(root, "www", "up"))
    with open(os.path.join(root, "www", "index.html"), "w") as f:
        f.write("plain\n")
    sink = os.path.join(root, "www", "sink.cgi")
    with open(sink, "w") as f:
        f.write(SINK_CGI)
    os.chmod(sink, 0o755)
    with open(os.path.join(root, "www", "big.bin"), "wb") as f:
        f.truncate(50 << 20)
    passwords = os.path.join(root, "passwords")
    with open(passwords, "w") as f:
        ha1 = hashlib.md5(("%s:%s:%s" % (USER, REALM, PASSWORD)).encode()).hexdigest()
        f.write("%s:%s:%s\n" % (USER, REALM, ha1))
    return os.path.join(root, "www"), passwords


def with_zoserve(driver_arguments):
    """Runs zoserve (10 workers, io_timeout_ms 2000) on a port of the
    system's choice and the driver against it; ARGUMENTS(pid, folder) gives
    the driver's arguments."""
    root = tempfile.mkdtemp(prefix="slow_peers_")
    try:
        www, passwords = zoserve_folder(root)
        log = open(os.path.join(root, "zoserve.err"), "w+")
        server = subprocess.Popen(
            [os.path.join(BIN, "zoserve"), "-document_root", www, "-listening_ports", "127.0.0.1:0",
             "-num_threads", "10", "-io_timeout_ms", str(IO_TIMEOUT_MS),
             "-put_delete_passwords_file", passwords, "-authentication_domain", REALM],
            stdout=subprocess.PIPE, stderr=log, text=True, preexec_fn=raise_descriptor_limit)
        try:
            line = server.stdout.readline()
            prefix = "zoserve: listening on http://127.0.0.1:"
            if not line.startswith(prefix):
                print("zoserve did not start: " + line)
                return 1
            port = int(line[len(prefix):].split("/")[0])
            return drive(DRIVER, port, ["--digest", "%s:%s:%s" % (USER, PASSWORD, REALM),
                                "--probe", "/index.html", "--io-timeout-ms", str(IO_TIMEOUT_MS)]
                         + driver_arguments(server.pid, www))
        finally:
            stop(server)
            show_tail(log)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def listens_on(pid, port):
    """Whether process pid holds the socket listening on port: another
    program on the machine may have the service's port."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[1].endswith(":%04X" % port) and fields[3] == "0A":  # LISTEN
                    inodes.add("socket:[%s]" % fields[9])
    fds = "/proc/%d/fd" % pid
    for fd in os.listdir(fds):
        try:
            if os.readlink(os.path.join(fds, fd)) in inodes:
                return True
        except OSError:
            pass
    return False


def with_rest_service(run):
    """Runs examples/main.lua and RUN(pid) against it: the driver's status."""
    log = tempfile.TemporaryFile("w+")
    server = subprocess.Popen([os.path.join(BIN, "zohost"), os.path.join(SOURCE, "examples", "main.lua")],
                              stdout=subprocess.DEVNULL, stderr=log, text=True,
                              preexec_fn=raise_descriptor_limit)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/app/echo?text=up" % REST_PORT,
                                            timeout=1) as reply:
                    if reply.status == 200 and listens_on(server.pid, REST_PORT):
                        break
            except OSError:
                pass
            if time.monotonic() > deadline or server.poll() is not None:
                print("the REST service did not start (is port %d another program's?)" % REST_PORT)
                return 1
            time.sleep(0.1)
        return run(server.pid)
    finally:
        stop(server)
        show_tail(log)


def rest_slow_peers(arguments):
    """slow_peers.py's probe of the REST echo beside the peers ARGUMENTS name."""
    return with_rest_service(lambda pid: drive(
        DRIVER, REST_PORT, ["--probe", "/app/echo?text=hi", "--stand", "4"] + arguments))


def rest_readers():
    body = tempfile.NamedTemporaryFile(prefix="slow_peers_", suffix=".lua")
    with body:
        body.write(b"return { [[" + b"x" * ((1 << 20) - 16) + b"]] }")
        body.flush()
        # The service makes the 200 answers one after the other on its main
        # thread (about 40 ms each): the readers stand once they all have
        # theirs.
        return rest_slow_peers(["--peers", "reader:200:/app/echo",
                                "--reader-body", body.name, "--setup-limit", "15"])


CASES = {
    "zoserve_all_at_once": lambda: with_zoserve(lambda pid, www: [
        "--peers", "body:200:/sink.cgi", "--peers", "put:200:/up/{i}.bin",
        "--peers", "chunked:200:/sink.cgi", "--peers", "reader:200:/big.bin",
        "--setup-limit", "5"]),
    "zoserve_stalled_puts": lambda: with_zoserve(lambda pid, www: [
        "--peers", "put:1000:/up/{i}.bin", "--length", str(1 << 30), "--first", str(1 << 20),
        "--stall", "--stand", "2", "--setup-limit", "8", "--pid", str(pid),
        "--max-rss-rise-mib", "64", "--temp-files", os.path.join(www, "up")]),
    "rest_bodies_2": lambda: rest_slow_peers(["--peers", "body:2:/app/echo"]),
    "rest_bodies_20": lambda: rest_slow_peers(["--peers", "body:20:/app/echo"]),
    "rest_bodies_200": lambda: rest_slow_peers(["--peers", "body:200:/app/echo"]),
    "rest_readers": rest_readers,
    "rest_idle_websockets": lambda: with_rest_service(lambda pid: drive(
        IDLE_DRIVER, REST_PORT, ["/app/ws", "--count", "10000", "--pid", str(pid)])),
}

if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        sys.exit("usage: slow_peers_test.py " + "|".join(CASES))
    sys.exit(CASES[sys.argv[1]]())
