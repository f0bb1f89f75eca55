#!/usr/bin/env python3
"""Network fingerprints computed independently with CPython's own SipHash-1-3 (the hash of
bytes under PYTHONHASHSEED=0 uses the all-zero key): the address count as 8 little-endian
bytes, then each address (sorted) followed by 0xFF. Prints name=fingerprint lines."""
import os
import sys

if os.environ.get("PYTHONHASHSEED") != "0" or sys.hash_info.algorithm != "siphash13":
    if sys.hash_info.algorithm != "siphash13":
        sys.exit("this python3 does not hash with siphash13")
    os.execve(sys.executable, [sys.executable] + sys.argv, {**os.environ, "PYTHONHASHSEED": "0"})

SETS = {
    "none": [],
    "one": ["192.168.1.20"],
    "two": ["192.168.1.20", "10.0.0.7"],
    "mixed": ["2001:db8:1::5", "172.16.4.2", "fd12:3456::1"],
    "seven": ["1.2.3"],  # with its count and end byte: 16 bytes, two whole words
}

for name, addrs in SETS.items():
    stream = len(addrs).to_bytes(8, "little")
    for a in sorted(a.encode() for a in addrs):
        stream += a + b"\xff"
    h = hash(stream) & 0xFFFFFFFFFFFFFFFF  # CPython turns -1 into -2; never seen on these
    print(f"{name}={h if h > 1 else 1}")
