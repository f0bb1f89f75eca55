#!/usr/bin/env python3
"""Peer codes of device ids computed independently: the first 8 bytes of SHA-256 of the
trimmed id as a little-endian number, modulo 900,000,000, plus 100,000,000. Prints
name=code lines."""
import hashlib

IDS = {
    "plain": "tcremote-0123456789ab",
    "padded": "  host-1 \t",
    "unicode": "h\u00f4te-\u00e9t\u00e9",
    "one": "x",
}

for name, device_id in IDS.items():
    digest = hashlib.sha256(device_id.strip().encode("utf-8")).digest()
    code = int.from_bytes(digest[:8], "little") % 900_000_000 + 100_000_000
    print(f"{name}={code}")
