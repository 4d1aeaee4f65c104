#!/usr/bin/env bash
# Time of `nimbrel aisuggest` on the shared benchmark tree (1 GiB by default)
# with a warm file cache, next to `du -s --apparent-size` on the same tree (a
# walk that stats every file and reads none), measured in the same run.
#
#   bench/aisuggest.sh                  build a Release binary under build/release and measure it
#   bench/aisuggest.sh path/to/nimbrel  measure that binary
#   SIZE_MB=256 RUNS=20 bench/aisuggest.sh
#
# The tree is made once by ../shared/bench/make-workdir.sh under build/bench-data
# and reused. A stub recommendation server on 127.0.0.1 answers every request,
# so the figure is the analysis plus one local request.
# Goal: under a second warm on the 1 GiB tree.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"

size_mb="${SIZE_MB:-1024}"
runs="${RUNS:-10}"
if [ $# -ge 1 ]; then
  bin="$(realpath "$1")"
else
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBREL_TESTS=OFF >/dev/null
  cmake --build build/release --target nimbrel >/dev/null
  bin="$PWD/build/release/nimbrel"
fi

tree="$repo/build/bench-data/workdir-$size_mb"
if [ ! -f "$tree.done" ]; then
  rm -rf "$tree"
  "$repo/../shared/bench/make-workdir.sh" "$size_mb" "$tree" >/dev/null
  touch "$tree.done"
fi

work="$(mktemp -d)"
stub_pid=""
cleanup() {
  if [ -n "$stub_pid" ]; then kill "$stub_pid" 2>/dev/null || true; wait "$stub_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home"
export HOME="$work/home"
unset LOG_LEVEL NCP_URL

# The stub answers every POST with a fixed recommendation; it prints its port.
python3 - "$work/port" <<'PY' &
import http.server, json, sys
body = json.dumps({"cloud": "aws", "region": "us-west-2", "instance_type": "g5.xlarge", "num_nodes": 1,
                   "storage_type": "gp3", "storage_size": "100GB"}).encode()
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(200); self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
open(sys.argv[1], "w").write(str(s.server_address[1]))
s.serve_forever()
PY
stub_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
export AIML_URL="http://127.0.0.1:$(cat "$work/port")"

"$bin" aisuggest --workdir "$tree" >"$work/first.txt"  # warms the cache and checks it works
grep -q '^nimbrel run ' "$work/first.txt" || { cat "$work/first.txt"; exit 1; }

if command -v hyperfine >/dev/null; then
  hyperfine -N --warmup 2 --runs "$runs" --export-json "$work/result.json" \
    "$bin aisuggest --workdir $tree" "du -s --apparent-size $tree" >/dev/null
  read -r ai_ms du_ms < <(python3 - "$work/result.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print("%.1f %.1f" % (r[0]["median"] * 1000, r[1]["median"] * 1000))
PY
)
else
  median_ms() { sort -n | awk '{ a[NR] = $1 } END { m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "%.1f", m / 1e6 }'; }
  sample() { local i s e; for ((i = 0; i < runs; i++)); do s=$(date +%s%N); "$@" >/dev/null; e=$(date +%s%N); echo $((e - s)); done; }
  ai_ms=$(sample "$bin" aisuggest --workdir "$tree" | median_ms)
  du_ms=$(sample du -s --apparent-size "$tree" | median_ms)
fi
echo "tree: $size_mb MB, $(find "$tree" -type f | wc -l) files; runs: $runs; load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "nimbrel aisuggest (median): $ai_ms ms"
echo "du -s --apparent-size (median): $du_ms ms"
awk -v a="$ai_ms" -v b="$du_ms" 'BEGIN { printf "ratio: %.2fx\n", a / b }'
