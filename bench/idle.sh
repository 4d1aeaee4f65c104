#!/usr/bin/env bash
# bench/idle.sh [BINARY] — what nimbrel costs while nothing happens.
#
# A local server on 127.0.0.1 (bench/sink.py silent) answers the dashboard's
# requests with two clusters and three jobs, and answers `run` with the first
# lines of a job log, then nothing for DURATION seconds, then the final status.
# Measured, each for DURATION seconds (default 60) from the start of the
# process:
#
#   status -w                    the dashboard on a pseudo-terminal (120x40),
#                                then q
#   run, on a terminal           the live display with its progress bar, on a
#                                pseudo-terminal (the keyboard raw)
#   run > file                   plain mode, standard output a file
#
# The figure is the process's CPU time (utime + stime of all its threads, from
# /proc/<pid>/stat) at the end of the window, start-up included, as seconds and
# as a percentage of one core; beside it the dashboard's frames and the
# process's context switches (its wake-ups). The runs are then let finish and
# must end with the job's success; the dashboard must have refreshed every
# 2 s. Without BINARY a release build is made in build/bench (BUILD_DIR).
#
# Env: DURATION (seconds, default 60), BUILD_DIR, BENCH_TMP (scratch parent,
# default $TMPDIR or /tmp), KEEP=1 (keep the scratch directory).
set -euo pipefail
DURATION=${DURATION:-60}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
bench_name=idle.sh
. "$here/lib.sh"
bench_need python3

if [ $# -ge 1 ]; then
  [ -x "$1" ] || bench_die "$1 is not an executable file"
  nimbrel=$(realpath "$1")
else
  build=${BUILD_DIR:-$repo/build/bench}
  echo "== building the release binary in $build"
  bench_release "$build" nimbrel
  nimbrel=$build/nimbrel
fi

bench_scratch nimbrel-idle
mkdir -p "$scratch/tmp" "$scratch/work"
echo "print('hello')" >"$scratch/work/main.py"
# The job stays silent a little longer than the window, so the window sees
# only silence and the run then ends by itself.
bench_sink silent "$((DURATION + 2))"
url="http://127.0.0.1:$port"
bench_session "$scratch/home"

# idle.py MODE DURATION OUT COMMAND...: runs COMMAND (MODE pty: on a
# pseudo-terminal whose output goes to OUT; MODE file: standard output OUT,
# standard error OUT.err, no input), reads its CPU time and context switches
# DURATION seconds after the start, then sends q (pty) and waits for its end.
# Prints "CPU_SECONDS SWITCHES EXIT_STATUS".
cat >"$scratch/idle.py" <<'PY'
import fcntl, glob, os, pty, select, struct, subprocess, sys, termios, time
mode, duration, out_path, cmd = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4:]
tick = os.sysconf("SC_CLK_TCK")

def cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick  # utime, stime

def switches(pid):
    n = 0
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            for line in open(status):
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    n += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return n

start = time.monotonic()
if mode == "pty":
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(cmd[0], cmd)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
    out = open(out_path, "wb")
    measured = None
    while True:
        left = start + duration - time.monotonic()
        if measured is None and left <= 0:
            measured = (cpu(pid), switches(pid))
            os.write(fd, b"q")  # quits the dashboard; `run` ignores it
        ready, _, _ = select.select([fd], [], [], max(left, 0) if measured is None else 30)
        if not ready:
            if measured is None:
                continue
            os.kill(pid, 9)
            sys.exit(f"idle.py: {cmd[1]} did not end after its window")
        try:
            data = os.read(fd, 1 << 16)
        except OSError:
            break
        if not data:
            break
        out.write(data)
    out.close()
    _, status = os.waitpid(pid, 0)
else:
    with open(out_path, "wb") as out, open(out_path + ".err", "wb") as err:
        child = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        time.sleep(max(0, start + duration - time.monotonic()))
        if child.poll() is not None:
            sys.exit(f"idle.py: {cmd[1]} ended before its window")
        measured = (cpu(child.pid), switches(child.pid))
        try:
            code = child.wait(timeout=30)
        except subprocess.TimeoutExpired:
            child.kill()
            sys.exit(f"idle.py: {cmd[1]} did not end after its window")
    print(f"{measured[0]:.2f} {measured[1]} {code}")
    sys.exit(0)
if measured is None:
    sys.exit(f"idle.py: {cmd[1]} ended before its window")
print(f"{measured[0]:.2f} {measured[1]} {os.waitstatus_to_exitcode(status)}")
PY

run_env() {
  env -i PATH="$PATH" HOME="$scratch/home" TMPDIR="$scratch/tmp" LANG=C.UTF-8 TERM=xterm-256color \
    NCP_URL="$url" "$@"
}
measure() {  # measure NAME MODE OUT COMMAND...: prints the line and checks the end
  local name=$1 mode=$2 out=$3
  shift 3
  local got cpu switches code
  got=$(cd "$scratch/work" && run_env python3 "$scratch/idle.py" "$mode" "$DURATION" "$out" "$@") ||
    bench_die "$name: the measurement failed"
  read -r cpu switches code <<<"$got"
  [ -n "$code" ] || bench_die "$name: the measurement failed"
  [ "$code" = 0 ] || { tail -c 2000 "$out" >&2; bench_die "$name: exit status $code"; }
  local extra="$switches context switches"
  if [ "$2" = status ]; then
    local frames
    frames=$(grep -ao "Updating Cluster Info" "$out" | wc -l)
    # One frame at the start, then one every 2 s.
    [ "$frames" -ge $((DURATION / 2 - 1)) ] || bench_die "$name: $frames frames in $DURATION s, expected one every 2 s"
    extra="$frames frames, $extra"
  else
    grep -q "Job finished (status: SUCCEEDED)" "$out" || { tail -c 2000 "$out" >&2; bench_die "$name: the job's end is missing"; }
  fi
  awk -v n="$name" -v c="$cpu" -v d="$DURATION" -v e="$extra" \
    'BEGIN { printf "%s: %.2f s CPU in %d s = %.2f%% of a core (%s)\n", n, c, d, 100 * c / d, e }'
}

echo "== measuring, $DURATION s each"
measure "status -w" pty "$scratch/status.out" "$nimbrel" status -w
measure "run on a terminal" pty "$scratch/run-pty.out" "$nimbrel" run python3 main.py
measure "run > file" file "$scratch/run-file.out" "$nimbrel" run python3 main.py
