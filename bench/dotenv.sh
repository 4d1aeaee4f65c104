#!/usr/bin/env bash
# Cost of a large .env file at start-up: the median wall time of
# `nimbrel --help` in a directory whose .env has N and 2N assignments, next to
# the same command with an empty .env, in one run on one machine. Reading is
# linear when doubling the lines doubles the extra time (a ratio near 2; a
# quadratic reader gives 4).
#
#   bench/dotenv.sh path/to/nimbrel [N]     (N defaults to 50000)
#   RUNS=20 bench/dotenv.sh path/to/nimbrel
set -euo pipefail
bin="$(realpath "${1:?usage: bench/dotenv.sh path/to/nimbrel [N]}")"
lines="${2:-50000}"
runs="${RUNS:-11}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/empty" "$work/n" "$work/2n"
export HOME="$work/home"
unset LOG_LEVEL NCP_URL AIML_URL
: >"$work/empty/.env"
awk -v n="$lines" 'BEGIN { for (i = 0; i < n; i++) printf "NIMBREL_BENCH_%d=value %d\n", i, i }' >"$work/n/.env"
awk -v n="$((2 * lines))" 'BEGIN { for (i = 0; i < n; i++) printf "NIMBREL_BENCH_%d=value %d\n", i, i }' >"$work/2n/.env"
(cd "$work/empty" && "$bin" --help >/dev/null)  # creates the configuration file

median_ms() {
  local dir="$1" i start end
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    (cd "$dir" && "$bin" --help >/dev/null)
    end=$(date +%s%N)
    echo $((end - start))
  done | sort -n | awk '{ a[NR] = $1 } END { printf "%.1f", a[int((NR + 1) / 2)] / 1e6 }'
}

empty_ms=$(median_ms "$work/empty")
n_ms=$(median_ms "$work/n")
n2_ms=$(median_ms "$work/2n")
awk -v e="$empty_ms" -v a="$n_ms" -v b="$n2_ms" -v n="$lines" 'BEGIN {
  printf "empty .env: %s ms; %d lines: %s ms; %d lines: %s ms\n", e, n, a, 2 * n, b
  if (a - e > 0) printf "extra time ratio (2N over N): %.2f  (linear: about 2, quadratic: about 4)\n", (b - e) / (a - e)
}'
