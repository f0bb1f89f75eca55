#!/usr/bin/python3
"""An independent computation of the session cryptography's vectors, from the protocol's
description and the primitives of python3-cryptography (OpenSSL underneath, but none of
our code). Prints one "name=hex" line per vector; the C++ test compares them with its own
table and with what our implementation computes for the same fixed inputs."""

import hashlib
import hmac
import unicodedata

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

# The protocol's labels.
SESSION_SALT = b"tavo-trp-e2ee-v1/salt/"
C2H = b"tavo-trp-e2ee-v1/c2h"
H2C = b"tavo-trp-e2ee-v1/h2c"
TRANSCRIPT = b"tavo-trp-e2ee-v1/transcript"
HOST_SIG = b"tavo-host-sig-v1"
CONTROLLER_SIG = b"tavo-ctrlr-sig-v1:"
AT_REST = b"tavo-pin-vault-v1"
MEDIA_SALT = b"tavo-trp-e2ee-v1/media-salt"
MEDIA_LANE0 = (b"tavo-trp-e2ee-v1/media-key", b"tavo-trp-e2ee-v1/media-c-prf",
               b"tavo-trp-e2ee-v1/media-h-prf")
MEDIA_LANE_N = (b"tavo-trp-e2ee-v1/mlane-key/", b"tavo-trp-e2ee-v1/mlane-c-prf/",
                b"tavo-trp-e2ee-v1/mlane-h-prf/")

# Fixed inputs: RFC 7748 section 6.1 (Alice is the controller, Bob the host), RFC 8032
# test 1, a fixed client id.
CLIENT_PRIVATE = bytes.fromhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")
HOST_PRIVATE = bytes.fromhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")
IDENTITY_SEED = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
CLIENT_ID = b"0b7c1d52-3f4e-4a6b-9c8d-7e6f5a4b3c2d"
AT_REST_KEY = bytes(range(32))
AT_REST_NONCE = bytes.fromhex("000102030405060708090a0b")


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw,
                                         serialization.PublicFormat.Raw)


def hkdf_extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def hkdf_expand(prk, info):
    return HKDFExpand(hashes.SHA256(), 32, info).derive(prk)


def record(key, seq, kind, payload):
    header = b"\x7f" + seq.to_bytes(8, "little") + bytes([kind])
    nonce = b"\0\0\0\0" + seq.to_bytes(8, "little")
    return header + ChaCha20Poly1305(key).encrypt(nonce, payload, header)


def binding(transcript, secret):
    return hmac.new(transcript, secret.encode(), hashlib.sha256).hexdigest()


def main():
    out = {}
    client = X25519PrivateKey.from_private_bytes(CLIENT_PRIVATE)
    host = X25519PrivateKey.from_private_bytes(HOST_PRIVATE)
    cpub, hpub = raw_public(client), raw_public(host)
    shared = client.exchange(host.public_key())
    assert shared == host.exchange(client.public_key())
    prk = hkdf_extract(SESSION_SALT + cpub + hpub, shared)
    c2h, h2c, transcript = (hkdf_expand(prk, info) for info in (C2H, H2C, TRANSCRIPT))
    out["init_frame"] = b"\x7e\x01" + cpub
    out["reply_frame"] = b"\x7e\x02" + hpub
    out["c2h_key"], out["h2c_key"], out["transcript_id"] = c2h, h2c, transcript
    out["sas"] = transcript[:3].hex().upper().encode()
    out["record_c2h_0"] = record(c2h, 0, 1, b'{"method":"hello"}')
    out["record_c2h_1_empty"] = record(c2h, 1, 2, b"")
    out["record_h2c_0"] = record(h2c, 0, 2, bytes(range(40)))

    out["binding_digits"] = binding(transcript, "482913").encode()
    out["binding_typed"] = (binding(transcript, "ab-cd 12") + ":" +
                            binding(transcript, "ABCD12")).encode()
    # A PIN typed decomposed (E + combining acute, Hangul as its jamo) is proven in NFC.
    decomposed = "CAFE\u0301\u1112\u1161\u11ab42"
    assert unicodedata.normalize("NFC", decomposed) == "CAF\u00c9\ud55c42"
    out["binding_decomposed"] = binding(transcript, unicodedata.normalize("NFC", decomposed)).encode()

    identity = Ed25519PrivateKey.from_private_bytes(IDENTITY_SEED)
    out["identity_public"] = raw_public(identity)
    out["host_signature"] = identity.sign(HOST_SIG + transcript)
    out["controller_signature"] = identity.sign(CONTROLLER_SIG + transcript + b":" + CLIENT_ID)
    fp = hashlib.sha256(raw_public(identity)).digest()[:6].hex().upper()
    out["fingerprint"] = "-".join(fp[i:i + 4] for i in range(0, 12, 4)).encode()

    media_prk = hkdf_extract(MEDIA_SALT, transcript)
    for lane in (0, 1, 15):
        infos = MEDIA_LANE0 if lane == 0 else tuple(p + str(lane).encode() for p in MEDIA_LANE_N)
        key, cbind, hbind = (hkdf_expand(media_prk, info) for info in infos)
        out["lane%d_controller_proof" % lane] = b"\x7e\x11" + cbind
        out["lane%d_host_proof" % lane] = b"\x7e\x12" + hbind
        out["lane%d_record_0" % lane] = record(key, 0, 2, b"frame")

    sealed = ChaCha20Poly1305(AT_REST_KEY).encrypt(AT_REST_NONCE, b"4821", AT_REST)
    out["at_rest_envelope"] = ("enc:v1:" + AT_REST_NONCE.hex() + ":" + sealed.hex()).encode()

    text_vectors = {"sas", "binding_digits", "binding_typed", "binding_decomposed", "fingerprint", "at_rest_envelope"}
    for name, value in out.items():
        print("%s=%s" % (name, value.decode() if name in text_vectors else value.hex()))


if __name__ == "__main__":
    main()
