"""A scripted frame socket for the live view's browser tests.

    python3 scripted_stream.py <packets file> [interval ms]

Listens on 127.0.0.1 (port printed as the first line). After the page's first message it
sends the packets of the file (each a 4-byte little-endian length, then the bytes), one
every `interval` ms, and prints every message the page sends as one JSON line:
{"text": ...} or {"binary": "<hex>"}.
"""
import asyncio
import json
import struct
import sys

import websockets


def read_packets(path):
    data = open(path, "rb").read()
    packets, at = [], 0
    while at + 4 <= len(data):
        (length,) = struct.unpack_from("<I", data, at)
        packets.append(data[at + 4 : at + 4 + length])
        at += 4 + length
    return packets


PACKETS = read_packets(sys.argv[1])
INTERVAL = float(sys.argv[2]) / 1000 if len(sys.argv) > 2 else 0


def show(message):
    print(json.dumps({"text": message} if isinstance(message, str) else {"binary": message.hex()}), flush=True)


async def feed(ws):
    for packet in PACKETS:
        await ws.send(packet)
        if INTERVAL:
            await asyncio.sleep(INTERVAL)


async def stream(ws, path=None):
    print(json.dumps({"path": path if path is not None else ws.path}), flush=True)
    try:
        show(await ws.recv())
        sender = asyncio.ensure_future(feed(ws))
        async for message in ws:
            show(message)
        sender.cancel()
    except websockets.ConnectionClosed:
        pass  # the page left the view


async def main():
    async with websockets.serve(stream, "127.0.0.1", 0, max_size=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())
