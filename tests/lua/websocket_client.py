"""websocket_client.py: one WebSocket to a server on loopback (Python
websockets) that follows a script of steps, for the Lua server suites.

  websocket_client.py URL SCRIPT_FILE [--timeout SECONDS] [--origin ORIGIN]
                      [--protocols A,B,...]

The script is Python literal text: a list of steps, each a tuple:
  ("text", TEXT)          sends the bytes of TEXT (latin-1), UTF-8, as a text message
  ("binary", TEXT)        sends the bytes of TEXT (latin-1) as a binary message
  ("pattern", N, KIND)    sends N bytes of a fixed pattern, KIND "text" or "binary"
  ("receive",)            receives one message
  ("receive_pattern",)    receives one message that should be such a pattern
  ("until", TEXT)         receives messages until the text message TEXT (ASCII)
  ("quiet", SECONDS)      receives for SECONDS; gives how many messages came
  ("ping",)               pings the server and waits for the pong
  ("pinged",)             waits until the server has pinged (and was answered)
  ("protocol",)           the subprotocol the server accepted
  ("close", CODE, REASON) closes with CODE and REASON (CODE 0: without a code)
  ("closed",)             waits for the server to close
Prints a Lua chunk that returns the list of outcomes, in order: for receive
{binary = ..., data = "..."}, for receive_pattern {binary = ..., length = N,
intact = ...}, for until the number of messages before TEXT, for close and
closed {code = ..., reason = "..."}, a boolean for ping and pinged, the
protocol text or nil. A refused handshake gives {{status = N}} and exit
status 4; a time-out or an early end, exit status 3 with the outcomes so far.
"""
import ast
import asyncio
import sys

import websockets
from websockets.frames import Close
from websockets.legacy.client import WebSocketClientProtocol

from lua_text import lua_string


def lua_bool(value):
    return "true" if value else "false"


def pattern(n):
    return bytes((i * 7 + i // 251) % 94 + 33 for i in range(n))


class Recording(WebSocketClientProtocol):
    """Notes the pings of the server (the library answers them itself)."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.pinged = asyncio.Event()

    async def pong(self, data=b""):
        self.pinged.set()
        await super().pong(data)


def as_bytes(message):
    return message if isinstance(message, bytes) else message.encode("utf-8")


async def closed_outcome(ws):
    await ws.wait_closed()
    return "{code = %d, reason = %s}" % (ws.close_code, lua_string(ws.close_reason.encode()))


async def step_outcome(ws, step):
    kind = step[0]
    if kind == "text":
        await ws.send(step[1].encode("latin-1").decode("utf-8"))
    elif kind == "binary":
        await ws.send(step[1].encode("latin-1"))
    elif kind == "pattern":
        data = pattern(step[1])
        await ws.send(data.decode("ascii") if step[2] == "text" else data)
    elif kind == "receive":
        message = await ws.recv()
        return "{binary = %s, data = %s}" % (lua_bool(isinstance(message, bytes)),
                                            lua_string(as_bytes(message)))
    elif kind == "receive_pattern":
        message = await ws.recv()
        data = as_bytes(message)
        return "{binary = %s, length = %d, intact = %s}" % (
            lua_bool(isinstance(message, bytes)), len(data), lua_bool(data == pattern(len(data))))
    elif kind == "until":
        count = 0
        while await ws.recv() != step[1]:
            count += 1
        return str(count)
    elif kind == "quiet":
        count = 0
        loop = asyncio.get_running_loop()
        deadline = loop.time() + step[1]
        try:
            while True:
                await asyncio.wait_for(ws.recv(), max(0.0, deadline - loop.time()))
                count += 1
        except asyncio.TimeoutError:
            return str(count)
    elif kind == "ping":
        await (await ws.ping())
        return "true"
    elif kind == "pinged":
        await ws.pinged.wait()
        return "true"
    elif kind == "protocol":
        return lua_string(ws.subprotocol.encode()) if ws.subprotocol else "nil"
    elif kind == "close":
        if step[1] == 0:
            # A close frame without payload: close() always sends a code.
            await ws.write_close_frame(Close(1005, ""), b"")
        else:
            await ws.close(step[1], step[2])
        return await closed_outcome(ws)
    elif kind == "closed":
        return await closed_outcome(ws)
    return None


async def run(url, steps, options, outcomes):
    try:
        ws = await websockets.connect(url, create_protocol=Recording, max_size=None,
                                      ping_interval=None, **options)
    except websockets.exceptions.InvalidStatusCode as refused:
        outcomes.append("{status = %d}" % refused.status_code)
        return 4
    for step in steps:
        outcome = await step_outcome(ws, step)
        if outcome is not None:
            outcomes.append(outcome)
    await ws.close()
    return 0


def main():
    url = sys.argv[1]
    with open(sys.argv[2], encoding="latin-1") as f:
        steps = ast.literal_eval(f.read())
    args = sys.argv[3:]

    def option(name, default=None):
        return args[args.index(name) + 1] if name in args else default

    timeout = float(option("--timeout", 20))
    options = {}
    if option("--origin"):
        options["origin"] = option("--origin")
    if option("--protocols"):
        options["subprotocols"] = option("--protocols").split(",")
    outcomes = []
    try:
        status = asyncio.run(asyncio.wait_for(run(url, steps, options, outcomes), timeout))
    except (asyncio.TimeoutError, websockets.exceptions.ConnectionClosed):
        status = 3
    sys.stdout.write("return {" + ",\n".join(outcomes) + "}\n")
    sys.exit(status)


if __name__ == "__main__":
    main()
