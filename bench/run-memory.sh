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

make_workdir=${MAKE_WORKDIR:-}
if [ -z "$make_workdir" ]; then
  for c in "$repo/../shared/bench/make-workdir.sh" /work/shared/bench/make-workdir.sh; do
    if [ -f "$c" ]; then make_workdir=$c; break; fi
  done
fi
[ -n "$make_workdir" ] || { echo "run-memory.sh: make-workdir.sh not found; set MAKE_WORKDIR" >&2; exit 1; }
for tool in curl python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "run-memory.sh: $tool missing; run scripts/bootstrap" >&2; exit 1; }
done

build=${BUILD_DIR:-$repo/build/bench}
echo "== building a release nimbrel in $build"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBREL_TESTS=OFF >/dev/null
cmake --build "$build" --target nimbrel >/dev/null
nimbrel=$build/nimbrel

scratch=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/nimbrel-upload-bench.XXXXXX")
sink_pid=
cleanup() {
  if [ -n "$sink_pid" ]; then
    kill "$sink_pid" 2>/dev/null || true
    wait "$sink_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
tree=$scratch/tree
mkdir -p "$scratch/home/.nimbrel" "$scratch/tmp"

echo "== generating a ${SIZE_MB} MB workdir"
"$make_workdir" "$SIZE_MB" "$tree"
tree_bytes=$(du -sb "$tree" | cut -f1)
tar cf - -C "$tree" . >/dev/null  # warm the page cache

# The sink: reads each request body to its end (counting it), then streams a
# short job log. Prints its port, then one line per request: bytes received.
cat >"$scratch/sink.py" <<'PY'
import http.server, sys
class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def do_POST(self):
        left = int(self.headers.get("Content-Length", "0"))
        got = 0
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk: break
            got += len(chunk); left -= len(chunk)
        with open(sys.argv[1], "a") as f: f.write(f"{got}\n")
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for line in ("Job 1: submitted", "Job started. Streaming logs...", "Job finished (status: SUCCEEDED)"):
            b = (line + "\n").encode()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(b), b))
        self.wfile.write(b"0\r\n\r\n")
srv = http.server.HTTPServer(("127.0.0.1", 0), Sink)
print(srv.server_port, flush=True)
srv.serve_forever()
PY
python3 "$scratch/sink.py" "$scratch/received" >"$scratch/port" &
sink_pid=$!
for _ in $(seq 100); do [ -s "$scratch/port" ] && break; sleep 0.05; done
port=$(head -1 "$scratch/port")

# A session the guard accepts (a JWT expiring in a day; the sink checks nothing).
python3 - "$scratch/home/.nimbrel/config" <<'PY'
import base64, json, sys, time
b = lambda s: base64.urlsafe_b64encode(s.encode()).decode().rstrip("=")
token = b('{"alg":"HS256","typ":"JWT"}') + "." + b(json.dumps({"exp": int(time.time()) + 86400})) + ".c2ln"
open(sys.argv[1], "w").write(json.dumps({"access_token": token}))
PY
chmod 600 "$scratch/home/.nimbrel/config"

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
