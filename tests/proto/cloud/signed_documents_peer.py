#!/usr/bin/python3
"""An independent signer and checker of the cloud's five signed documents, written from
their JSON forms and the rules of their signed texts with python3-cryptography alone.

    signed_documents_peer.py CPP_SIGNED.json

Prints "name=value" lines:
  key=<public key hex of the fixed seed>
  cpp.<kind>=ok|bad          the C++-signed document of CPP_SIGNED.json checks here
  py.<kind>=<json>           a document signed here, for the C++ side to check
  mut.<kind>.<field>=<verdict>|<json>
                             the Python-signed document with one field changed and the
                             old signature kept; verdict "keeps" or "breaks" as checked here
"""

import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

SEED = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")

KIND_NAMES = {
    "tavo_vm_instance": "TavoVmInstance", "android_device": "AndroidDevice",
    "windows_desktop": "WindowsDesktop", "mac_os_desktop": "MacOsDesktop",
    "linux_desktop": "LinuxDesktop", "linux_server": "LinuxServer",
    "harmony_os_mobile": "HarmonyOsMobile", "harmony_os_desktop": "HarmonyOsDesktop",
}
FLAVOURS = {None: "None", "controller": "Some(Controller)", "agent": "Some(Agent)", "full": "Some(Full)"}


def trim(s):
    return s.strip(" \t\n\r\x0b\x0c")


def lower(s):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in s)


def base_url(u):
    return trim(u).rstrip("/")


def lease_text(d):
    return ":".join(["TAVO_LEASE_V1", d["lease_id"], d["user_id"], d["email"], d["device_id"],
                     KIND_NAMES[d["node_kind"]], FLAVOURS[d.get("apk_flavor")], d["public_key_hex"],
                     str(d["issued_at_ms"]), str(d["expires_at_ms"])])


def cert_text(d):
    return ":".join(["tavo-official-relay-v1", d["node_id"], d["display_name"], d["region"], d["ws_url"],
                     d["node_pubkey_hex"], str(d["issued_at_ms"]), str(d["expires_at_ms"])])


def directive_text(d):
    fallbacks = ",".join(u for u in (base_url(f) for f in d.get("fallback_cloud_base_urls", [])) if u)
    return ":".join(["tavo-cloud-endpoint-v1", base_url(d["primary_cloud_base_url"]), fallbacks,
                     str(d["issued_at_ms"]), str(d["expires_at_ms"])])


def artifact_text(d):
    return ":".join(["tavo-client-ota-v1", lower(trim(d["product"])), d["kind"], lower(trim(d["platform"])),
                     lower(trim(d["channel"])), trim(d["version"]), trim(d["baseline_semver"]),
                     str(d["required_ipc_abi"]), trim(d.get("min_native_version", "")),
                     trim(d["download_url"]), lower(trim(d["sha256_hex"])), str(d["file_size_bytes"]),
                     str(d["issued_at_ms"]), str(d["expires_at_ms"])])


def relay_update_text(d):
    return ":".join(["tavo-relay-update-v1", trim(d["product"]), trim(d["platform"]), trim(d["version"]),
                     lower(trim(d["sha256_hex"])), str(d["binary_size_bytes"]), str(d["issued_at_ms"]),
                     str(d["expires_at_ms"])])


TEXTS = {"lease": lease_text, "cert": cert_text, "directive": directive_text,
         "artifact": artifact_text, "relay_update": relay_update_text}

DOCS = {
    "lease": {"lease_id": "L-9", "user_id": "U-9", "email": "Py@Example.com", "device_id": "D-9",
              "node_kind": "android_device", "apk_flavor": "full", "display_name": "Phone",
              "os_platform": "ios", "public_key_hex": "ab" * 32, "policy": {"tier": "pro"},
              "issued_at_ms": 1000, "expires_at_ms": 2000},
    "cert": {"node_id": "relay-py", "display_name": "Relay Py", "region": "ap-east",
             "ws_url": "wss://relay-py.example.net/", "node_pubkey_hex": "cd" * 32,
             "issued_at_ms": 1000, "expires_at_ms": 2000},
    "directive": {"primary_cloud_base_url": "https://cloud.example.net",
                  "fallback_cloud_base_urls": ["https://b.example.net", "https://c.example.net"],
                  "issued_at_ms": 1000, "expires_at_ms": 2000},
    "artifact": {"id": "a-py", "product": "TaVo", "kind": "ui_bundle", "platform": "linux",
                 "channel": "beta", "version": "2.0.1.4", "baseline_semver": "2.0.0",
                 "required_ipc_abi": 3, "min_native_version": "2.0.1", "download_url":
                 "https://dl.example.net/ui.zip", "sha256_hex": "EF" * 32, "file_size_bytes": 4096,
                 "enabled": True, "issued_at_ms": 1000, "expires_at_ms": 2000},
    "relay_update": {"product": "tavo-relay", "platform": "linux-arm64", "version": "3.0.0",
                     "sha256_hex": "12" * 32, "binary_size_bytes": 65536, "issued_at_ms": 1000,
                     "expires_at_ms": 2000},
}

# One change per field: a different value of the same type.
def changed(value):
    if isinstance(value, bool):
        return not value
    if isinstance(value, int):
        return value + 1
    if isinstance(value, list):
        return value + ["https://d.example.net"]
    if isinstance(value, dict):
        return {"tier": "free", "admin": True}
    if value in KIND_NAMES:
        return "linux_server" if value != "linux_server" else "linux_desktop"
    if value in FLAVOURS:
        return "agent"
    if value in ("ui_bundle", "core_patch"):
        return "core_patch" if value == "ui_bundle" else "ui_bundle"
    if len(value) == 64 and all(c in "0123456789abcdefABCDEF" for c in value):
        # Still a well-formed digest or key, so a checker reaches the signature.
        return ("0" if value[0] != "0" else "1") + value[1:]
    return value + "X"


def main():
    key = Ed25519PrivateKey.from_private_bytes(SEED)
    public = key.public_key()
    print("key=" + public.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex())

    with open(sys.argv[1], encoding="utf-8") as f:
        cpp = json.load(f)
    for kind, doc in cpp.items():
        try:
            public.verify(bytes.fromhex(doc["signature_hex"]), TEXTS[kind](doc).encode())
            print(f"cpp.{kind}=ok")
        except (InvalidSignature, ValueError):
            print(f"cpp.{kind}=bad")

    for kind, doc in DOCS.items():
        doc = dict(doc)
        doc["signature_hex"] = key.sign(TEXTS[kind](doc).encode()).hex()
        print(f"py.{kind}=" + json.dumps(doc, separators=(",", ":")))
        for field, value in doc.items():
            if field == "signature_hex":
                continue
            other = dict(doc)
            other[field] = changed(value)
            try:
                public.verify(bytes.fromhex(doc["signature_hex"]), TEXTS[kind](other).encode())
                verdict = "keeps"
            except InvalidSignature:
                verdict = "breaks"
            print(f"mut.{kind}.{field}={verdict}|" + json.dumps(other, separators=(",", ":")))


if __name__ == "__main__":
    main()
