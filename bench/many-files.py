#!/usr/bin/env python3
# The many-small-files tree of the extraction and install benchmarks: FILES files
# (default 100000) of 10 bytes to 3 KiB, half of them text, in FOLDERS folders (default
# 3500) two levels deep, every tenth file executable.
#
#   many-files.py ROOT [FILES] [FOLDERS]
import os
import random
import sys

root = sys.argv[1]
files = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
folders = int(sys.argv[3]) if len(sys.argv) > 3 else 3500
random.seed(20261217)
words = [b"install", b"package", b"library", b"resource", b"version", b"config",
         b"module", b"binary", b"archive", b"folder", b"\n", b" = ", b"0123456789"]


def text(n):
    out = bytearray()
    while len(out) < n:
        out += b" ".join(random.choice(words) for _ in range(16))
    return bytes(out[:n])


# Two levels: about sqrt(FOLDERS) top folders, the rest spread below them.
top = max(1, int(folders ** 0.5))
paths = ["t%03d/s%04d" % (i % top, i) for i in range(folders)]
for path in paths:
    os.makedirs(os.path.join(root, path), exist_ok=True)
for i in range(files):
    n = random.randint(10, 3072)
    path = os.path.join(root, paths[i % folders], "f%06d.dat" % i)
    with open(path, "wb") as f:
        f.write(os.urandom(n) if random.random() < 0.5 else text(n))
    if i % 10 == 0:
        os.chmod(path, 0o755)
