#!/usr/bin/env bash
# Peak resident memory and wall time of a multipart upload of a large file (1 GiB
# by default) through nimbrel's control-plane client, next to `curl -F` sending the same
# file to the same local sink in the same run. The sink hashes the file part as
# it arrives; both uploads must deliver the file byte for byte.
#
#   bench/upload-memory.sh                  # builds build/bench (Release) and measures
#   SIZE_MB=256 bench/upload-memory.sh
#   bench/upload-memory.sh path/to/bench_upload
#
# Needs GNU time (/usr/bin/time, Debian's `time`), curl and sha256sum.
set -euo pipefail
cd "$(dirname "$0")/.."

size_mb="${SIZE_MB:-1024}"
tool="${1:-}"
if [ -z "$tool" ]; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBREL_BENCH=ON -DNIMBREL_TESTS=OFF >/dev/null
  cmake --build build/bench --target bench_upload >/dev/null
  tool=build/bench/bench/bench_upload
fi
[ -x /usr/bin/time ] || { echo "upload-memory: /usr/bin/time missing (install Debian's 'time')" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/nimbrel-upload-bench-XXXXXX")"
sink_pid=""
cleanup() {
  if [ -n "$sink_pid" ]; then kill "$sink_pid" 2>/dev/null || true; wait "$sink_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

file="$work/Nimbrel-Hubrelay-User-Workdir-bench.zip"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$file"
want="$(sha256sum "$file" | cut -d' ' -f1)"

"$tool" sink "$work/port" &
sink_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$work/port")"

# Runs a command under GNU time; prints "peak_kib elapsed ok|MISMATCH".
measure() {
  local name="$1"; shift
  env -i PATH="$PATH" HOME="$work" /usr/bin/time -v -o "$work/$name.time" "$@" >"$work/$name.out"
  local rss elapsed got
  rss="$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/$name.time")"
  elapsed="$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/$name.time")"
  got="$(sed -n 's/.*"sha256":"\([0-9a-f]*\)".*/\1/p' "$work/$name.out")"
  if [ "$got" = "$want" ]; then got=ok; else got="MISMATCH($got)"; fi
  echo "$rss $elapsed $got"
}

read -r n_rss n_time n_ok < <(measure nimbrel "$tool" upload "$url" "$file")
read -r c_rss c_time c_ok < <(measure curl curl -sS --fail -F run=true \
  -F "zip_file=@$file;type=application/octet-stream" "$url/api/v1/run/")

printf '%-28s %14s %12s %s\n' "upload of ${size_mb} MiB" "peak RSS" "wall" "file received"
printf '%-28s %10s MiB %12s %s\n' "nimbrel (run's upload)" "$((n_rss / 1024))" "$n_time" "$n_ok"
printf '%-28s %10s MiB %12s %s\n' "curl -F" "$((c_rss / 1024))" "$c_time" "$c_ok"
echo "ratio of peak RSS: $(awk -v a="$n_rss" -v b="$c_rss" 'BEGIN {printf "%.2f", a / b}')x"
# Wall times are "m:ss.ss"; the goal is nimbrel within 1.1x of curl.
secs() { awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f", s }' <<<"$1"; }
echo "ratio of wall time: $(awk -v a="$(secs "$n_time")" -v b="$(secs "$c_time")" 'BEGIN {printf "%.2f", a / b}')x"
[ "$n_ok" = ok ] && [ "$c_ok" = ok ]

# Then `nimbrel run` end to end (archive, upload, streamed answer) on a
# generated workdir of the same size; SKIP_RUN=1 leaves it out.
if [ -z "${SKIP_RUN:-}" ]; then
  echo
  bench/run-memory.sh "$size_mb"
fi
