#!/usr/bin/env bash
# bench/run-memory.sh [SIZE_MB] — peak memory of `nimbrel run` end to end.
#
# Builds a release nimbrel, generates a deterministic mixed workdir of SIZE_MB
# (default 1024) with the shared make-workdir.sh, and runs `nimbrel run` on it
# against a local sink on 127.0.0.1 that reads the whole upload and answers
# with a short job stream: archive, multipart upload and streamed answer, as a
# user runs it. Measures wall time and peak resident memory with
# /usr/bin/time -v, next to `curl -F` uploading a file of the archive's size to
# the same sink in the same run. Checks that the sink received the whole body.
# Leaves nothing behind but the release build.
#
# Env: MAKE_WORKDIR (path to make-workdir.sh), BENCH_TMP (scratch parent dir,
# default $TMPDIR or /tmp; needs about 2 x SIZE_MB free), BUILD_DIR,
# LIMIT_KB (the goal for nimbrel's peak RSS, default 65536 = 64 MiB).
set -euo pipefail
SIZE_MB=${1:-1024}
LIMIT_KB=${LIMIT_KB:-65536}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")

bench_name=run-memory.sh
. "$here/lib.sh"

make_workdir=$(bench_make_workdir)
bench_need curl python3 /usr/bin/time

build=${BUILD_DIR:-$repo/build/bench}
echo "== building a release nimbrel in $build"
bench_release "$build" nimbrel
nimbrel=$build/nimbrel

bench_scratch nimbrel-upload-bench
tree=$scratch/tree
mkdir -p "$scratch/tmp"

echo "== generating a ${SIZE_MB} MB workdir"
"$make_workdir" "$SIZE_MB" "$tree"
tree_bytes=$(du -sb "$tree" | cut -f1)
tar cf - -C "$tree" . >/dev/null  # warm the page cache

# The sink reads each request body to its end and notes its size in
# "received", then streams a short job log.
bench_sink count "$scratch/received"
bench_session "$scratch/home"

field() { grep -F "$1" "$2" | sed 's/.*: //'; }
seconds() { awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f", s }' <<<"$1"; }

echo "== nimbrel run (archive + upload + stream)"
(cd "$tree" && env -i PATH="$PATH" HOME="$scratch/home" TMPDIR="$scratch/tmp" LOG_LEVEL=debug \
  NCP_URL="http://127.0.0.1:$port" /usr/bin/time -v -o "$scratch/nimbrel.time" "$nimbrel" run true \
  >"$scratch/nimbrel.out" 2>"$scratch/nimbrel.err") || {
  echo "run-memory.sh: nimbrel run failed" >&2; cat "$scratch/nimbrel.out" "$scratch/nimbrel.err" >&2; exit 1; }
grep -q "Job completed successfully" "$scratch/nimbrel.out"
zip_bytes=$(sed -n 's/.*Zip file .* created successfully, size: \([0-9]*\) bytes/\1/p' "$scratch/nimbrel.out")
body_bytes=$(sed -n 's/.*Request body size: \([0-9]*\) bytes/\1/p' "$scratch/nimbrel.out")
received=$(sed -n 1p "$scratch/received")
[ "$received" = "$body_bytes" ] || { echo "run-memory.sh: sink got $received of $body_bytes bytes" >&2; exit 1; }
[ -z "$(ls -A "$scratch/tmp")" ] || { echo "run-memory.sh: archive left in TMPDIR" >&2; exit 1; }
n_wall=$(seconds "$(field 'Elapsed (wall clock)' "$scratch/nimbrel.time")")
n_rss=$(field 'Maximum resident set size' "$scratch/nimbrel.time")

echo "== curl -F with a file of the archive's size"
truncate -s "$zip_bytes" "$scratch/peer.zip"
/usr/bin/time -v -o "$scratch/curl.time" curl -sS -o /dev/null -F "run=true" \
  -F "zip_file=@$scratch/peer.zip;type=application/octet-stream" "http://127.0.0.1:$port/api/v1/run/"
c_wall=$(seconds "$(field 'Elapsed (wall clock)' "$scratch/curl.time")")
c_rss=$(field 'Maximum resident set size' "$scratch/curl.time")

mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
echo
echo "workdir: $((tree_bytes / 1048576)) MiB, archive: $((zip_bytes / 1048576)) MiB, request body: $body_bytes bytes"
printf '%-34s %10s %14s\n' "" "wall (s)" "peak RSS"
printf '%-34s %10s %14s\n' "nimbrel run (archive+upload+stream)" "$n_wall" "$(mib "$n_rss")"
printf '%-34s %10s %14s\n' "curl -F (upload only)" "$c_wall" "$(mib "$c_rss")"
awk -v n="$n_rss" -v c="$c_rss" 'BEGIN { printf "peak RSS ratio nimbrel/curl: %.2fx\n", n / c }'
if [ "$n_rss" -gt "$LIMIT_KB" ]; then
  echo "FAIL: nimbrel's peak RSS $(mib "$n_rss") is over the goal of $(mib "$LIMIT_KB")"
  exit 1
fi
echo "PASS: nimbrel's peak RSS $(mib "$n_rss") is under the goal of $(mib "$LIMIT_KB")"
