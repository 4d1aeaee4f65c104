#!/usr/bin/env bash
# bench/entry-list.sh OLD_NIMBREL NEW_NIMBREL TREE — do two builds of nimbrel
# upload the same archive entries for a workdir?
#
# Runs `nimbrel run true` with each binary in TREE (which must hold no
# .nimbrelignore) against a local sink on 127.0.0.1 that keeps the uploaded
# zip, then compares the two archives entry by entry:
#   - `unzip -Z1` (names in archive order),
#   - `zipinfo -l -T` without the compressed-size, ratio and method columns
#     (type and permission bits, made-by system, size, modification time, name),
#   - a listing from Python's zipfile of every central-directory entry: name,
#     external attributes (type and mode), DOS time, the extended-timestamp
#     mtime, size and CRC-32 (so equal lines mean equal content),
# and checks both with `unzip -t`. Whether each entry was stored or deflated,
# and which extra fields it carries, is compared as information only: either
# may differ between archivers without changing what is unpacked.
#
# Exit 0 when the entry lists are identical and both archives test clean.
# Env: BENCH_TMP (scratch parent, default $TMPDIR or /tmp; needs about twice
# the packed size of TREE free), KEEP=1 keeps the scratch directory.
set -euo pipefail
if [ $# -ne 3 ]; then echo "usage: $0 OLD_NIMBREL NEW_NIMBREL TREE" >&2; exit 2; fi
for b in "$1" "$2"; do [ -f "$b" ] && [ -x "$b" ] || { echo "entry-list.sh: $b is not an executable file" >&2; exit 2; }; done
[ -d "$3" ] || { echo "entry-list.sh: $3 is not a directory" >&2; exit 2; }
old_bin=$(realpath "$1") new_bin=$(realpath "$2") tree=$(realpath "$3")
[ ! -e "$tree/.nimbrelignore" ] || { echo "entry-list.sh: $tree has a .nimbrelignore; compare a tree without one" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
bench_name=entry-list.sh
. "$here/lib.sh"
bench_need python3 unzip zipinfo

bench_scratch nimbrel-entry-list
mkdir -p "$scratch/tmp"

# The sink keeps each uploaded archive as upload.zip, then streams a short
# successful job log.
bench_sink keep "$scratch"
bench_session "$scratch/home"

# Every central-directory entry as one line; the extended timestamp (0x5455)
# is decoded, the other extra fields only named.
cat >"$scratch/entries.py" <<'PY'
import struct, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        ut, ids, x = "-", [], i.extra
        while len(x) >= 4:
            tag, n = struct.unpack("<HH", x[:4])
            ids.append(f"{tag:04x}")
            if tag == 0x5455 and n >= 5 and x[4] & 1:
                ut = str(struct.unpack("<I", x[5:9])[0])
            x = x[4 + n:]
        if sys.argv[2] == "entries":
            print(f"{i.filename}\t{i.external_attr >> 16:o}\t{i.create_system}\t"
                  f"{'%04d-%02d-%02d %02d:%02d:%02d' % i.date_time}\tut={ut}\t{i.file_size}\t{i.CRC:08x}")
        elif sys.argv[2] == "methods":
            print(f"{i.filename}\tmethod={i.compress_type}")
        else:
            print(f"{i.filename}\textra={','.join(ids) or '-'}")
PY

pack() {  # pack NAME BINARY: the archive BINARY uploads for TREE, listed
  local name=$1 bin=$2
  rm -f "$scratch/upload.zip"
  (cd "$tree" && env -i PATH="$PATH" HOME="$scratch/home" TMPDIR="$scratch/tmp" \
    NCP_URL="http://127.0.0.1:$port" "$bin" run true >"$scratch/$name.out" 2>"$scratch/$name.err") ||
    { echo "entry-list.sh: $name: nimbrel run failed" >&2; cat "$scratch/$name.out" "$scratch/$name.err" >&2; exit 1; }
  [ -s "$scratch/upload.zip" ] || { echo "entry-list.sh: $name: no archive reached the sink" >&2; exit 1; }
  [ -z "$(ls -A "$scratch/tmp")" ] || { echo "entry-list.sh: $name: archive left in TMPDIR" >&2; exit 1; }
  mv "$scratch/upload.zip" "$scratch/$name.zip"
  unzip -Z1 "$scratch/$name.zip" >"$scratch/$name.names"
  # Columns: mode, version, system, size, t/b, csize, method, time, name: keep 1,3,4,8,9+.
  zipinfo -l -T "$scratch/$name.zip" | sed '1,2d;$d' |
    awk '{ line = $1 " " $3 " " $4 " " $8; for (i = 9; i <= NF; i++) line = line " " $i; print line }' \
      >"$scratch/$name.zipinfo"
  python3 "$scratch/entries.py" "$scratch/$name.zip" entries >"$scratch/$name.entries"
  python3 "$scratch/entries.py" "$scratch/$name.zip" methods >"$scratch/$name.methods"
  python3 "$scratch/entries.py" "$scratch/$name.zip" extras >"$scratch/$name.extras"
  if unzip -tq "$scratch/$name.zip" >"$scratch/$name.test" 2>&1; then test_ok[$name]=1; else test_ok[$name]=0; fi
  printf '%-4s %s: %s entries, %s bytes; unzip -t: %s\n' "$name" "$bin" "$(wc -l <"$scratch/$name.names")" \
    "$(stat -c %s "$scratch/$name.zip")" "$(tr -d '\n' <"$scratch/$name.test")"
}

declare -A test_ok
echo "== tree $tree: $(find "$tree" -type f | wc -l) files, $(find "$tree" -mindepth 1 -type d | wc -l) directories, $(du -sb "$tree" | cut -f1) bytes"
pack old "$old_bin"
rm -f "$scratch/old.zip"  # the listings are all that is compared; keep the disk use to one archive
pack new "$new_bin"
rm -f "$scratch/new.zip"

status=0
for what in names zipinfo entries; do
  if cmp -s "$scratch/old.$what" "$scratch/new.$what"; then
    echo "$what: identical ($(wc -l <"$scratch/old.$what") lines)"
  else
    status=1
    echo "$what: DIFFERENT"
    diff "$scratch/old.$what" "$scratch/new.$what" | head -20 || true
  fi
done
for what in methods extras; do
  if cmp -s "$scratch/old.$what" "$scratch/new.$what"; then
    echo "$what (information): identical per entry"
  else
    echo "$what (information): differ; counts:"
    for n in old new; do echo "  $n: $(cut -f2 "$scratch/$n.$what" | sort | uniq -c | tr -s ' \n' ' ')"; done
  fi
done
for n in old new; do [ "${test_ok[$n]}" = 1 ] || { echo "$n: unzip -t failed" >&2; status=1; }; done
if [ $status = 0 ]; then echo "RESULT: the entry lists are identical"; else echo "RESULT: the entry lists differ"; fi
exit $status
