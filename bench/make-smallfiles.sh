#!/usr/bin/env bash
# make-smallfiles.sh DIR [FILES] — a deterministic tree of many small files.
# FILES defaults to 100000. Same FILES + SEED + SHAPE => byte-identical tree
# (contents, modes, mtimes). Env: SEED (default 7), SHAPE (below). Needs
# python3 (stdlib only).
#
# SHAPE=venv (the default): small source files shaped like a Python virtual
# environment: lib/python3.11/site-packages with packages of nested modules,
# __pycache__ byte-code next to them, dist-info folders (METADATA, RECORD,
# ...), and a bin/ of 0755 scripts. Sizes are mostly under 2 KB with a tail to
# 24 KB (about 2.3 KB on average).
#
# SHAPE=images: an image data set. train/, val/ and test/ (80/10/10) each hold
# class folders named like n01440764 (the same classes in every split; as many
# as keep a train folder near 800 files, at most 1000 classes unless more are
# needed to keep every folder at 1000 files or fewer, counts varying +-20% between
# classes) and a labels.csv ("filename,class", one line per image, paths
# relative to the split). Images are 2-50 KB, log-uniform (about 15 KB on
# average, so about 15 GB per million files): 95% .jpg, which carry a real
# JFIF header (SOI, APP0, DQT, SOF0 with the picture's size, DHT, SOS) and end
# with EOI, and 5% .png (signature, IHDR, one IDAT chunk with its CRC, IEND).
# The bodies are slices of one pseudo-random buffer, so they barely compress,
# as real image data does. FILES counts the three labels.csv too. Files are
# written with os.open/os.writev and a single futimens each (about 10,000
# files a second on one core when the disk keeps up), so a million take a few
# minutes.
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then echo "usage: $0 DIR [FILES]" >&2; exit 2; fi
DIR=$1 FILES=${2:-100000} SEED=${SEED:-7}
SHAPE=${SHAPE:-venv}
case $SHAPE in venv | images) ;; *) echo "SHAPE must be venv or images, not $SHAPE" >&2; exit 2 ;; esac
[ "$SHAPE" = venv ] || [ "$FILES" -ge 10 ] || { echo "SHAPE=images needs FILES >= 10" >&2; exit 2; }
[ -e "$DIR" ] && [ -n "$(ls -A "$DIR" 2>/dev/null)" ] && { echo "$DIR exists and is not empty" >&2; exit 1; }
mkdir -p "$DIR"
if [ "$SHAPE" = images ]; then
exec python3 - "$DIR" "$FILES" "$SEED" <<'PY'
import math, os, struct, sys, zlib
import random as _random

root, total, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
R = _random.Random(seed)
rnd, rint, rrange, unif = R.random, R.randint, R.randrange, R.uniform
BASE_T = 1_700_000_000
os.umask(0o022)  # files 0644, folders 0755, whatever the caller's umask

# Every image body is a slice of this buffer at its own offset: pseudo-random
# bytes do not compress, like entropy-coded image data, and slicing costs
# nothing per file.
POOL = R.randbytes(48 << 20)
pool = memoryview(POOL)

def seg(marker, payload):
    return b"\xff" + bytes([marker]) + struct.pack(">H", len(payload) + 2) + payload

# The fixed part of a baseline JFIF file: SOI, APP0, two quantisation tables,
# the frame header (filled in per picture size), four Huffman tables, and the
# scan header; the entropy-coded data follows, then EOI.
LUMA_Q = bytes([16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55,
                14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62,
                18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
                49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99])
CHROMA_Q = bytes([17, 18, 24, 47] + [99] * 4 + [18, 21, 26, 66] + [99] * 4 +
                 [24, 26, 56] + [99] * 5 + [47, 66] + [99] * 6 + [99] * 32)
def dht(cls_id, counts, values):
    return seg(0xC4, bytes([cls_id] + counts) + bytes(values))
