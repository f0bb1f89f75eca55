#!/usr/bin/env python3
"""An independent Luhn test of the numbers given as arguments: prints "number=ok" or
"number=bad" for each (15 digits expected)."""
import sys


def luhn_ok(number):
    if len(number) != 15 or not number.isdigit():
        return False
    total = 0
    for i, ch in enumerate(reversed(number)):
        d = int(ch)
        if i % 2 == 1:
            d = d * 2 - 9 if d * 2 > 9 else d * 2
        total += d
    return total % 10 == 0


for number in sys.argv[1:]:
    print(f"{number}={'ok' if luhn_ok(number) else 'bad'}")
