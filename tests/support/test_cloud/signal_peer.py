#!/usr/bin/python3
"""Signalling sessions spoken with python3-websockets (its asyncio client), an independent
client of the test cloud's "/v1/signal".

usage: signal_peer.py CA_FILE STEP...

Steps (run in order; each prints one line):
  open NAME URL            connects: "NAME OPEN" or "NAME FAIL <reason>"
  send NAME TEXT           sends TEXT as one text frame: "NAME SENT"
  big NAME SIZE            sends one text frame of SIZE bytes: "NAME SENT"
  ping NAME                sends a Ping and waits for its Pong (10 s): "NAME PONG" or "NAME NO PONG"
  pinged NAME SECS         sends a Ping and says "NAME PINGED", then waits for its Pong: "NAME PONG",
                           or "NAME CLOSED BEFORE PONG" when the connection ends first, or
                           "NAME NO PONG" when SECS pass
  expect NAME TYPE SECS    reads frames until one of type TYPE: "NAME GOT <text>", or
                           "NAME CLOSED <code>", or "NAME TIMEOUT"; a frame that is not an
                           object of exactly "type" and "payload" (in that order) prints
                           "NAME BADSHAPE <text>" and ends the step
  next NAME SECS           reads one frame: "NAME FRAME <length> <its first 40 characters>", or
                           "NAME CLOSED <code>", or "NAME TIMEOUT"
  closed NAME SECS         reads until the cloud closes: "NAME CLOSED <code>" or "NAME STILL OPEN"
  hold SECS                reads nothing for SECS (the library still takes four frames): "HELD"
  post URL TOKEN BODY      POSTs BODY (JSON) with the bearer TOKEN: "POST <status> <body>"
"""
import asyncio
import json
import os
import ssl
import sys
import urllib.error
import urllib.request

import websockets

CTX = ssl.create_default_context(cafile=sys.argv[1])
CONNS = {}


def say(line):
    print(line, flush=True)


def shape_ok(text):
    try:
        value = json.loads(text, object_pairs_hook=list)
    except ValueError:
        return None
    if not isinstance(value, list) or [k for k, _ in value] != ["type", "payload"]:
        return None
    return value[0][1]


async def expect(name, want, secs):
    ws = CONNS[name]
    try:
        async with _deadline(secs):
            while True:
                text = await ws.recv()
                if not isinstance(text, str):
                    continue
                kind = shape_ok(text)
                if kind is None:
                    say(f"{name} BADSHAPE {text[:200]}")
                    return
                if kind == want:
                    say(f"{name} GOT {text}")
                    return
    except websockets.ConnectionClosed as e:
        say(f"{name} CLOSED {e.rcvd.code if e.rcvd else 'none'}")
    except asyncio.TimeoutError:
        say(f"{name} TIMEOUT")


class _deadline:
    def __init__(self, secs):
        self.secs = secs

    async def __aenter__(self):
        loop = asyncio.get_running_loop()
        task = asyncio.current_task()
        self.handle = loop.call_later(self.secs, task.cancel)
        return self

    async def __aexit__(self, kind, value, tb):
        self.handle.cancel()
        if kind is asyncio.CancelledError:
            raise asyncio.TimeoutError()
        return False


async def next_frame(name, secs):
    ws = CONNS[name]
    try:
        async with _deadline(secs):
            text = await ws.recv()
            say(f"{name} FRAME {len(text)} {text[:40]}")
    except websockets.ConnectionClosed as e:
        say(f"{name} CLOSED {e.rcvd.code if e.rcvd else 'none'}")
    except asyncio.TimeoutError:
        say(f"{name} TIMEOUT")


async def closed(name, secs):
    ws = CONNS[name]
    try:
        async with _deadline(secs):
            while True:
                await ws.recv()
    except websockets.ConnectionClosed as e:
        say(f"{name} CLOSED {e.rcvd.code if e.rcvd else 'none'}")
    except asyncio.TimeoutError:
        say(f"{name} STILL OPEN")


def post(url, token, body):
    req = urllib.request.Request(url, data=body.encode(), method="POST",
                                 headers={"Authorization": "Bearer " + token,
                                          "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, context=CTX, timeout=20) as r:
            say(f"POST {r.status} {r.read().decode()}")
    except urllib.error.HTTPError as e:
        say(f"POST {e.code} {e.read().decode()}")


async def main(steps):
    i = 0
    while i < len(steps):
        op = steps[i]
        if op == "open":
            name, url = steps[i + 1], steps[i + 2]
            i += 3
            try:
                CONNS[name] = await websockets.connect(
                    url, ssl=CTX if url.startswith("wss:") else None, max_size=8 * 1024 * 1024,
                    ping_interval=None, compression=None, open_timeout=10, close_timeout=1,
                    max_queue=4)
                say(f"{name} OPEN")
            except Exception as e:  # the reason is the answer
                say(f"{name} FAIL {type(e).__name__}")
        elif op == "send":
            name, text = steps[i + 1], steps[i + 2]
            i += 3
            await CONNS[name].send(text)
            say(f"{name} SENT")
        elif op == "big":
            name, size = steps[i + 1], int(steps[i + 2])
            i += 3
            head = '{"type":"heartbeat","payload":{"device_id":"'
            await CONNS[name].send(head + "x" * (size - len(head) - 3) + '"}}')
            say(f"{name} SENT")
        elif op == "ping":
            name = steps[i + 1]
            i += 2
            try:
                waiter = await CONNS[name].ping()
                await asyncio.wait_for(waiter, 10)
                say(f"{name} PONG")
            except Exception:
                say(f"{name} NO PONG")
        elif op == "pinged":
            name, secs = steps[i + 1], float(steps[i + 2])
            i += 3
            waiter = await CONNS[name].ping()
            say(f"{name} PINGED")
            try:
                await asyncio.wait_for(waiter, secs)
                say(f"{name} PONG")
            except websockets.ConnectionClosed:
                say(f"{name} CLOSED BEFORE PONG")
            except asyncio.TimeoutError:
                say(f"{name} NO PONG")
        elif op == "expect":
            name, want, secs = steps[i + 1], steps[i + 2], float(steps[i + 3])
            i += 4
            await expect(name, want, secs)
        elif op == "next":
            name, secs = steps[i + 1], float(steps[i + 2])
            i += 3
            await next_frame(name, secs)
        elif op == "closed":
            name, secs = steps[i + 1], float(steps[i + 2])
            i += 3
            await closed(name, secs)
        elif op == "hold":
            secs = float(steps[i + 1])
            i += 2
            await asyncio.sleep(secs)
            say("HELD")
        elif op == "post":
            url, token, body = steps[i + 1], steps[i + 2], steps[i + 3]
            i += 4
            await asyncio.get_running_loop().run_in_executor(None, post, url, token, body)
        else:
            say(f"BAD STEP {op}")
            return 2
    for ws in CONNS.values():
        try:
            await asyncio.wait_for(ws.close(), 2)
        except Exception:
            pass
    return 0


if __name__ == "__main__":
    code = asyncio.run(main(sys.argv[2:]))
    sys.stdout.flush()
    # Sessions the cloud keeps busy on purpose (a flood, silence) are not waited for.
    os._exit(code)
