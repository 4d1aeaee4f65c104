#!/usr/bin/env bash
# Start-up time of nimbrel: the median wall time of `nimbrel --help` next to
# `curl --version` (a small C program linking the same TLS and HTTP stack),
# measured in the same run on the same machine.
#
#   bench/startup.sh                 build a Release binary under build/release and measure it
#   bench/startup.sh path/to/nimbrel measure that binary
#   RUNS=500 bench/startup.sh        more runs (default 300)
#
# Uses hyperfine when installed (scripts/bootstrap installs it), else a loop
# timed with date +%s%N. Goal: nimbrel at or below curl --version (1.0x).
set -euo pipefail
cd "$(dirname "$0")/.."

runs="${RUNS:-300}"
if [ $# -ge 1 ]; then
  bin="$(realpath "$1")"
else
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBREL_TESTS=OFF >/dev/null
  cmake --build build/release --target nimbrel >/dev/null
  bin="$PWD/build/release/nimbrel"
fi
curl_bin="$(command -v curl)"

# A private HOME and working directory, and no settings from this shell.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/cwd"
cd "$work/cwd"
export HOME="$work/home"
unset LOG_LEVEL NCP_URL AIML_URL
"$bin" --help >/dev/null  # first run creates the configuration file

median_ms() {  # reads nanosecond samples on stdin
  sort -n | awk '{ a[NR] = $1 } END { m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "%.3f", m / 1e6 }'
}

if command -v hyperfine >/dev/null; then
  tool="hyperfine $(hyperfine --version | awk '{print $2}')"
  hyperfine -N --warmup 30 --runs "$runs" --export-json "$work/result.json" \
    "$bin --help" "$curl_bin --version" >"$work/hyperfine.txt"
  read -r nimbrel_ms curl_ms < <(python3 - "$work/result.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print("%.3f %.3f" % (r[0]["median"] * 1000, r[1]["median"] * 1000))
PY
)
else
  tool="date +%s%N loop"
  sample() {
    local i start end
    for ((i = 0; i < 30; i++)); do "$@" >/dev/null; done
    for ((i = 0; i < runs; i++)); do
      start=$(date +%s%N); "$@" >/dev/null; end=$(date +%s%N)
      echo $((end - start))
    done
  }
  nimbrel_ms=$(sample "$bin" --help | median_ms)
  curl_ms=$(sample "$curl_bin" --version | median_ms)
fi

ratio=$(awk -v a="$nimbrel_ms" -v b="$curl_ms" 'BEGIN { printf "%.2f", a / b }')
verdict=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.0) ? "within goal" : "OVER GOAL" }')
echo "tool:              $tool, $runs runs"
echo "machine:           $(nproc) cores, $(uname -sr)"
echo "nimbrel --help:    ${nimbrel_ms} ms (median)"
echo "curl --version:    ${curl_ms} ms (median)"
echo "ratio:             ${ratio}x (goal <= 1.0x): $verdict"
