"""A scripted frame socket for the live view's browser test.

Listens on 127.0.0.1 (port printed as the first line), answers the page with the packets
given as hex on the command line, and prints every message the page sends as one JSON line:
{"text": ...} or {"binary": "<hex>"}.
"""
import asyncio
import json
import sys

import websockets

PACKETS = [bytes.fromhex(h) for h in sys.argv[1:]]


async def stream(ws, path=None):
    path = path if path is not None else ws.path
    print(json.dumps({"path": path}), flush=True)
    first = await ws.recv()
    print(json.dumps({"text": first} if isinstance(first, str) else {"binary": first.hex()}), flush=True)
    for packet in PACKETS:
        await ws.send(packet)
    try:
        async for message in ws:
            print(json.dumps({"text": message} if isinstance(message, str) else {"binary": message.hex()}), flush=True)
    except websockets.ConnectionClosed:
        pass  # the page left the view


async def main():
    async with websockets.serve(stream, "127.0.0.1", 0) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())
