"""websocket_crowd.py: many idle WebSockets to one server on loopback
(Python websockets), for the suites' memory case.

  websocket_crowd.py URL COUNT READY_FILE DONE_FILE [--timeout SECONDS]

Opens COUNT WebSockets, a few hundred at a time, that send nothing (the
library answers the server's pings), writes the number open into
READY_FILE, waits until DONE_FILE exists and closes them all. Exit status
0, or 3 when they could not all be opened, or on the time-out.
"""
import asyncio
import os
import sys

import websockets

BATCH = 250


async def open_one(url):
    return await websockets.connect(url, ping_interval=None, close_timeout=1)


async def crowd(url, count, ready_file, done_file):
    sockets = []
    while len(sockets) < count:
        batch = min(BATCH, count - len(sockets))
        sockets += await asyncio.gather(*(open_one(url) for _ in range(batch)))
    with open(ready_file + ".tmp", "w") as f:
        f.write(str(len(sockets)))
    os.rename(ready_file + ".tmp", ready_file)
    while not os.path.exists(done_file):
        await asyncio.sleep(0.05)
    open_at_end = sum(1 for ws in sockets if ws.open)
    await asyncio.gather(*(ws.close() for ws in sockets))
    return open_at_end


def main():
    url, count, ready_file, done_file = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    args = sys.argv[5:]
    timeout = float(args[args.index("--timeout") + 1]) if "--timeout" in args else 120
    try:
        still_open = asyncio.run(asyncio.wait_for(crowd(url, count, ready_file, done_file), timeout))
    except (asyncio.TimeoutError, OSError, websockets.exceptions.WebSocketException) as failure:
        sys.stderr.write("crowd: %r\n" % failure)
        sys.exit(3)
    sys.stdout.write("%d\n" % still_open)


if __name__ == "__main__":
    main()
