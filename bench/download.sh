#!/usr/bin/env bash
# Download benchmark: `nimbrel job download` next to `aws s3 cp --recursive`
# from the same local S3 emulator (s3rver from tools/peers), in the same run.
#
#   bench/download.sh [path/to/nimbrel]     # default: $NIMBREL, else build/release/nimbrel
#   SMALL=1000 SMALL_KB=100 BIG=2 BIG_MB=256 RUNS=3 bench/download.sh
#   LATENCY_MS=40 RATE_MBIT=100 bench/download.sh
#
# Two sets: many small objects (SMALL x SMALL_KB) and a few big ones
# (BIG x BIG_MB); SMALL=0 or BIG=0 leaves a set out. Each tool downloads each
# set RUNS times into a fresh directory; reported are median wall times, their
# ratio and peak RSS, and both copies are compared with the originals. A tiny
# stand-in control plane (python3) answers the job details nimbrel asks for.
#
# LATENCY_MS (a round trip) and RATE_MBIT put bench/relay.py between both
# tools and s3rver, as a link with LATENCY_MS / 2 each way and a bandwidth cap
# shared by all connections; with RATE_MBIT each set also gets the time the
# cap alone needs for its bytes and nimbrel's time over it. The control plane
# stays on loopback (aws has no such call).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
repo=$root bench_name=download.sh
. bench/lib.sh
nimbrel=${1:-${NIMBREL:-build/release/nimbrel}}
SMALL=${SMALL:-1000} SMALL_KB=${SMALL_KB:-100} BIG=${BIG:-2} BIG_MB=${BIG_MB:-256} RUNS=${RUNS:-3}
LATENCY_MS=${LATENCY_MS:-} RATE_MBIT=${RATE_MBIT:-}

if [ ! -x "$nimbrel" ]; then
  [ -z "${1:-}${NIMBREL:-}" ] || bench_die "$nimbrel is not an executable"
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBREL_TESTS=OFF >/dev/null
  cmake --build build/release --target nimbrel >/dev/null
