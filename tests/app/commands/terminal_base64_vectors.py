#!/usr/bin/env python3
"""Byte strings in the base64 forms a page may send to a terminal, written by CPython's own
base64 module: the standard alphabet with padding, the URL-safe alphabet without it, and
the MIME form (lines of 76 characters, JSON-quoted here). Prints name.form=value lines."""
import base64
import json

SAMPLES = {
    "empty": b"",
    "one": b"\xfb",
    "two": b"\xff\xfe",
    "three": b"\xfb\xff\xbf",
    "text": "echo hé ☃\n".encode(),
    "every_byte": bytes(range(256)),
    "long": bytes((i * 7 + 3) % 256 for i in range(1000)),
}

for name, data in SAMPLES.items():
    print(f"{name}.hex={data.hex()}")
    print(f"{name}.std={base64.b64encode(data).decode()}")
    print(f"{name}.url={base64.urlsafe_b64encode(data).rstrip(b'=').decode()}")
    print(f"{name}.mime={json.dumps(base64.encodebytes(data).decode())}")
