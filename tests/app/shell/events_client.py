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
  ping         pings before and after proving TOKEN; prints "pong early", "ready", "pong late"
               (or "timeout" where no answer comes)
  unmasked-first  sends TOKEN in an unmasked frame; prints how the server ended it
  unmasked-after  proves TOKEN, prints "ready", then sends an unmasked ping; prints how the
               server ended it
  bye          proves TOKEN, prints "ready", closes with 1000; prints the server's close code
"""
import asyncio
import json
import struct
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
    if mode == "ping":
        await pinged(ws, b"early")
    if mode in ("listen", "stall", "ping", "unmasked-after", "bye"):
        await ws.send(json.dumps({"token": token}))
    elif mode == "unmasked-first":
        # What a browser never sends: a client frame without a mask.
        ws.transport.write(unmasked_frame(0x1, json.dumps({"token": token}).encode()))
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
        if mode == "ping":
            await pinged(ws, b"late")
            await asyncio.wait_for(ws.close(), 10)
            return
        if mode == "unmasked-after":
            ws.transport.write(unmasked_frame(0x9, b""))
            await asyncio.wait_for(ws.recv(), 10)
            print("answered", flush=True)
            return
        if mode == "bye":
            await asyncio.wait_for(ws.close(1000), 10)
            print(f"closed {ws.close_code}", flush=True)
            return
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


def unmasked_frame(opcode, payload):
    assert len(payload) < 126
    return struct.pack("!BB", 0x80 | opcode, len(payload)) + payload


async def pinged(ws, data):
    try:
        await asyncio.wait_for(await ws.ping(data), 10)
        print("pong " + data.decode(), flush=True)
    except asyncio.TimeoutError:
        print("timeout", flush=True)
    except websockets.ConnectionClosed as e:
        print(f"closed {e.rcvd.code if e.rcvd else None}", flush=True)


asyncio.run(main())
