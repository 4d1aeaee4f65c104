#!/usr/bin/env bash
# bench/stream.sh [LINES] — how fast `nimbrel run` renders a job's live log.
#
# Generates a deterministic job log of LINES lines (default 1,000,000): launch
# stages, then a mix of plain job output, INFO, WARNING and error lines and
# status (payload) lines, then the final status; every line that shows text
# carries "seq N". A local server on 127.0.0.1 answers with that log (chunked,
# as fast as the socket takes it). Measured in the same run, to a file and on
# a pseudo-terminal (display mode: bar, colours, in-place status lines):
#
#   cat LOG                               the peer for scale
#   curl URL                              the transport alone
#   curl URL | nimbrel-stream-bench       the renderer `run` uses, alone
#   nimbrel-stream-bench < LOG            the renderer without the transport
#   nimbrel run (answered with the log)   the whole command; also given as
#                                         "rendering alone": its wall time minus
#                                         that of the same command answered with
#                                         a three-line log (start-up, archive, upload)
#
# Every rendering is checked to hold each "seq N" once, in order: no line lost
# or reordered. Leaves nothing behind but the release build under build/bench.
#
# Env: BUILD_DIR, BENCH_TMP (scratch parent, default $TMPDIR or /tmp), RUNS
# (repetitions, the best of which is kept; default 3), NIMBREL and STREAM_TOOL
# (use these binaries instead of building; an empty NIMBREL skips `run`).
set -euo pipefail
LINES=${1:-1000000}
RUNS=${RUNS:-3}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
bench_name=stream.sh
. "$here/lib.sh"
bench_need curl python3

build=${BUILD_DIR:-$repo/build/bench}
if [ -z "${STREAM_TOOL:-}" ]; then
  echo "== building release binaries in $build"
  bench_release "$build" nimbrel nimbrel-stream-bench
fi
nimbrel=${NIMBREL-$build/nimbrel}
tool=${STREAM_TOOL:-$build/bench/nimbrel-stream-bench}

bench_scratch nimbrel-stream-bench
mkdir -p "$scratch/tmp" "$scratch/work"
echo "print('hello')" >"$scratch/work/main.py"

echo "== generating a log of $LINES lines"
python3 - "$LINES" "$scratch/job.log" "$scratch/short.log" <<'PY'
import sys
n, path, short = int(sys.argv[1]), sys.argv[2], sys.argv[3]
head = [
    "Creating temporary cluster nimbrel-org-3-clst-41 (1x g5.xlarge, aws us-west-2)",
    '<sky-payload>"<rich_init>[bold cyan]Launching on AWS us-west-2[/]</rich_init>"</sky-payload>',
    '<sky-payload>"<rich_update>[bold cyan]Instance is up.[/]</rich_update>"</sky-payload>',
    "  \u2713 Cluster launched: nimbrel-org-3-clst-41",
    "Running on cluster nimbrel-org-3-clst-41",
    "Job 7: submitted",
    "Job started. Streaming logs...",
]
with open(path, "w", encoding="utf-8") as f:
    for line in head:
        f.write(line + "\n")
    for i in range(n - len(head) - 1):
        k = i % 20
        if k < 11:
            line = f"(task, pid=4121) epoch {i // 5000} step {i % 5000}\tloss=0.{(i * 7919) % 10000:04d} seq {i}"
        elif k < 14:
            line = f"INFO: checkpoint shard {i % 64} written to /data/ckpt seq {i}"
        elif k < 15:
            line = f"WARNING: gradient norm {i % 97}.5 above clip value seq {i}"
        elif k < 17:
            line = f"(task, pid=4121) Traceback: ValueError: batch {i} skipped seq {i}"
        elif k < 19:
            line = f'<sky-payload>"<rich_update>[bold cyan]Step {i} seq {i}[/]</rich_update>"</sky-payload>'
        else:
            line = f"(task, pid=4121) {'x' * (i % 120)} seq {i}"
        f.write(line + "\n")
    f.write("Job finished (status: SUCCEEDED)\n")
with open(short, "w") as f:
    f.write("Job 7: submitted\nJob started. Streaming logs...\nJob finished (status: SUCCEEDED)\n")
PY
log_bytes=$(stat -c %s "$scratch/job.log")

# The sink answers every POST with the log named in the file "answer", every
# GET with job.log.
bench_sink log "$scratch"
url="http://127.0.0.1:$port"
bench_session "$scratch/home"

# Runs a command on a pseudo-terminal (120x40), copies everything it prints
# to a file, and prints the wall time in seconds.
cat >"$scratch/onpty.py" <<'PY'
import fcntl, os, pty, struct, sys, termios, time
out = open(sys.argv[1], "wb")
start = time.monotonic()
pid, fd = pty.fork()
if pid == 0:
    os.execvp(sys.argv[2], sys.argv[2:])
fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
while True:
    try:
        b = os.read(fd, 1 << 16)
    except OSError:
        break
    if not b: break
    out.write(b)
_, status = os.waitpid(pid, 0)
print(f"{time.monotonic() - start:.4f}")
sys.exit(os.waitstatus_to_exitcode(status))
PY

# Checks that a rendering holds seq 0..N-1 once each, in order.
cat >"$scratch/check.py" <<'PY'
import re, sys
data = open(sys.argv[1], "rb").read().decode("utf-8", "replace")
want = int(sys.argv[2])
seen = [int(m) for m in re.findall(r"seq (\d+)", data)]
if seen != list(range(want)):
    bad = next((i for i, (a, b) in enumerate(zip(seen, range(want))) if a != b), min(len(seen), want))
    sys.exit(f"{sys.argv[1]}: {len(seen)} of {want} lines, first difference at position {bad}")
PY
body_lines=$((LINES - 8))

now() { date +%s.%N; }
best() { sort -g | head -1; }
run_env() { env -i PATH="$PATH" HOME="$scratch/home" TMPDIR="$scratch/tmp" TERM=xterm-256color NCP_URL="$url" "$@"; }

plain_run() {  # $1 = answer log, $2 = output file
  echo "$1" >"$scratch/answer"
  local t0 t1
  t0=$(now)
  (cd "$scratch/work" && run_env "$nimbrel" run python3 main.py >"$2" 2>"$2.err") || {
    echo "stream.sh: nimbrel run failed" >&2; tail -5 "$2.err" >&2; exit 1; }
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}
pty_run() {  # $1 = answer log, $2 = output file
  echo "$1" >"$scratch/answer"
  (cd "$scratch/work" && run_env python3 "$scratch/onpty.py" "$2" "$nimbrel" run python3 main.py) || {
    echo "stream.sh: nimbrel run on a terminal failed" >&2; tail -c 2000 "$2" >&2; exit 1; }
}
timed() {  # a command's wall time
  local t0 t1
  t0=$(now)
  "$@"
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}

echo "== measuring ($RUNS runs each, best kept)"
declare -A T
for _ in $(seq "$RUNS"); do
  T[cat_file]+="$(timed sh -c "cat '$scratch/job.log' >'$scratch/cat.out'") "
  T[curl_file]+="$(timed sh -c "curl -sS '$url/' >'$scratch/curl.out'") "
  T[tool_file]+="$(timed sh -c "curl -sS '$url/' | '$tool' >'$scratch/tool.out'") "
  T[tool_local]+="$(timed sh -c "'$tool' <'$scratch/job.log' >'$scratch/toollocal.out'") "
  T[cat_pty]+="$(run_env python3 "$scratch/onpty.py" "$scratch/catpty.out" cat "$scratch/job.log") "
  T[tool_pty]+="$(run_env python3 "$scratch/onpty.py" "$scratch/toolpty.out" sh -c "curl -sS '$url/' | '$tool'") "
  if [ -n "$nimbrel" ]; then
    T[plain]+="$(plain_run job.log "$scratch/plain.out") "
    T[plain_short]+="$(plain_run short.log "$scratch/plain-short.out") "
    T[pty]+="$(pty_run job.log "$scratch/pty.out") "
    T[pty_short]+="$(pty_run short.log "$scratch/pty-short.out") "
  fi
done
b() { tr ' ' '\n' <<<"${T[$1]}" | grep . | best; }

for out in tool.out toollocal.out toolpty.out ${nimbrel:+plain.out pty.out}; do
  python3 "$scratch/check.py" "$scratch/$out" "$body_lines"
done

rate() { awk -v n="$LINES" -v t="$1" 'BEGIN { if (t <= 0) print "-"; else printf "%.0f", n / t }'; }
net() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a - b }'; }
row() { printf '%-46s %10s %14s\n' "$1" "$2" "$(rate "$2")"; }
echo
echo "log: $LINES lines, $((log_bytes / 1048576)) MiB; every rendering holds each seq once, in order"
printf '%-46s %10s %14s\n' "" "wall (s)" "lines/s"
row "cat LOG > file" "$(b cat_file)"
row "curl URL > file (transport alone)" "$(b curl_file)"
row "curl URL | renderer > file" "$(b tool_file)"
row "renderer < LOG > file (no transport)" "$(b tool_local)"
if [ -n "$nimbrel" ]; then
  row "nimbrel run > file, whole command" "$(b plain)"
  row "nimbrel run > file, rendering alone" "$(net "$(b plain)" "$(b plain_short)")"
fi
row "cat LOG on a pty" "$(b cat_pty)"
row "curl URL | renderer on a pty" "$(b tool_pty)"
if [ -n "$nimbrel" ]; then
  row "nimbrel run on a pty, whole command" "$(b pty)"
  row "nimbrel run on a pty, rendering alone" "$(net "$(b pty)" "$(b pty_short)")"
fi
