#!/usr/bin/env python3
"""The release program lays out the listed functions in the listed order:
most names on the list are still the program's, and nearly every one of
those lies after the one listed before it. Either failing means the program
keeps far more of its code resident than it needs: regenerate the list
(scripts/function-order.sh) or mend the link.

    function_order_test.py PROGRAM LIST
"""
import subprocess
import sys

program, order = sys.argv[1], sys.argv[2]
listed = [line.strip() for line in open(order) if line.strip() and not line.startswith("#")]
wanted = set(listed)
address = {}
nm = subprocess.run(["nm", "--defined-only", program], check=True, capture_output=True, text=True)
for line in nm.stdout.splitlines():
    fields = line.split()
    # A local name several files define is placed with the first; keep that one.
    if len(fields) == 3 and fields[1] in "tTwW" and fields[2] in wanted and fields[2] not in address:
        address[fields[2]] = int(fields[0], 16)

placed = [address[name] for name in listed if name in address]
in_order = sum(1 for a, b in zip(placed, placed[1:]) if a < b)
pairs = max(len(placed) - 1, 1)
print(f"{len(placed)} of {len(listed)} listed functions in the program, {in_order} of {pairs} in the listed order")
if len(placed) < 0.8 * len(listed):
    sys.exit("more than a fifth of the list is gone: run scripts/function-order.sh")
if in_order < 0.95 * pairs:
    sys.exit("the listed functions are not laid out in order: is the list given to the linker?")
