#!/usr/bin/env python3
"""Parses shell lines as a POSIX shell would (shlex), one per input line: prints
"N=<tokens joined by U+001F>" for line N, or "N=ERR <reason>"."""
import shlex
import sys

for n, line in enumerate(sys.stdin.read().split("\n")):
    if not line:
        continue
    try:
        print(f"{n}=" + "\x1f".join(shlex.split(line, posix=True)))
    except ValueError as e:
        print(f"{n}=ERR {e}")
