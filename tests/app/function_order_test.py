#!/usr/bin/env python3
"""The release program lays out the listed functions together and in front:
most names on the list are still the program's, and nearly all of those lie
in one block little larger than they are. Either failing means the program
keeps far more of its code resident than it needs: regenerate the list
(scripts/function-order.sh) or mend the link.

    function_order_test.py PROGRAM LIST
"""
import subprocess
import sys

program, order = sys.argv[1], sys.argv[2]
listed = [line.strip() for line in open(order) if line.strip() and not line.startswith("#")]
wanted = set(listed)
where = {}
nm = subprocess.run(["nm", "-S", "--defined-only", program], check=True, capture_output=True, text=True)
for line in nm.stdout.splitlines():
    fields = line.split()
    if len(fields) == 4 and fields[2] in "tTwW" and fields[3] in wanted and fields[3] not in where:
        where[fields[3]] = (int(fields[0], 16), int(fields[1], 16))

block = int(sum(size for _, size in where.values()) * 1.25)
start = min((at for at, _ in where.values()), default=0)
inside = sum(1 for at, size in where.values() if at + size <= start + block)
print(f"{len(where)} of {len(listed)} listed functions in the program, {inside} of them in a block of {block} bytes")
if len(where) < 0.8 * len(listed):
    sys.exit("more than a fifth of the list is gone: run scripts/function-order.sh")
if inside < 0.95 * len(where):
    sys.exit("the listed functions are not laid out together: is the list given to the linker?")