AC_LUMA = [0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D]
AC_CHROMA = [0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77]
ac_syms = sorted(range(256), key=lambda v: (v & 15 == 0, v & 15, v >> 4))[:162]
JPEG_HEAD = (b"\xff\xd8" + seg(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00") +
             seg(0xDB, b"\x00" + LUMA_Q) + seg(0xDB, b"\x01" + CHROMA_Q))
JPEG_TABLES = (dht(0x00, [0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0], range(12)) +
               dht(0x10, AC_LUMA, ac_syms) +
               dht(0x01, [0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0], range(12)) +
               dht(0x11, AC_CHROMA, ac_syms) +
               seg(0xDA, b"\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00"))
JPEG_TAIL = b"\xff\xd9"
PNG_TAIL = struct.pack(">I", 0) + b"IEND" + struct.pack(">I", zlib.crc32(b"IEND"))

SIZES = [(500, 375), (375, 500), (500, 333), (333, 500), (640, 480), (480, 640),
         (500, 500), (800, 600), (1024, 768), (400, 300), (300, 400), (500, 400)]
def jpeg_head(w, h):
    sof = seg(0xC0, b"\x08" + struct.pack(">HH", h, w) + b"\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01")
    return JPEG_HEAD + sof + JPEG_TABLES
def png_head(w, h):
    ihdr = b"IHDR" + struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + ihdr + struct.pack(">I", zlib.crc32(ihdr))
JHEADS = [jpeg_head(w, h) for w, h in SIZES]
PHEADS = [png_head(w, h) for w, h in SIZES]

LO, HI = math.log(2048), math.log(50 * 1024)

# FILES counts the labels.csv of each split; the rest are images, 80/10/10.
images = total - 3
n_val = images // 10
n_test = images // 10
n_train = images - n_val - n_test
n_cls = max(1, min(1000, -(-n_train // 800)), -(-n_train // 1000))
classes = [f"n{v:08d}" for v in sorted(R.sample(range(1000000, 15000000), n_cls))]
weights = [unif(0.8, 1.2) for _ in classes]

def spread(n):
    """n files over the classes, in proportion to their weights, each at most 1000."""
    wsum = sum(weights)
    counts = [int(n * w / wsum) for w in weights]
    counts = [min(c, 1000) for c in counts]
    left = n - sum(counts)
    for i in range(1000 * n_cls):  # n <= 1000 * n_cls, so this always fills up
        if left == 0:
            break
        if counts[i % n_cls] < 1000:
            counts[i % n_cls] += 1
            left -= 1
    return counts

FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
made = 0
folders = [root]
for split, n in (("train", n_train), ("val", n_val), ("test", n_test)):
    sdir = os.path.join(root, split)
    os.mkdir(sdir)
    folders.append(sdir)
    labels = ["filename,class\n"]
    serial = 0
    for cls, count in zip(classes, spread(n)):
        cdir = os.path.join(sdir, cls)
        os.mkdir(cdir)
        folders.append(cdir)
        dfd = os.open(cdir, os.O_RDONLY | os.O_DIRECTORY)
        num = rint(1, 500)
        try:
            for _ in range(count):
                size = int(math.exp(unif(LO, HI)))
                shape = rrange(12)
                if split == "train":
                    num += rint(1, 40)
                    stem = f"{cls}_{num}"
                else:
                    serial += 1
                    stem = f"{split}_{serial:08d}"
                if rnd() < 0.05:
                    name = stem + ".png"
                    head = PHEADS[shape]
                    n_body = size - len(head) - 12 - len(PNG_TAIL)
                    off = rrange(len(POOL) - n_body)
                    body = pool[off:off + n_body]
                    parts = [head, struct.pack(">I", n_body) + b"IDAT", body,
                             struct.pack(">I", zlib.crc32(body, zlib.crc32(b"IDAT"))), PNG_TAIL]
                else:
                    name = stem + ".jpg"
                    head = JHEADS[shape]
                    n_body = size - len(head) - 2
                    off = rrange(len(POOL) - n_body)
                    parts = [head, pool[off:off + n_body], JPEG_TAIL]
                fd = os.open(name, FLAGS, 0o644, dir_fd=dfd)
                try:
                    os.writev(fd, parts)
                    t = BASE_T + rint(0, 365 * 86400)
                    os.utime(fd, (t, t))
                finally:
                    os.close(fd)
                labels.append(f"{cls}/{name},{cls}\n")
                made += 1
        finally:
            os.close(dfd)
    p = os.path.join(sdir, "labels.csv")
    with open(p, "w") as f:
        f.write("".join(labels))
    os.utime(p, (BASE_T + 366 * 86400,) * 2)
    made += 1
for d in reversed(folders):
    os.utime(d, (BASE_T + 367 * 86400,) * 2)
print(f"{root}: {made} files", file=sys.stderr)
PY
fi
exec python3 - "$DIR" "$FILES" "$SEED" <<'PY'
import os, random, sys

root, total, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
R = random.Random(seed)
BASE_T = 1_700_000_000
SYL = ["ka", "to", "ri", "men", "sa", "lo", "ver", "ex", "pro", "dat", "ten", "ar",
       "in", "mod", "el", "net", "tra", "ain", "lay", "er", "opt", "im", "grad", "los"]
WORDS = sorted({"".join(R.choice(SYL) for _ in range(R.randint(1, 4))) for _ in range(2000)})

def ident():
    return "_".join(R.choices(WORDS, k=R.randint(1, 3)))

# A corpus of source lines; each file is a run of them, so files share their
# vocabulary the way real modules do without being copies of one another.
lines = []
for _ in range(40000):
    c = R.random()
    if c < 0.15:
        lines.append(f"def {ident()}({', '.join(ident() for _ in range(R.randint(0, 3)))}):\n")
    elif c < 0.3:
        lines.append(f"    {ident()} = {ident()}.{ident()}({ident()}, {R.randint(0, 999)})\n")
    elif c < 0.4:
        lines.append(f"    if {ident()} is None:\n        return {ident()}\n")
    elif c < 0.5:
        lines.append(f"from .{ident()} import {ident()}, {ident()}\n")
    elif c < 0.65:
        lines.append(f"    # {' '.join(R.choices(WORDS, k=R.randint(3, 10)))}\n")
    elif c < 0.75:
        lines.append(f"class {ident().title().replace('_', '')}({ident().title().replace('_', '')}):\n")
    elif c < 0.85:
        lines.append(f'    """{" ".join(R.choices(WORDS, k=R.randint(4, 14)))}."""\n')
    else:
        lines.append(f"    return {ident()}[{R.randint(0, 64)}:{R.randint(64, 128)}]\n")
corpus = "".join(lines).encode()

def size():
    c = R.random()
    if c < 0.7:
        return R.randint(100, 1500)
    if c < 0.95:
        return R.randint(1500, 6000)
    return R.randint(6000, 24000)

def text(n):
    start = R.randrange(0, len(corpus) - n - 1)
    start = corpus.rfind(b"\n", 0, start) + 1
    return corpus[start:start + n]

def pyc(n):  # a header, then names and small constants with some noise
    b = bytearray(b"\xa7\r\r\n" + bytes(12))
    while len(b) < n:
        b += text(R.randint(20, 80))
        b += R.randbytes(R.randint(4, 24))
    return bytes(b[:n])

made = 0
def put(rel, data, mode=0o644):
    global made
    p = os.path.join(root, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        f.write(data)
    os.chmod(p, mode)
    t = BASE_T + R.randint(0, 30 * 86400)
    os.utime(p, (t, t))
    made += 1

site = "lib/python3.11/site-packages"
for s in ["python", "python3", "pip", "activate"]:
    put(f"bin/{s}", b"#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n", 0o755)
put("pyvenv.cfg", b"home = /usr/bin\ninclude-system-site-packages = false\nversion = 3.11.2\n")
pkg = 0
while made < total:
    name = f"{ident()}{pkg}"
    pkg += 1
    version = f"{R.randint(0, 9)}.{R.randint(0, 30)}.{R.randint(0, 9)}"
    info = f"{site}/{name}-{version}.dist-info"
    for f in ["METADATA", "RECORD", "WHEEL", "top_level.txt", "INSTALLER"]:
        put(f"{info}/{f}", text(size()))
    subdirs = [""] + [f"{ident()}/" for _ in range(R.randint(0, 6))]
    for sub in subdirs:
        for _ in range(R.randint(2, 30)):
            if made >= total:
                break
            mod = f"{ident()}_{made}"
            put(f"{site}/{name}/{sub}{mod}.py", text(size()))
            if R.random() < 0.6 and made < total:
                put(f"{site}/{name}/{sub}__pycache__/{mod}.cpython-311.pyc", pyc(size()))
        if made < total:
            put(f"{site}/{name}/{sub}__init__.py", text(R.randint(0, 400)))
for dp, dn, fn in sorted(os.walk(root), key=lambda x: -x[0].count(os.sep)):
    os.utime(dp, (BASE_T + 40 * 86400, BASE_T + 40 * 86400))
print(f"{root}: {made} files", file=sys.stderr)
PY
