#!/usr/bin/env python3
"""Prints, for each argument, how Python's ipaddress module judges it as a relay host:
"name" (not an address literal), "internal" (not globally reachable, or multicast) or
"global". An IPv4-mapped IPv6 address is judged as its IPv4 address."""
import ipaddress
import sys

for text in sys.argv[1:]:
    try:
        address = ipaddress.ip_address(text)
    except ValueError:
        print("name")
        continue
    if address.version == 6 and address.ipv4_mapped is not None:
        address = address.ipv4_mapped
    print("internal" if (not address.is_global or address.is_multicast) else "global")
