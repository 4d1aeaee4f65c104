# bench/lib.sh — what the benchmark scripts that run nimbrel share. Sourced
# (`. "$here/lib.sh"`) after the script sets bench_name (used in messages) and
# repo (the checkout's root); never run on its own.
#
#   bench_die MESSAGE...            prints "bench_name: MESSAGE" on stderr, exits 1
#   bench_need TOOL...              dies naming the first TOOL not on PATH
#   bench_make_workdir              prints the path of the shared make-workdir.sh
#                                   (MAKE_WORKDIR, else in the shared folder beside
#                                   the checkout or beside the main checkout of a
#                                   git worktree)
#   bench_release BUILD TARGET...   configures a release build in BUILD (with the
#                                   bench tools) and builds TARGETs
#   bench_scratch PREFIX            makes $scratch under BENCH_TMP/TMPDIR/tmp and
#                                   removes it on exit (KEEP=1 keeps it), stopping
#                                   the sink first
#   bench_sink MODE ARG             starts bench/sink.py MODE ARG, sets sink_pid
#                                   and port (see sink.py for the modes)
#   bench_relay PORT DELAY_MS RATE_MBIT
#                                   starts bench/relay.py in front of 127.0.0.1:PORT
#                                   with DELAY_MS each way and a cap of RATE_MBIT
#                                   (empty or 0: none); sets relay_pid and
#                                   relay_port; needs $scratch; stopped on exit
#   bench_link                      prints the "link: ..." line describing the
#                                   relay started (or "link: loopback, no relay")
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
  local common
  common=$(git -C "$repo" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)
  for c in "$repo/../shared/bench/make-workdir.sh" ${common:+"$common/../../shared/bench/make-workdir.sh"}; do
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
relay_pid=
bench_cleanup() {
  if [ -n "$relay_pid" ]; then
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
  fi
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

relay_delay_ms=
relay_rate_mbit=
bench_relay() {
  local args=(--target "127.0.0.1:$1")
  relay_delay_ms=${2:-0} relay_rate_mbit=${3:-0}
  [ -n "${scratch:-}" ] || bench_die "bench_relay needs a scratch directory"
  args+=(--delay-ms "$relay_delay_ms")
  [ "$relay_rate_mbit" = 0 ] || args+=(--rate-mbit "$relay_rate_mbit")
  python3 "$repo/bench/relay.py" "${args[@]}" >"$scratch/relay.port" &
  relay_pid=$!
  relay_port=
  for _ in $(seq 100); do
    [ -s "$scratch/relay.port" ] && break
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.05
  done
  relay_port=$(head -1 "$scratch/relay.port")
  [ -n "$relay_port" ] || bench_die "the relay did not start (bench/relay.py ${args[*]})"
}

bench_link() {
  local delay rate
  if [ -z "$relay_pid" ]; then
    echo "link: loopback, no relay"
    return
  fi
  delay=$(awk -v d="$relay_delay_ms" 'BEGIN { if (d > 0) printf "%g ms round trip (%g ms each way)", 2 * d, d; else printf "no added delay" }')
  rate=$(awk -v r="$relay_rate_mbit" 'BEGIN { if (r > 0) printf "%g Mbit/s cap", r; else printf "no bandwidth cap" }')
  echo "link: $delay, $rate via bench/relay.py"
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
