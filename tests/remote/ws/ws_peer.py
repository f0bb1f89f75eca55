#!/usr/bin/python3
"""A WebSocket peer on loopback, built on Debian's python3-websockets, for the transport's
interoperability tests.

  ws_peer.py server [--cert C --key K]   prints "PORT <n>", then serves one scripted peer
  ws_peer.py client URL [--ca FILE]      runs the scripted exchange against URL

Every line it prints is a fact the test checks; it never waits without a bound."""
import argparse
import asyncio
import ssl
import sys

import websockets

BOUND = 10  # seconds for any single wait


def say(*parts):
    print(*parts, flush=True)


async def serve(args):
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
    done = asyncio.get_running_loop().create_future()

    async def handler(ws, path=None):
        try:
            async for msg in ws:
                if msg == "fragment-me":
                    await ws.send(["Hel", "lo ", "world"])
                elif msg == "ping-me":
                    waiter = await ws.ping(b"srv")
                    await asyncio.wait_for(waiter, BOUND)
                    await ws.send("pong-ok")
                elif msg == "close-me":
                    await ws.close(4001, "bye")
                else:
                    await ws.send(msg)  # echo, text or binary alike
        except websockets.ConnectionClosed:
            pass
        say("closed", ws.close_code)
        if not done.done():
            done.set_result(True)

    async with websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, max_size=2**22) as server:
        say("PORT", server.sockets[0].getsockname()[1])
        await asyncio.wait_for(done, 60)


async def client(args):
    ctx = None
    if args.url.startswith("wss://"):
        ctx = ssl.create_default_context(cafile=args.ca)
    async with websockets.connect(args.url, ssl=ctx, max_size=2**22, open_timeout=BOUND,
                                  close_timeout=BOUND) as ws:
        await ws.send("hello")
        say("text", await asyncio.wait_for(ws.recv(), BOUND))
        blob = bytes(range(256)) * 300
        await ws.send(blob)
        echoed = await asyncio.wait_for(ws.recv(), BOUND)
        say("binary", len(echoed), echoed == blob)
        await ws.send(["frag", "mented ", "text"])
        say("fragmented", await asyncio.wait_for(ws.recv(), BOUND))
        waiter = await ws.ping(b"cli")
        await asyncio.wait_for(waiter, BOUND)
        say("pong", "ok")
        await ws.close(4002, "done")
        say("closed", ws.close_code)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["server", "client"])
    p.add_argument("url", nargs="?")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--ca")
    args = p.parse_args()
    asyncio.run(serve(args) if args.mode == "server" else client(args))


if __name__ == "__main__":
    sys.exit(main())
