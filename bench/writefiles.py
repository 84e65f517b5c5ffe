#!/usr/bin/env python3
"""Writes the files of a plan below a folder, their bytes taken in order from
standard input: writefiles.py PLAN FOLDER, where each line of PLAN is
"SIZE RELATIVE-PATH". One process instead of one per file keeps a release of
100,000 files a matter of seconds."""

import os
import sys

BLOCK = 1 << 20


def copy(source, path, size):
    with open(path, "wb") as target:
        while size > 0:
            block = source.read(min(size, BLOCK))
            if not block:
                sys.exit(f"writefiles.py: input ended before {path} was complete")
            target.write(block)
            size -= len(block)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: writefiles.py PLAN FOLDER")
    plan, folder = sys.argv[1:]
    source = sys.stdin.buffer
    made = set()
    with open(plan, encoding="utf-8") as lines:
        for line in lines:
            size, path = line.rstrip("\n").split(" ", 1)
            target = os.path.join(folder, path)
            parent = os.path.dirname(target)
            if parent not in made:
                os.makedirs(parent, exist_ok=True)
                made.add(parent)
            copy(source, target, int(size))


if __name__ == "__main__":
    main()
