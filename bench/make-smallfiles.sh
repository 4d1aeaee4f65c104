#!/usr/bin/env bash
# make-smallfiles.sh DIR [FILES] — a deterministic tree of many small source
# files, shaped like a Python virtual environment: lib/python3.11/site-packages
# with packages of nested modules, __pycache__ byte-code next to them,
# dist-info folders (METADATA, RECORD, ...), and a bin/ of 0755 scripts.
# FILES defaults to 100000; sizes are mostly under 2 KB with a tail to 24 KB
# (about 2.3 KB on average). Same FILES + SEED => byte-identical tree
# (contents, modes, mtimes). Env: SEED (default 7). Needs python3 (stdlib only).
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then echo "usage: $0 DIR [FILES]" >&2; exit 2; fi
DIR=$1 FILES=${2:-100000} SEED=${SEED:-7}
[ -e "$DIR" ] && [ -n "$(ls -A "$DIR" 2>/dev/null)" ] && { echo "$DIR exists and is not empty" >&2; exit 1; }
mkdir -p "$DIR"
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
