#!/usr/bin/env python3
"""Peer codes and private-node scope ids computed independently with hashlib and hmac.
Peer code: the first 8 bytes of SHA-256 of the trimmed id, little-endian, modulo
900,000,000, plus 100,000,000. Scope id: "private:" and the first 32 hex digits of
HMAC-SHA-256 of the trimmed key under the 27-character label. Prints name=value lines."""
import hashlib
import hmac

LABEL = b"tavo-private-node-scope-v1:"
assert len(LABEL) == 27

IDS = {"abc": "abc", "padded": " abc\t", "unicode": "h\u00f4te-\u00e9t\u00e9", "dev": "tcremote-0123456789ab"}
KEYS = {"empty": "", "blank": " \t ", "key": "correct-horse", "padded_key": "  correct-horse\n"}

for name, device_id in IDS.items():
    digest = hashlib.sha256(device_id.strip().encode("utf-8")).digest()
    print(f"code_{name}={int.from_bytes(digest[:8], 'little') % 900_000_000 + 100_000_000}")
for name, key in KEYS.items():
    mac = hmac.new(LABEL, key.strip().encode("utf-8"), hashlib.sha256).hexdigest()
    print(f"scope_{name}=private:{mac[:32]}")
