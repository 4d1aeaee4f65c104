# bench/lib.sh — what the benchmark scripts that run nimbrel share. Sourced
# (`. "$here/lib.sh"`) after the script sets bench_name (used in messages) and
# repo (the checkout's root); never run on its own.
#
#   bench_die MESSAGE...            prints "bench_name: MESSAGE" on stderr, exits 1
#   bench_need TOOL...              dies naming the first TOOL not on PATH
#   bench_make_workdir              prints the path of the shared make-workdir.sh
#                                   (MAKE_WORKDIR, else beside the checkout)
#   bench_release BUILD TARGET...   configures a release build in BUILD (with the
#                                   bench tools) and builds TARGETs
#   bench_scratch PREFIX            makes $scratch under BENCH_TMP/TMPDIR/tmp and
#                                   removes it on exit (KEEP=1 keeps it), stopping
#                                   the sink first
#   bench_sink MODE ARG             starts bench/sink.py MODE ARG, sets sink_pid
#                                   and port (see sink.py for the modes)
#   bench_session HOME              writes HOME/.nimbrel/config holding a session
#                                   the client accepts (a token valid for a day)

bench_die() {
  echo "$bench_name: $*" >&2
  exit 1
}

bench_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || bench_die "$tool missing; run scripts/bootstrap"
  done
}

bench_make_workdir() {
  local c
  if [ -n "${MAKE_WORKDIR:-}" ]; then
    echo "$MAKE_WORKDIR"
    return
  fi
  for c in "$repo/../shared/bench/make-workdir.sh"; do
    if [ -f "$c" ]; then
      echo "$c"
      return
    fi
  done
  bench_die "make-workdir.sh not found; set MAKE_WORKDIR"
}

bench_release() {
  local build=$1
  shift
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBREL_BENCH=ON -DNIMBREL_TESTS=OFF >/dev/null
  cmake --build "$build" --target "$@" >/dev/null
}

sink_pid=
bench_cleanup() {
  if [ -n "$sink_pid" ]; then
    kill "$sink_pid" 2>/dev/null || true
    wait "$sink_pid" 2>/dev/null || true
  fi
  if [ -n "${scratch:-}" ]; then
    if [ "${KEEP:-0}" = 1 ]; then echo "kept $scratch"; else rm -rf "$scratch"; fi
  fi
}

bench_scratch() {
  scratch=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/$1.XXXXXX")
  trap bench_cleanup EXIT
}

bench_sink() {
  python3 "$repo/bench/sink.py" "$1" "$2" >"$scratch/port" &
  sink_pid=$!
  for _ in $(seq 100); do
    [ -s "$scratch/port" ] && break
    sleep 0.05
  done
  port=$(head -1 "$scratch/port")
  [ -n "$port" ] || bench_die "the local sink did not start"
}

bench_session() {
  mkdir -p "$1/.nimbrel"
  python3 - "$1/.nimbrel/config" <<'PY'
import base64, json, sys, time
b = lambda s: base64.urlsafe_b64encode(s.encode()).decode().rstrip("=")
token = b('{"alg":"HS256","typ":"JWT"}') + "." + b(json.dumps({"exp": int(time.time()) + 86400})) + ".c2ln"
open(sys.argv[1], "w").write(json.dumps({"access_token": token}))
PY
  chmod 600 "$1/.nimbrel/config"
}
