"""A scripted frame socket for the live view's browser tests.

    python3 scripted_stream.py <packets file> [interval ms] [window]

Listens on 127.0.0.1 (port printed as the first line). After the page's first message it
sends the packets of the file (each a 4-byte little-endian length, then the bytes), one
every `interval` ms, and prints every message the page sends as one JSON line:
{"text": ...} or {"binary": "<hex>"}. With a window, a packet also waits until at most
`window - 1` of those sent before it are unacknowledged (a coded-video packet's sequence is
its header's, a decoded picture's acknowledgement names it), as a host pacing its video by
the page's acknowledgements; 5 s at most, so a picture the page never acknowledges only
slows the stream.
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
WINDOW = int(sys.argv[3]) if len(sys.argv) > 3 else 0
ACK_WAIT_S = 5


def show(message):
    print(json.dumps({"text": message} if isinstance(message, str) else {"binary": message.hex()}), flush=True)


class Acks:
    """The highest picture sequence the page acknowledged as decoded."""

    def __init__(self):
        self.highest = 0
        self.changed = asyncio.Event()

    def hear(self, message):
        # An acknowledgement: 0x11, the sequence (u32 LE), the kind 0 at byte 5; 8 or 12 bytes.
        if isinstance(message, bytes) and len(message) in (8, 12) and message[0] == 0x11 and message[5] == 0:
            (seq,) = struct.unpack_from("<I", message, 1)
            if seq > self.highest:
                self.highest = seq
                self.changed.set()

    async def wait_for(self, seq):
        while self.highest < seq:
            self.changed.clear()
            await asyncio.wait_for(self.changed.wait(), ACK_WAIT_S)


def sequence_of(packet):
    return struct.unpack_from("<I", packet, 12)[0] if len(packet) >= 20 and packet[:4] == b"H264" else 0


async def feed(ws, acks):
    for packet in PACKETS:
        seq = sequence_of(packet)
        if WINDOW and seq > WINDOW:
            try:
                await acks.wait_for(seq - WINDOW)
            except asyncio.TimeoutError:
                pass
        await ws.send(packet)
        if INTERVAL:
            await asyncio.sleep(INTERVAL)


async def stream(ws, path=None):
    print(json.dumps({"path": path if path is not None else ws.path}), flush=True)
    try:
        show(await ws.recv())
        acks = Acks()
        sender = asyncio.ensure_future(feed(ws, acks))
        async for message in ws:
            show(message)
            acks.hear(message)
        sender.cancel()
    except websockets.ConnectionClosed:
        pass  # the page left the view


async def main():
    async with websockets.serve(stream, "127.0.0.1", 0, max_size=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())
