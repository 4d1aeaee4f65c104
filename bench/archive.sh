#!/usr/bin/env bash
# bench/archive.sh [SIZE_MB | small | million] — workdir archive benchmark.
#
# `small` archives a tree of FILES (default 100000) small source files made by
# bench/make-smallfiles.sh (a virtual-environment-like tree) instead.
#
# `million` archives an image data set of FILES (default 1000000) files made by
# `SHAPE=images bench/make-smallfiles.sh` (train/val/test class folders of
# 2-50 KB JPEG and PNG files; about 15 GB per million files, generated in a
# couple of minutes), then also times `nimbrel run --dry-run true` in the tree
# (goal: under 10 s) and checks that it exits 0 without contacting the server
# (NCP_URL points at the discard port of 127.0.0.1, where nothing answers). It
# builds nimbrel besides the bench tool. Needs the tree's size plus one archive
# of about the same size free (each archive is removed once checked). Checking
# a million-entry archive with `unzip -tq` is slow (a minute or more per
# archive). bsdtar, which takes twice zip's time there and which no goal
# compares with, is left out in this mode unless BSDTAR=1; a full run then
# takes about a quarter of an hour on two cores, most of it zip (~6 min).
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
# existing tree to archive instead of generating one; left as it is; works with
# every mode), FILES (the file count of `small` and `million`), BSDTAR (0 leaves
# bsdtar out; the default is 1, and 0 in `million` mode).
set -euo pipefail
SIZE_MB=${1:-1024}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")

bench_name=archive.sh
. "$here/lib.sh"

make_workdir=$(bench_make_workdir)
bench_need zip unzip bsdtar /usr/bin/time

build=${BUILD_DIR:-$repo/build/bench}
if [ "$SIZE_MB" = million ]; then
  echo "== building the release bench tool and nimbrel in $build"
  bench_release "$build" nimbrel-archive-bench nimbrel
else
  echo "== building the release bench tool in $build"
  bench_release "$build" nimbrel-archive-bench
fi
ours=$build/bench/nimbrel-archive-bench

bench_scratch nimbrel-archive-bench
tree=$scratch/tree

if [ -n "${TREE:-}" ]; then
  tree=$(cd "$TREE" && pwd)
  echo "== archiving the existing tree $tree"
elif [ "$SIZE_MB" = small ]; then
  echo "== generating a tree of ${FILES:-100000} small files"
  "$here/make-smallfiles.sh" "$tree" "${FILES:-100000}"
elif [ "$SIZE_MB" = million ]; then
  echo "== generating an image data set of ${FILES:-1000000} files"
  gen_start=$(date +%s.%N)
  SHAPE=images "$here/make-smallfiles.sh" "$tree" "${FILES:-1000000}"
  awk -v a="$gen_start" -v b="$(date +%s.%N)" 'BEGIN { printf "generated in %.1f s\n", b - a }'
else
  echo "== generating a ${SIZE_MB} MB workdir"
  "$make_workdir" "$SIZE_MB" "$tree"
fi
tree_bytes=$(du -sb "$tree" | cut -f1)
# Warm the page cache so that every archiver reads from memory alike (through
# cat: GNU tar writing to /dev/null itself skips reading the files' content).
tar cf - -C "$tree" . | cat >/dev/null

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
tools=(nimbrel zip)
if [ "${BSDTAR:-$([ "$SIZE_MB" = million ] && echo 0 || echo 1)}" = 1 ]; then
  tools+=(bsdtar)
  run bsdtar "$scratch/bsdtar.zip" bsdtar --format zip -cf "$scratch/bsdtar.zip" -C "$tree" .
fi
run nimbrel "$scratch/nimbrel.zip" "$ours" "$scratch/nimbrel.zip" "$tree"

if [ "$SIZE_MB" = million ]; then
  # Everything `run` does before packing: the walk, .nimbrelignore, the size
  # survey. A session is in place so that the dry run gets past the login
  # check; the control plane's address is one where nothing listens, so a
  # request would fail the run.
  echo "== nimbrel run --dry-run true"
  bench_session "$scratch/home"
  mkdir -p "$scratch/tmp"
  (cd "$tree" && env -i PATH="$PATH" HOME="$scratch/home" TMPDIR="$scratch/tmp" \
    NCP_URL=http://127.0.0.1:9 /usr/bin/time -v -o "$scratch/dry.time" "$build/nimbrel" run --dry-run true \
    >"$scratch/dry.out" 2>"$scratch/dry.err") || {
    echo "archive.sh: nimbrel run --dry-run failed" >&2; cat "$scratch/dry.out" "$scratch/dry.err" >&2; exit 1; }
  dry_wall=$(seconds "$(field 'Elapsed (wall clock)' "$scratch/dry.time")")
  dry_rss=$(field 'Maximum resident set size' "$scratch/dry.time")
fi

echo
if [ -n "${TREE:-}" ]; then
  what="existing tree, $(find "$tree" -type f | wc -l) files"
elif [ "$SIZE_MB" = million ]; then
  what="${FILES:-1000000} image-like files"
elif [ "$SIZE_MB" = small ]; then
  what="${FILES:-100000} small files"
else
  what="${SIZE_MB} MB requested"
fi
echo "workdir: $what, $tree_bytes bytes on disk; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '| %-8s | %9s | %8s | %9s | %13s | %12s | %10s | %9s |\n' \
  tool "wall (s)" "CPU (s)" "wall/zip" "archive bytes" "size/zip" "ratio" "RSS (MiB)"
printf '|%s|\n' "----------|-----------|----------|-----------|---------------|--------------|------------|-----------"
for t in "${tools[@]}"; do
  printf '| %-8s | %9s | %8s | %9s | %13s | %12s | %10s | %9s |\n' "$t" "${wall[$t]}" "${cpu[$t]}" \
    "$(awk -v a="${wall[$t]}" -v b="${wall[zip]}" 'BEGIN { printf "%.2f", a / b }')" "${size[$t]}" \
    "$(awk -v a="${size[$t]}" -v b="${size[zip]}" 'BEGIN { printf "%.4f", a / b }')" \
    "$(awk -v a="${size[$t]}" -v b="$tree_bytes" 'BEGIN { printf "%.3f", a / b }')" \
    "$(awk -v k="${rss[$t]}" 'BEGIN { printf "%.1f", k / 1024 }')"
done
if [ "$SIZE_MB" = million ]; then
  echo
  grep -v '^INFO: ' "$scratch/dry.out" | head -n 9
  echo "nimbrel run --dry-run: $dry_wall s wall, peak RSS $(awk -v k="$dry_rss" 'BEGIN { printf "%.1f", k / 1024 }') MiB (goal: under 10 s)"
fi
