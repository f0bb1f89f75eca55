#!/usr/bin/python3
"""Relay legs spoken with python3-websockets (its sans-I/O protocol objects over TLS sockets).

usage: relay_peer.py PORT CA_FILE STEP...

Steps (run in order; each prints one line):
  open NAME SID ROLE TOKEN   joins as ROLE: "NAME STATUS <code> CAPS <header or ->" or
                             "NAME STATUS <code> BODY <text>"; a 101 leg stays open. A host
                             leg then frames like a server (unmasked), a controller leg like
                             a client, as the product's legs do.
  send NAME SIZE SEED        sends one binary message of SIZE bytes (from SEED), in the
                             background: "NAME SENDING SIZE"
  recv NAME SIZE SEED        reads one message: "NAME GOT <size> SAME|DIFFERENT" or "NAME EOF";
                             "NAME TIMEOUT" after 20 s without a byte
  raw NAME TEXT              writes TEXT as raw bytes (no framing): "NAME RAW"
  rawrecv NAME TEXT          reads len(TEXT) raw bytes: "NAME RAWGOT SAME|DIFFERENT|EOF"
  eof NAME SECONDS           waits for the relay to end the leg: "NAME EOF <seconds>" or
                             "NAME STILL OPEN"
  close NAME                 closes the leg: "NAME CLOSED"
  waitfile PATH              waits (60 s at most) until PATH exists: "GO" or "NO GO"
"""
import os
import random
import socket
import ssl
import sys
import threading
import time

from websockets.client import ClientConnection
from websockets.connection import Connection, Side, State
from websockets.frames import Frame, Opcode
from websockets.uri import parse_uri

PORT = int(sys.argv[1])
CTX = ssl.create_default_context(cafile=sys.argv[2])
LEGS = {}
THREADS = []


def say(line):
    print(line, flush=True)


def payload(size, seed):
    return random.Random(int(seed)).randbytes(int(size))


class Leg:
    def __init__(self, sock, proto, rest):
        self.sock = sock
        self.proto = proto
        self.pending = rest  # bytes read past the answer's head
        self.frames = []
        self.lock = threading.Lock()

    def flush(self, idle=60):
        """Sends what the protocol queued; gives up (OSError) only after `idle` seconds without
        progress, however long a peer that stopped reading holds the rest back."""
        with self.lock:
            for chunk in self.proto.data_to_send():
                view = memoryview(chunk)
                last = time.monotonic()
                while view:
                    try:
                        sent = self.sock.send(view[:65536])
                    except socket.timeout:
                        if time.monotonic() - last >= idle:
                            raise
                        continue
                    view = view[sent:]
                    last = time.monotonic()

    def read_some(self, deadline):
        if self.pending:
            data, self.pending = self.pending, b""
            return data
        self.sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            return self.sock.recv(65536)
        except (ssl.SSLError, ConnectionError):
            return b""

    def next_frame(self, idle):
        """The next whole frame; None when `idle` seconds pass without a byte."""
        deadline = time.monotonic() + idle
        while not self.frames:
            if time.monotonic() >= deadline:
                return None
            try:
                data = self.read_some(deadline)
            except socket.timeout:
                return None
            if not data:
                return "eof"
            deadline = time.monotonic() + idle
            self.proto.receive_data(data)
            self.frames += [e for e in self.proto.events_received() if isinstance(e, Frame)]
        return self.frames.pop(0)


def open_leg(name, sid, role, token):
    uri = parse_uri(f"wss://localhost:{PORT}/v1/relay/{sid}?role={role}&token={token}")
    sock = CTX.wrap_socket(socket.create_connection(("127.0.0.1", PORT), timeout=10), server_hostname="localhost")
    client = ClientConnection(uri, max_size=None)
    client.send_request(client.connect())
    for chunk in client.data_to_send():
        sock.sendall(chunk)
    head = b""
    while b"\r\n\r\n" not in head:
        data = sock.recv(4096)
        if not data:
            say(f"{name} STATUS none")
            return
        head += data
    cut = head.index(b"\r\n\r\n") + 4
    head, rest = head[:cut], head[cut:]
    client.receive_data(head)
    events = client.events_received()
    if not events:
        # Not a 101: the answer has a body, read to its end.
        client.receive_data(rest)
        events = client.events_received()
        while not events:
            data = sock.recv(4096)
            if not data:
                client.receive_eof()
                events = client.events_received()
                break
            client.receive_data(data)
            events = client.events_received()
    if not events:
        say(f"{name} STATUS unreadable")
        return
    response = events[0]
    if response.status_code != 101:
        say(f"{name} STATUS {response.status_code} BODY {(response.body or b'').decode()}")
        sock.close()
        return
    if client.state != State.OPEN:
        say(f"{name} STATUS 101 REFUSED {client.handshake_exc}")
        return
    caps = response.headers.get("x-tavo-relay-caps", "-")
    proto = client if role == "controller" else Connection(Side.SERVER, State.OPEN, max_size=None)
    LEGS[name] = Leg(sock, proto, rest)
    say(f"{name} STATUS 101 CAPS {caps}")


def send(name, size, seed):
    leg = LEGS[name]
    data = payload(size, seed)

    def run():
        leg.proto.send_binary(data)
        try:
            leg.flush()
        except OSError:
            pass

    t = threading.Thread(target=run)
    t.start()
    THREADS.append(t)
    say(f"{name} SENDING {size}")


def recv(name, size, seed):
    frame = LEGS[name].next_frame(20)
    if frame is None:
        say(f"{name} TIMEOUT")
    elif frame == "eof":
        say(f"{name} EOF")
    else:
        same = frame.opcode == Opcode.BINARY and frame.data == payload(size, seed)
        say(f"{name} GOT {len(frame.data)} {'SAME' if same else 'DIFFERENT'}")


def raw(name, text):
    LEGS[name].sock.sendall(text.encode())
    say(f"{name} RAW")


def rawrecv(name, text):
    leg = LEGS[name]
    want = text.encode()
    got = b""
    deadline = time.monotonic() + 20
    while len(got) < len(want):
        try:
            data = leg.read_some(deadline)
        except socket.timeout:
            break
        if not data:
            break
        got += data
    if len(got) < len(want):
        say(f"{name} RAWGOT EOF")
    else:
        leg.pending = got[len(want):]
        say(f"{name} RAWGOT {'SAME' if got[:len(want)] == want else 'DIFFERENT'}")


def eof(name, seconds):
    leg = LEGS[name]
    start = time.monotonic()
    deadline = start + float(seconds)
    while time.monotonic() < deadline:
        try:
            data = leg.read_some(deadline)
        except socket.timeout:
            break
        if not data:
            say(f"{name} EOF {time.monotonic() - start:.1f}")
            return
    say(f"{name} STILL OPEN")


def close(name):
    leg = LEGS.pop(name)
    leg.sock.close()
    say(f"{name} CLOSED")


def waitfile(path):
    deadline = time.monotonic() + 60
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.05)
    say("GO" if os.path.exists(path) else "NO GO")


STEPS = {"open": (open_leg, 4), "send": (send, 3), "recv": (recv, 3), "raw": (raw, 2), "rawrecv": (rawrecv, 2),
         "eof": (eof, 2), "close": (close, 1), "waitfile": (waitfile, 1)}

args = sys.argv[3:]
while args:
    fn, n = STEPS[args[0]]
    fn(*args[1:1 + n])
    args = args[1 + n:]
for t in THREADS:
    t.join(20)
