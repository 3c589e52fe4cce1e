"""http_kept_client.py: one connection to a server on loopback that follows
a script of steps, for the Lua server suites' kept-connection and body-limit
cases.

  http_kept_client.py PORT SCRIPT_FILE [--timeout SECONDS]

The script is Python literal text: a list of steps, each a tuple:
  ("send", TEXT)        sends TEXT (latin-1)
  ("zeros", N)          sends N zero bytes in pieces while the server takes
                        them; stops without failing when the connection ends
  ("reply",)            reads one reply: its head and Content-Length bytes
                        (an interim 100 Continue is a reply of its own)
  ("closed",)           waits up to a second for the server to close
  ("repeat", N, STEPS)  the steps N times
Prints a Lua chunk that returns the list of outcomes, in order: for a reply
{status = ..., connection = "...", body = "..."}, for closed a boolean, for
zeros the number of bytes the server took before it closed. Exit status 0
when every step ran, 3 on a time-out or a reply cut short.
"""
import ast
import socket
import sys

from lua_text import lua_string

PIECE = 1 << 20


class Cut(Exception):
    pass


class Connection:
    def __init__(self, port, timeout):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.data = bytearray()

    def more(self):
        piece = self.sock.recv(65536)
        if not piece:
            raise Cut("the server closed")
        self.data += piece

    def reply(self):
        while b"\r\n\r\n" not in self.data:
            self.more()
        end = self.data.index(b"\r\n\r\n")
        lines = bytes(self.data[:end]).decode("latin-1").split("\r\n")
        del self.data[: end + 4]
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        length = int(fields.get("content-length", "0"))
        while len(self.data) < length:
            self.more()
        body = bytes(self.data[:length])
        del self.data[:length]
        status = lines[0].split(" ")[1]
        return "{status = %s, connection = %s, body = %s}" % (
            status, lua_string(fields.get("connection", "").encode()), lua_string(body))

    def closed(self):
        self.sock.settimeout(1.0)
        try:
            while True:
                piece = self.sock.recv(65536)
                if not piece:
                    return "true"
                self.data += piece
        except socket.timeout:
            return "false"
        except ConnectionResetError:
            return "true"

    def zeros(self, count):
        sent = 0
        piece = bytes(PIECE)
        try:
            while sent < count:
                sent += self.sock.send(piece[: min(PIECE, count - sent)])
        except (BrokenPipeError, ConnectionResetError):
            pass
        return str(sent)


def run(conn, steps, outcomes):
    for step in steps:
        kind = step[0]
        if kind == "send":
            conn.sock.sendall(step[1].encode("latin-1"))
        elif kind == "zeros":
            outcomes.append(conn.zeros(step[1]))
        elif kind == "reply":
            outcomes.append(conn.reply())
        elif kind == "closed":
            outcomes.append(conn.closed())
        elif kind == "repeat":
            for _ in range(step[1]):
                run(conn, step[2], outcomes)


def main():
    port = int(sys.argv[1])
    with open(sys.argv[2], encoding="latin-1") as f:
        steps = ast.literal_eval(f.read())
    timeout = float(sys.argv[sys.argv.index("--timeout") + 1]) if "--timeout" in sys.argv else 20
    conn = Connection(port, timeout)
    outcomes = []
    status = 0
    try:
        run(conn, steps, outcomes)
    except (socket.timeout, Cut, ConnectionResetError):
        status = 3
    sys.stdout.write("return {" + ",\n".join(outcomes) + "}\n")
    sys.exit(status)


if __name__ == "__main__":
    main()
