#!/usr/bin/env python3
"""A client of the shell's events socket, friendly or hostile, for the shell's tests.

usage: events_client.py PORT MODE [TOKEN]
  listen       proves TOKEN, prints "ready", then prints each event it gets (2 of them)
  wrong-token  proves a wrong token; prints how the server ended it
  no-token     sends nothing; prints how the server ended it
  big-first    sends a 64 KiB first message; prints how the server ended it
  stall        proves TOKEN, prints "ready", reads nothing for 3 s, then reads until the
               server ends the socket ("closed ...") or 20 s pass ("timeout")
  origin       connects from a foreign origin; prints "refused STATUS" or "accepted"
"""
import asyncio
import json
import sys

import websockets


async def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    token = sys.argv[3] if len(sys.argv) > 3 else ""
    uri = f"ws://127.0.0.1:{port}/__tavo/events"
    origin = f"http://127.0.0.1:{port}"
    if mode == "origin":
        origin = "http://evil.example"
    try:
        # A stalled page keeps at most one message in its queue, so the server's writes back up.
        queue = 1 if mode == "stall" else 16
        ws = await websockets.connect(uri, origin=origin, open_timeout=5, max_size=2**20, max_queue=queue)
    except Exception as e:  # refused upgrade
        status = getattr(getattr(e, "response", None), "status_code", None) or getattr(e, "status_code", "?")
        print(f"refused {status}", flush=True)
        return
    if mode == "origin":
        print("accepted", flush=True)
        return
    if mode in ("listen", "stall"):
        await ws.send(json.dumps({"token": token}))
    elif mode == "wrong-token":
        await ws.send(json.dumps({"token": "0" * 64}))
    elif mode == "big-first":
        await ws.send("x" * 65536)
    try:
        first = json.loads(await asyncio.wait_for(ws.recv(), 10))
        if first.get("event") != "__tavo:ready":
            print("unexpected " + json.dumps(first), flush=True)
            return
        print("ready", flush=True)
        if mode == "stall":
            await asyncio.sleep(3)
            async def drain():
                while True:
                    await ws.recv()
            await asyncio.wait_for(drain(), 20)
        for _ in range(2):
            print(await asyncio.wait_for(ws.recv(), 10), flush=True)
    except websockets.ConnectionClosed as e:
        code = e.rcvd.code if e.rcvd else None
        print(f"closed {code}", flush=True)
    except asyncio.TimeoutError:
        print("timeout", flush=True)


asyncio.run(main())