fi
# The runs happen in other directories.
case $nimbrel in /*) ;; *) nimbrel="$root/$nimbrel" ;; esac
s3rver=tools/peers/node_modules/.bin/s3rver
[ -x "$s3rver" ] || { echo "download.sh: s3rver missing; run scripts/bootstrap" >&2; exit 1; }
command -v aws >/dev/null || { echo "download.sh: the aws command is missing; run scripts/bootstrap" >&2; exit 1; }

work=$(mktemp -d)
scratch=$work  # where lib.sh's helpers keep their files
pids=()
cleanup() {
  [ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 600); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

s3port=$(free_port)
mkdir -p "$work/s3"
NODE_OPTIONS=--openssl-legacy-provider "$s3rver" --address 127.0.0.1 --port "$s3port" --directory "$work/s3" --silent &
pids+=($!)
wait_port "$s3port" || { echo "download.sh: s3rver did not start" >&2; exit 1; }
endpoint="http://127.0.0.1:$s3port"
# The endpoint both tools download from: s3rver itself, or the relay before it.
link=$endpoint
if [ -n "$LATENCY_MS$RATE_MBIT" ]; then
  bench_relay "$s3port" "$(awk -v l="${LATENCY_MS:-0}" 'BEGIN { print l / 2 }')" "${RATE_MBIT:-0}"
  link="http://127.0.0.1:$relay_port"
fi
export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_DEFAULT_REGION=us-east-1 AWS_SESSION_TOKEN=bench
export AWS_EC2_METADATA_DISABLED=true AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null

# The objects: job 1 holds the small ones, job 2 the big ones.
mkdir -p "$work/src/1" "$work/src/2"
aws --endpoint-url "$endpoint" s3 mb s3://bench >/dev/null
# The small ones go straight into s3rver's store (uploading 100,000 objects
# one request each would take longer than the benchmark): for key K under the
# bucket's directory, K._S3rver_object holds the bytes (a hard link to the
# original), K._S3rver_object.md5 its MD5 in hex and K._S3rver_metadata.json
# the content type, as s3rver 3's filesystem store writes them on a PUT.
# Every file is random: 16 bytes of its own, then a slice of a random pool at
# its own offset.
python3 - "$work/src/1" "$work/s3/bench/1" "$SMALL" "$((SMALL_KB * 1024))" <<'PY'
import hashlib, os, random, sys
src, store, count, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
meta = b'{\n  "content-type": "application/octet-stream"\n}'
pool = os.urandom(64 << 20) if count else b""
offset = random.Random(count).randrange
if count:
    os.makedirs(store, exist_ok=True)
for i in range(1, count + 1):
    name = f"part-{i}.bin"
    start = offset(max(1, len(pool) - size))
    data = (os.urandom(16) + pool[start:start + size])[:size]
    data += os.urandom(size - len(data))
    with open(f"{src}/{name}", "wb") as f:
        f.write(data)
    obj = f"{store}/{name}._S3rver_object"
    os.link(f"{src}/{name}", obj)
    with open(obj + ".md5", "w") as f:
        f.write(hashlib.md5(data).hexdigest())
    with open(f"{store}/{name}._S3rver_metadata.json", "wb") as f:
        f.write(meta)
PY
for i in $(seq "$BIG"); do head -c "$((BIG_MB * 1024 * 1024))" /dev/urandom >"$work/src/2/big-$i.bin"; done
[ "$BIG" = 0 ] || aws --endpoint-url "$endpoint" s3 cp --recursive --quiet "$work/src/2" s3://bench/2/

# A stand-in control plane: job details naming the bucket and the endpoint.
ncpport=$(free_port)
cat >"$work/ncp.py" <<PY
import http.server, json
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps({"cloud": "aws", "cluster_name": "bench", "s3_endpoint": "$link"}).encode()
        self.send_response(200); self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", $ncpport), H).serve_forever()
PY
python3 "$work/ncp.py" &
pids+=($!)
wait_port "$ncpport"
mkdir -p "$work/home/.nimbrel"
exp=$(( $(date +%s) + 86400 ))
# Keys valid for the day, so nimbrel uses them as they are.
expiration=$(date -u -d "@$exp" +%Y-%m-%dT%H:%M:%SZ)
hdr=$(printf '{"alg":"HS256","typ":"JWT"}' | base64 -w0 | tr '+/' '-_' | tr -d '=')
cl=$(printf '{"sub":"bench","exp":%d}' "$exp" | base64 -w0 | tr '+/' '-_' | tr -d '=')
cat >"$work/home/.nimbrel/config" <<JSON
{"access_token":"$hdr.$cl.c2ln","aws_access_key_id":"S3RVER","aws_secret_access_key":"S3RVER",
 "aws_session_token":"bench","expiration":"$expiration"}
JSON
chmod 600 "$work/home/.nimbrel/config"

# One timed run: wall seconds and peak RSS (KiB) of the command.
timed() {
  local out=$1; shift
  rm -rf "$out"; mkdir -p "$out"
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; return 1; }
  cat "$work/time"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

bench_link
for job in 1 2; do
  if [ "$job" = 1 ]; then
    [ "$SMALL" != 0 ] || continue
    label="$SMALL x $SMALL_KB KB" bytes=$((SMALL * SMALL_KB * 1024))
  else
    [ "$BIG" != 0 ] || continue
    label="$BIG x $BIG_MB MiB" bytes=$((BIG * BIG_MB * 1024 * 1024))
  fi
  : >"$work/n" ; : >"$work/a"
  for _ in $(seq "$RUNS"); do
    (cd "$work" && HOME="$work/home" NCP_URL="http://127.0.0.1:$ncpport" timed "$work/dl-n" \
      "$nimbrel" job download "$job" --destination "$work/dl-n") >>"$work/n"
    timed "$work/dl-a" aws --endpoint-url "$link" s3 cp --recursive --quiet "s3://bench/$job/" "$work/dl-a/$job" >>"$work/a"
  done
  diff -r "$work/dl-n/$job" "$work/src/$job" >/dev/null || { echo "download.sh: nimbrel's copy differs" >&2; exit 1; }
  diff -r "$work/dl-a/$job" "$work/src/$job" >/dev/null || { echo "download.sh: aws's copy differs" >&2; exit 1; }
  nt=$(cut -d' ' -f1 "$work/n" | median); at=$(cut -d' ' -f1 "$work/a" | median)
  nm=$(cut -d' ' -f2 "$work/n" | sort -n | tail -1); am=$(cut -d' ' -f2 "$work/a" | sort -n | tail -1)
  printf '%-18s nimbrel %6.2fs (peak %5d MiB)   aws %6.2fs (peak %5d MiB)   aws/nimbrel %.2fx\n' \
    "$label" "$nt" "$((nm / 1024))" "$at" "$((am / 1024))" "$(awk -v a="$at" -v n="$nt" 'BEGIN { print (n > 0 ? a / n : 0) }')"
  if [ -n "$RATE_MBIT" ]; then
    awk -v b="$bytes" -v r="$RATE_MBIT" -v n="$nt" -v l="$label" \
      'BEGIN { c = b * 8 / (r * 1e6); printf "%-18s cap time %.2fs  nimbrel/cap %.2fx\n", l, c, n / c }'
  fi
done
