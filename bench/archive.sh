#!/usr/bin/env bash
# bench/archive.sh [SIZE_MB | small] — workdir archive benchmark.
#
# `small` archives a tree of FILES (default 100000) small source files made by
# bench/make-smallfiles.sh (a virtual-environment-like tree) instead.
#
# Builds a deterministic mixed workdir of SIZE_MB (default 1024) with the shared
# make-workdir.sh, then archives it in the same run with nimbrel's archiver,
# Info-ZIP `zip -r -q -6` and `bsdtar --format zip`, and reports for each the
# wall time, the CPU time, the archive size and the peak resident memory
# (/usr/bin/time -v), with ratios against zip. Every archive is checked with
# `unzip -tq`. Leaves nothing behind but the release build under build/bench.
#
# Env: MAKE_WORKDIR (path to make-workdir.sh), BENCH_TMP (scratch parent dir,
# default $TMPDIR or /tmp; needs about 3 x SIZE_MB free), BUILD_DIR, TREE (an
# existing tree to archive instead of generating one; left as it is).
set -euo pipefail
SIZE_MB=${1:-1024}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")

bench_name=archive.sh
. "$here/lib.sh"

make_workdir=$(bench_make_workdir)
bench_need zip unzip bsdtar /usr/bin/time

build=${BUILD_DIR:-$repo/build/bench}
echo "== building the release bench tool in $build"
bench_release "$build" nimbrel-archive-bench
ours=$build/bench/nimbrel-archive-bench

bench_scratch nimbrel-archive-bench
tree=$scratch/tree

if [ -n "${TREE:-}" ]; then
  tree=$(cd "$TREE" && pwd)
  echo "== archiving the existing tree $tree"
elif [ "$SIZE_MB" = small ]; then
  echo "== generating a tree of ${FILES:-100000} small files"
  "$here/make-smallfiles.sh" "$tree" "${FILES:-100000}"
else
  echo "== generating a ${SIZE_MB} MB workdir"
  "$make_workdir" "$SIZE_MB" "$tree"
fi
tree_bytes=$(du -sb "$tree" | cut -f1)
# Warm the page cache so that every archiver reads from memory alike.
tar cf - -C "$tree" . >/dev/null

field() { grep -F "$1" "$2" | sed 's/.*: //'; }
seconds() {  # "h:mm:ss" or "m:ss.ss" -> seconds
  awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f", s }' <<<"$1"
}

declare -A wall cpu size rss
run() {
  local name=$1 out=$2; shift 2
  rm -f "$out"
  /usr/bin/time -v -o "$scratch/$name.time" "$@" >/dev/null
  wall[$name]=$(seconds "$(field 'Elapsed (wall clock)' "$scratch/$name.time")")
  cpu[$name]=$(awk '/User time|System time/ { s += $NF } END { printf "%.2f", s }' "$scratch/$name.time")
  rss[$name]=$(field 'Maximum resident set size' "$scratch/$name.time")
  size[$name]=$(stat -c %s "$out")
  unzip -tq "$out" >/dev/null || { echo "archive.sh: $name wrote a broken archive" >&2; exit 1; }
  rm -f "$out"
}

echo "== archiving (one run each, sequential)"
run zip "$scratch/zip.zip" sh -c 'cd "$1" && exec zip -r -q -6 -y "$2" .' sh "$tree" "$scratch/zip.zip"
run bsdtar "$scratch/bsdtar.zip" bsdtar --format zip -cf "$scratch/bsdtar.zip" -C "$tree" .
run nimbrel "$scratch/nimbrel.zip" "$ours" "$scratch/nimbrel.zip" "$tree"

echo
echo "workdir: ${SIZE_MB} MB requested, $tree_bytes bytes on disk; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '| %-8s | %9s | %8s | %9s | %13s | %12s | %10s | %9s |\n' \
  tool "wall (s)" "CPU (s)" "wall/zip" "archive bytes" "size/zip" "ratio" "RSS (MiB)"
printf '|%s|\n' "----------|-----------|----------|-----------|---------------|--------------|------------|-----------"
for t in nimbrel zip bsdtar; do
  printf '| %-8s | %9s | %8s | %9s | %13s | %12s | %10s | %9s |\n' "$t" "${wall[$t]}" "${cpu[$t]}" \
    "$(awk -v a="${wall[$t]}" -v b="${wall[zip]}" 'BEGIN { printf "%.2f", a / b }')" "${size[$t]}" \
    "$(awk -v a="${size[$t]}" -v b="${size[zip]}" 'BEGIN { printf "%.4f", a / b }')" \
    "$(awk -v a="${size[$t]}" -v b="$tree_bytes" 'BEGIN { printf "%.3f", a / b }')" \
    "$(awk -v k="${rss[$t]}" 'BEGIN { printf "%.1f", k / 1024 }')"
done
