#!/usr/bin/python3
"""A scripted signalling server spoken with python3-websockets, driven by the test.

usage: signal_script_server.py

Prints "PORTS <ws_port> <control_port>" once both listen on 127.0.0.1. The WebSocket
listener serves "/v1/signal": every connection is numbered from 0; by default it answers
"register_device" with "registered" (the template set with "auto") and "heartbeat" with
"heartbeat_ack". The control port takes one JSON request per line and answers one JSON
line; "conn" is a connection number, -1 for the latest.

  {"op":"auto","registered":{...payload...}|null,"heartbeat_ack":true|false}
  {"op":"wait_conns","count":N,"timeout":S}         -> {"ok":bool,"count":n}
  {"op":"wait_msgs","conn":C,"type":T,"count":N,"timeout":S}
                                                      -> {"ok":bool,"msgs":[payloads of type T]}
  {"op":"msgs","conn":C}                              -> {"msgs":[every envelope received]}
  {"op":"send","conn":C,"text":TEXT}                  -> {"ok":bool}
  {"op":"raw","conn":C,"hex":HEX}                     -> bytes written without framing
  {"op":"ping","conn":C,"data":TEXT,"timeout":S}      -> {"ok":bool}: the matching pong came
  {"op":"flood","conn":C,"text":TEXT,"count":N}       -> starts sending N frames back to back
  {"op":"silence","conn":C}                           -> {"ok":true,"sent":n}: stops reading and
                                                         writes nothing more; n bytes went out
                                                         after the upgrade answer
  {"op":"close","conn":C}                             -> sends a Close frame
  {"op":"wait_closed","conn":C,"timeout":S}           -> {"ok":bool}
"""
import asyncio
import json
import sys

import websockets

conns = []
changed = None
auto = {"registered": {"device_id": "", "policy": {}, "nodes": []}, "heartbeat_ack": True}


def notify():
    global changed
    changed.set()
    changed = asyncio.Event()


async def wait_until(predicate, timeout):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not predicate():
        left = deadline - loop.time()
        if left <= 0:
            return False
        event = changed
        try:
            await asyncio.wait_for(event.wait(), left)
        except asyncio.TimeoutError:
            return predicate()
    return True


class Conn:
    def __init__(self, ws):
        self.ws = ws
        self.msgs = []
        self.closed = False
        self.silent = False
        # Every frame leaves in one write (pongs the library answers by itself too): counted
        # here, and dropped once silent, so that the peer can tell it read all there was.
        self.sent = 0
        write = ws.transport.write

        def counted(data):
            if self.silent:
                return
            self.sent += len(data)
            write(data)

        ws.transport.write = counted


async def handler(ws, path=None):
    conn = Conn(ws)
    conns.append(conn)
    notify()
    try:
        async for text in ws:
            if conn.silent:
                continue
            try:
                message = json.loads(text)
            except ValueError:
                message = {"type": "<unreadable>", "payload": text}
            conn.msgs.append(message)
            notify()
            kind = message.get("type")
            if kind == "register_device" and auto["registered"] is not None:
                payload = dict(auto["registered"])
                payload["device_id"] = message["payload"]["registration"]["device_id"]
                await ws.send(json.dumps({"type": "registered", "payload": payload}))
            elif kind == "heartbeat" and auto["heartbeat_ack"]:
                await ws.send(json.dumps({"type": "heartbeat_ack", "payload": {"server_time_ms": 1}}))
    except websockets.ConnectionClosed:
        pass
    finally:
        conn.closed = True
        notify()


def pick(request):
    index = request.get("conn", -1)
    return conns[index] if conns else None


async def flood(conn, text, count):
    try:
        for _ in range(count):
            await conn.ws.send(text)
    except websockets.ConnectionClosed:
        pass


async def control(reader, writer):
    while True:
        line = await reader.readline()
        if not line:
            break
        request = json.loads(line)
        op = request["op"]
        reply = {"ok": True}
        conn = pick(request)
        if op == "auto":
            auto.update({k: v for k, v in request.items() if k != "op"})
        elif op == "wait_conns":
            ok = await wait_until(lambda: len(conns) >= request["count"], request["timeout"])
            reply = {"ok": ok, "count": len(conns)}
        elif op == "wait_msgs":
            def matching():
                c = pick(request)
                return [m.get("payload") for m in (c.msgs if c else []) if m.get("type") == request["type"]]
            ok = await wait_until(lambda: len(matching()) >= request["count"], request["timeout"])
            reply = {"ok": ok, "msgs": matching()}
        elif op == "msgs":
            reply = {"msgs": conn.msgs if conn else []}
        elif conn is None:
            reply = {"ok": False, "error": "no connection"}
        elif op == "send":
            try:
                await conn.ws.send(request["text"])
            except websockets.ConnectionClosed:
                reply = {"ok": False}
        elif op == "raw":
            conn.ws.transport.write(bytes.fromhex(request["hex"]))
        elif op == "ping":
            try:
                waiter = await conn.ws.ping(request["data"].encode())
                await asyncio.wait_for(waiter, request["timeout"])
            except (asyncio.TimeoutError, websockets.ConnectionClosed):
                reply = {"ok": False}
        elif op == "flood":
            asyncio.ensure_future(flood(conn, request["text"], request["count"]))
        elif op == "silence":
            conn.silent = True
            conn.ws.transport.pause_reading()
            reply = {"ok": True, "sent": conn.sent}
        elif op == "close":
            asyncio.ensure_future(conn.ws.close())
        elif op == "wait_closed":
            c = conn
            reply = {"ok": await wait_until(lambda: c.closed, request["timeout"])}
        else:
            reply = {"ok": False, "error": "unknown op"}
        writer.write((json.dumps(reply) + "\n").encode())
        await writer.drain()


async def main():
    global changed
    changed = asyncio.Event()
    server = await websockets.serve(handler, "127.0.0.1", 0, max_size=None, ping_interval=None)
    ctl = await asyncio.start_server(control, "127.0.0.1", 0, limit=16 * 1024 * 1024)
    ws_port = server.sockets[0].getsockname()[1]
    ctl_port = ctl.sockets[0].getsockname()[1]
    print("PORTS %d %d" % (ws_port, ctl_port), flush=True)
    await asyncio.Event().wait()


asyncio.run(main())
