#!/usr/bin/env python3
"""Fast-path datagrams computed independently with python3-cryptography: the header,
the nonce (direction byte, first three session-id bytes, sequence) and ChaCha20-Poly1305
over the payload with the header as associated data. Prints name=hex lines."""
import struct
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

KEY = bytes(range(0x80, 0xA0))


def seal(kind, direction, seq, payload):
    session_id = struct.unpack("<Q", KEY[:8])[0]
    header = b"TV" + bytes([kind, direction]) + struct.pack("<QQ", session_id, seq)
    nonce = bytes([direction]) + header[4:7] + struct.pack("<Q", seq)
    return header + ChaCha20Poly1305(KEY).encrypt(nonce, payload, header)


print("input_seq1=" + seal(3, 0, 1, bytes.fromhex("0102030405")).hex())
print("probe_seq2=" + seal(1, 0, 2, struct.pack("<Q", 1234) + b"\x01").hex())
print("empty_seq3=" + seal(12, 0, 3, b"").hex())
print("host_fragment_seq1=" + seal(4, 1, 1, b"\x07\x00\x00\x00\x00\x00\x01\x00frame").hex())
