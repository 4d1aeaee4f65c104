#!/usr/bin/env bash
# Download benchmark: `nimbrel job download` next to `aws s3 cp --recursive`
# from the same local S3 emulator (s3rver from tools/peers), in the same run.
#
#   bench/download.sh [path/to/nimbrel]     # default: build/release/nimbrel
#   SMALL=1000 SMALL_KB=100 BIG=2 BIG_MB=256 RUNS=3 bench/download.sh
#
# Two sets: many small objects (SMALL x SMALL_KB) and a few big ones
# (BIG x BIG_MB). Each tool downloads each set RUNS times into a fresh
# directory; reported are median wall times, their ratio and peak RSS. A tiny
# stand-in control plane (python3) answers the job details nimbrel asks for.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
nimbrel=${1:-build/release/nimbrel}
SMALL=${SMALL:-1000} SMALL_KB=${SMALL_KB:-100} BIG=${BIG:-2} BIG_MB=${BIG_MB:-256} RUNS=${RUNS:-3}

if [ ! -x "$nimbrel" ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBREL_TESTS=OFF >/dev/null
  cmake --build build/release --target nimbrel >/dev/null
fi
# The runs happen in other directories.
case $nimbrel in /*) ;; *) nimbrel="$root/$nimbrel" ;; esac
s3rver=tools/peers/node_modules/.bin/s3rver
[ -x "$s3rver" ] || { echo "download.sh: s3rver missing; run scripts/bootstrap" >&2; exit 1; }
command -v aws >/dev/null || { echo "download.sh: the aws command is missing; run scripts/bootstrap" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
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
export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_DEFAULT_REGION=us-east-1 AWS_SESSION_TOKEN=bench
export AWS_EC2_METADATA_DISABLED=true AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null

# The objects: job 1 holds the small ones, job 2 the big ones.
mkdir -p "$work/src/1" "$work/src/2"
for i in $(seq "$SMALL"); do head -c "$((SMALL_KB * 1024))" /dev/urandom >"$work/src/1/part-$i.bin"; done
for i in $(seq "$BIG"); do head -c "$((BIG_MB * 1024 * 1024))" /dev/urandom >"$work/src/2/big-$i.bin"; done
aws --endpoint-url "$endpoint" s3 mb s3://bench >/dev/null
aws --endpoint-url "$endpoint" s3 cp --recursive --quiet "$work/src" s3://bench/

# A stand-in control plane: job details naming the bucket and the endpoint.
ncpport=$(free_port)
cat >"$work/ncp.py" <<PY
import http.server, json
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps({"cloud": "aws", "cluster_name": "bench", "s3_endpoint": "$endpoint"}).encode()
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

for job in 1 2; do
  label=$([ "$job" = 1 ] && echo "$SMALL x $SMALL_KB KB" || echo "$BIG x $BIG_MB MiB")
  : >"$work/n" ; : >"$work/a"
  for _ in $(seq "$RUNS"); do
    (cd "$work" && HOME="$work/home" NCP_URL="http://127.0.0.1:$ncpport" timed "$work/dl-n" \
      "$nimbrel" job download "$job" --destination "$work/dl-n") >>"$work/n"
    timed "$work/dl-a" aws --endpoint-url "$endpoint" s3 cp --recursive --quiet "s3://bench/$job/" "$work/dl-a/$job" >>"$work/a"
  done
  diff -r "$work/dl-n/$job" "$work/src/$job" >/dev/null || { echo "download.sh: nimbrel's copy differs" >&2; exit 1; }
  nt=$(cut -d' ' -f1 "$work/n" | median); at=$(cut -d' ' -f1 "$work/a" | median)
  nm=$(cut -d' ' -f2 "$work/n" | sort -n | tail -1); am=$(cut -d' ' -f2 "$work/a" | sort -n | tail -1)
  printf '%-18s nimbrel %6.2fs (peak %5d MiB)   aws %6.2fs (peak %5d MiB)   aws/nimbrel %.2fx\n' \
    "$label" "$nt" "$((nm / 1024))" "$at" "$((am / 1024))" "$(awk -v a="$at" -v n="$nt" 'BEGIN { print (n > 0 ? a / n : 0) }')"
done
