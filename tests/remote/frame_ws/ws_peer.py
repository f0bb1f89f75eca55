#!/usr/bin/env python3
"""A real WebSocket client (python3-websockets) on the loopback frame socket.

ws_peer.py stream PORT TICKET COUNT      -> {"h264": [seq...], "cursor": n, "input_sent": true}
ws_peer.py try PORT TICKET [ORIGIN]      -> {"admitted": bool, "status": http status or null}
Every wait is bounded; the script exits by itself.
"""
import asyncio
import json
import struct
import sys

import websockets


async def stream(port, ticket, count):
    out = {"h264": [], "cursor": 0}
    async with websockets.connect(f"ws://127.0.0.1:{port}/stream", open_timeout=5, max_size=None) as ws:
        await ws.send(json.dumps({"op": "auth", "ticket": ticket}))
        # A navigation input (Home) and a ping on the way.
        await ws.send(bytes([0x03, 0x02]))
        await asyncio.wait_for(await ws.ping(b"p"), 5)
        while len(out["h264"]) < count:
            msg = await asyncio.wait_for(ws.recv(), 10)
            if isinstance(msg, bytes) and msg[:4] == b"H264":
                seq = struct.unpack_from("<I", msg, 12)[0]
                out["h264"].append(seq)
                # The front-end's acknowledgement of a decoded unit.
                await ws.send(struct.pack("<BIBH", 0x11, seq, 0, 3))
            elif isinstance(msg, bytes) and len(msg) == 7 and msg[0] == 0x08:
                out["cursor"] += 1
        out["input_sent"] = True
    return out


async def try_admission(port, ticket, origin):
    try:
        async with websockets.connect(f"ws://127.0.0.1:{port}/stream", origin=origin, open_timeout=5) as ws:
            await ws.send(json.dumps({"op": "auth", "ticket": ticket}))
            try:
                await asyncio.wait_for(ws.recv(), 5)
                return {"admitted": True, "status": None}
            except websockets.ConnectionClosed:
                return {"admitted": False, "status": None}
    except websockets.InvalidStatusCode as e:
        return {"admitted": False, "status": e.status_code}


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "stream":
        result = asyncio.run(stream(port, sys.argv[3], int(sys.argv[4])))
    else:
        origin = sys.argv[4] if len(sys.argv) > 4 else None
        result = asyncio.run(try_admission(port, sys.argv[3], origin))
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
