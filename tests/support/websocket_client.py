"""websocket_client.py CASE URL [CA_FILE]: one case of the WebSocket tests,
spoken by the Python websockets library (asyncio). Prints "ok" when the
case passed, else what went wrong (and exits 1)."""
import asyncio
import ssl
import sys

import websockets
from websockets.frames import Opcode


async def echoed(ws, message):
    await ws.send(message)
    answer = await asyncio.wait_for(ws.recv(), 10)
    assert answer == message and type(answer) is type(message), (message[:40], answer[:40])


async def fragments(parts):
    for part in parts:
        yield part


async def closed_with(ws, code, reason=None):
    await asyncio.wait_for(ws.wait_closed(), 10)
    assert ws.close_code == code, (ws.close_code, code)
    if reason is not None:
        assert ws.close_reason == reason, (ws.close_reason, reason)


async def run(case, ws):
    if case == "text":
        await echoed(ws, "héllo wörld €")
    elif case == "binary":
        await echoed(ws, bytes(range(256)))
    elif case == "big":
        await echoed(ws, bytes(i * 7 % 251 for i in range(1 << 20)))
        await echoed(ws, "ü" * (1 << 19))
    elif case == "fragmented":
        await ws.send(fragments(["ab", "cé", "€f"]))
        assert await asyncio.wait_for(ws.recv(), 10) == "abcé€f"
        await ws.send(fragments([b"\x00\x01", b"", b"\x02"]))
        assert await asyncio.wait_for(ws.recv(), 10) == b"\x00\x01\x02"
    elif case == "ping":
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, 10)
        await echoed(ws, "after the pong")
    elif case == "idle":  # through the server's keep-alive pings, which are answered
        await asyncio.sleep(4)
        await echoed(ws, "after the pings")
    elif case == "subprotocol":
        assert ws.subprotocol == "echo", ws.subprotocol
        await echoed(ws, "with a subprotocol")
    elif case == "close_1000":
        await ws.send("close:1000:bye")
        await closed_with(ws, 1000, "bye")
    elif case == "close_4001":
        await ws.send("close:4001")
        await closed_with(ws, 4001, "")
    elif case == "client_close":
        await echoed(ws, "first")
        await ws.close(1000, "done here")
        assert ws.close_code == 1000, ws.close_code
    elif case == "fault_1002":
        ws.transport.write(b"\x81\x02hi")  # an unmasked frame
        await closed_with(ws, 1002)
    elif case == "fault_1007":
        await ws.write_frame(True, Opcode.TEXT, b"ok \xff\xfe")
        await closed_with(ws, 1007)
    elif case == "fault_1009":
        await ws.send("x" * 70000)
        await closed_with(ws, 1009)
    else:
        raise ValueError("no case " + case)


async def main(case, url, ca_file):
    context = ssl.create_default_context(cafile=ca_file) if ca_file else None
    protocols = ["other", "echo"] if case == "subprotocol" else None
    async with websockets.connect(url, ssl=context, subprotocols=protocols, max_size=None,
                                  ping_interval=None, open_timeout=10) as ws:
        await run(case, ws)


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None))
    except Exception as e:  # the test shows what failed
        print("failed:", type(e).__name__, e)
        sys.exit(1)
    print("ok")
