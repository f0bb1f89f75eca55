#!/usr/bin/env python3
"""Checks that the includes between the folders of src/ follow the layers.

Each folder (a group) may include itself and what the groups it builds on include, as the
table below says; anything else is an edge against the order. The table is a tree of
layers, so an include graph that passes has no cycle. Prints every offending include and
exits 1; exits 0 when there is none.

usage: layer_order.py SRC_DIR
"""
import os
import re
import sys

# group: the groups it builds on directly
LAYERS = {
    "base": [],
    "json": ["base"],
    "diag": ["json"],
    "crash": ["diag"],
    "proto": ["json"],
    "core": ["json"],
    "apk": ["json"],
    "platform": ["base"],
    "remote/net": ["proto", "diag"],
    "remote/udp": ["proto"],
    "remote/udp_stream": ["remote/udp", "remote/net"],
    "remote/ws": ["remote/udp_stream"],
    "remote/e2ee": ["proto"],
    "remote/vault": ["remote/e2ee"],
    "remote/net_profile": ["remote/ws"],
    "remote/discovery": ["remote/net"],
    "remote/portmap": ["remote/net_profile", "remote/discovery"],
    "remote/preflight": ["remote/portmap"],
    "remote/udp_fast": ["remote/preflight", "remote/udp_stream"],
    "remote/cloud": ["remote/client", "remote/udp_fast", "remote/vault"],
    "remote/video": ["proto"],
    "remote/frame_ws": ["remote/video", "remote/ws"],
    "remote/pty": ["remote/ws"],
    "remote/client": ["remote/frame_ws", "remote/udp_fast", "remote/vault"],
    "remote/server": ["remote/video", "remote/pty", "remote/udp_fast", "remote/vault"],
    "remote/bridge": ["remote/client", "core"],
    "remote/mcp_core": ["remote/client", "remote/pty"],
    "app": ["remote/server", "remote/bridge", "remote/cloud", "remote/mcp_core", "crash", "platform", "apk"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def group_of(path):
    """The group of a path relative to src/, or None for a folder the table lacks."""
    parts = path.split("/")
    if parts[0] in ("remote",) and len(parts) > 2:
        return "remote/" + parts[1]
    name = parts[0]
    return name if len(parts) > 1 else None


def closure():
    memo = {}

    def reach(g, stack=()):
        if g in memo:
            return memo[g]
        if g in stack:
            raise SystemExit("layer table has a cycle through " + g)
        out = {g}
        for d in LAYERS[g]:
            out |= reach(d, stack + (g,))
        memo[g] = out
        return out

    return {g: reach(g) for g in LAYERS}


def main():
    src = sys.argv[1]
    allowed = closure()
    problems = []
    for dirpath, _, files in os.walk(src):
        for name in files:
            if not name.endswith((".hpp", ".cpp", ".h")):
                continue
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, src)
            g = group_of(rel)
            if g not in LAYERS:
                problems.append(f"{rel}: folder {os.path.dirname(rel)} has no place in the layers")
                continue
            with open(full, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for inc in INCLUDE.findall(text):
                if not os.path.exists(os.path.join(src, inc)):
                    continue
                target = group_of(inc)
                if target not in allowed[g]:
                    problems.append(f"{rel}: includes {inc} ({target} is not below {g})")
    for p in sorted(problems):
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
