"""Checks bench/relay.py against a local server before the benchmarks trust it.

    python3 bench/relay_check.py

Starts a small threaded server on 127.0.0.1 and relays in front of it, then
checks that
  - the one-way delay is applied: a request/response round trip on an open
    connection through --delay-ms 20 takes at least 40 ms and not much more,
    and a new connection's first exchange also pays the handshake's round trip;
  - bytes pass unaltered both ways (SHA-256 of what was sent and received),
    with a half close (the client's end of stream reaches the server, whose
    answer still comes back);
  - the rate cap holds within 10 %: 8 MiB up one connection and 8 x 1 MiB down
    eight connections at once, each against the time 8 MiB takes at 50 Mbit/s;
  - 64 connections at once through a delayed, capped relay all complete;
  - a server that does not read stops its client after a bounded amount
    (the relay stops reading instead of queueing without end).
Prints one "ok" line per check and exits 0, or names the failed check and
exits 1. Takes about 15 seconds.
"""
import functools
import hashlib
import os
import socket
import socketserver
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TIMEOUT = 20.0  # seconds any one socket operation may take before the check fails
MiB = 1024 * 1024


class Failed(Exception):
    pass


@functools.lru_cache(maxsize=16)
def pattern(n, seed):
    """n bytes that the server and the client can both make from the seed: a
    65,537-byte block repeated, so that no two of the relay's 64 KiB reads
    carry the same bytes and a lost, doubled or swapped chunk shows."""
    block = hashlib.sha256(str(seed).encode()).digest() * 2048 + b"\x5a"
    return (block * (n // len(block) + 1))[:n]


class Handler(socketserver.BaseRequestHandler):
    """One line names the mode:
         echo\\n          sends back every byte until the client's end of
                          stream, then closes
         sink\\n          reads to the end of stream, answers the SHA-256
         source N SEED\\n sends pattern(N, SEED), then closes
         ping\\n          answers each byte with one byte, until end of stream
         stall S\\n       reads nothing for S seconds, then drains and closes
    """

    def handle(self):
        s = self.request
        s.settimeout(TIMEOUT)
        line = b""
        while not line.endswith(b"\n"):
            b = s.recv(1)
            if not b or len(line) > 100:
                return
            line += b
        mode, *arg = line.decode().split()
        if mode == "echo":
            while True:
                data = s.recv(65536)
                if not data:
                    break
                s.sendall(data)
        elif mode == "sink":
            h = hashlib.sha256()
            while True:
                data = s.recv(65536)
                if not data:
                    break
                h.update(data)
            s.sendall(h.hexdigest().encode())
        elif mode == "source":
            s.sendall(pattern(int(arg[0]), arg[1]))
        elif mode == "ping":
            while s.recv(1):
                s.sendall(b"!")
        elif mode == "stall":
            time.sleep(float(arg[0]))
            while s.recv(65536):
                pass
        s.shutdown(socket.SHUT_WR)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


class Relay:
    def __init__(self, target_port, *flags):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "relay.py"), "--target", f"127.0.0.1:{target_port}", *flags],
            stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.isdigit():
            self.stop()
            raise Failed(f"relay.py {' '.join(flags)} did not print its port (got {line!r})")
        self.port = int(line)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def connect(port, mode):
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(mode.encode() + b"\n")
    return s


def recv_all(s, limit):
    """Everything up to the end of stream; fails past limit bytes."""
    parts, got = [], 0
    while True:
        data = s.recv(1 << 20)
        if not data:
            return b"".join(parts)
        got += len(data)
        if got > limit:
            raise Failed(f"more than {limit} bytes came back")
        parts.append(data)


def echo(port, payload, results, i):
    """Sends payload on an echo connection while reading the answer; the
    answer's hash goes in results[i]."""
    s = connect(port, "echo")
    try:
        got = {}
        t = threading.Thread(target=lambda: got.setdefault("b", recv_all(s, len(payload))))
        t.start()
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        t.join(TIMEOUT * 2)
        results[i] = hashlib.sha256(got.get("b", b"")).hexdigest()
    finally:
        s.close()


def check_delay(srv_port):
    r = Relay(srv_port, "--delay-ms", "20")
    try:
        start = time.monotonic()
        s = connect(r.port, "ping")
        s.sendall(b"?")
        if s.recv(1) != b"!":
            raise Failed("delay: no answer to the first ping")
        first = time.monotonic() - start
        rtts = []
        for _ in range(8):
            t0 = time.monotonic()
            s.sendall(b"?")
            if s.recv(1) != b"!":
                raise Failed("delay: no answer to a ping")
            rtts.append(time.monotonic() - t0)
        s.close()
    finally:
        r.stop()
    lo, med = min(rtts) * 1000, statistics.median(rtts) * 1000
    if lo < 40:
        raise Failed(f"delay: a round trip took {lo:.1f} ms through --delay-ms 20 (at least 40 expected)")
    if med > 55:
        raise Failed(f"delay: the median round trip took {med:.1f} ms through --delay-ms 20 (about 40 expected)")
    if first * 1000 < 80:
        raise Failed(f"delay: a new connection's first exchange took {first * 1000:.1f} ms (handshake + round trip: 80 expected)")
    return f"round trip {lo:.1f}-{max(rtts) * 1000:.1f} ms (median {med:.1f}) at 20 ms each way; first exchange {first * 1000:.0f} ms"


def check_bytes(srv_port):
    r = Relay(srv_port, "--delay-ms", "5")
    try:
        payload = os.urandom(6 * MiB)
        res = [None]
        echo(r.port, payload, res, 0)
        if res[0] != hashlib.sha256(payload).hexdigest():
            raise Failed("bytes: the echo of 6 MiB came back altered")
        s = connect(r.port, "sink")
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        if recv_all(s, 64).decode() != hashlib.sha256(payload).hexdigest():
            raise Failed("bytes: the server received 6 MiB altered")
        s.close()
        s = connect(r.port, "source 6291456 bytes")
        if recv_all(s, 7 * MiB) != pattern(6 * MiB, "bytes"):
            raise Failed("bytes: 6 MiB from the server arrived altered")
        s.close()
    finally:
        r.stop()
    return "6 MiB echoed, sent and received unaltered (SHA-256), half close passed on"


def check_rate(srv_port):
    mbit = 50
    expected = 8 * MiB * 8 / (mbit * 1e6)
    r = Relay(srv_port, "--rate-mbit", str(mbit))
    try:
        payload = os.urandom(8 * MiB)
        start = time.monotonic()
        s = connect(r.port, "sink")
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        digest = recv_all(s, 64).decode()
        one = time.monotonic() - start
        s.close()
        if digest != hashlib.sha256(payload).hexdigest():
            raise Failed("rate: the server received the 8 MiB altered")

        res = [None] * 8

        def down(i):
            s = connect(r.port, f"source {MiB} d{i}")
            try:
                res[i] = recv_all(s, 2 * MiB) == pattern(MiB, f"d{i}")
            finally:
                s.close()

        for i in range(8):
            pattern(MiB, f"d{i}")  # made before the clock starts, for both ends
        start = time.monotonic()
        threads = [threading.Thread(target=down, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(TIMEOUT * 2)
        eight = time.monotonic() - start
        if not all(res):
            raise Failed("rate: a download of the eight came back incomplete or altered")
    finally:
        r.stop()
    for what, took in (("one connection, 8 MiB up", one), ("8 connections, 1 MiB down each", eight)):
        if abs(took / expected - 1) > 0.10:
            raise Failed(f"rate: {what} took {took:.2f} s at {mbit} Mbit/s; {expected:.2f} s +-10% expected")
    return (f"{mbit} Mbit/s cap: 8 MiB up one connection {one:.2f} s, 8 x 1 MiB down at once {eight:.2f} s "
            f"(line rate {expected:.2f} s)")


def check_many(srv_port):
    n = 64
    r = Relay(srv_port, "--delay-ms", "10", "--rate-mbit", "200")
    try:
        payloads = [os.urandom(256 * 1024) for _ in range(n)]
        res = [None] * n
        start = time.monotonic()
        threads = [threading.Thread(target=echo, args=(r.port, payloads[i], res, i)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(TIMEOUT * 2)
        took = time.monotonic() - start
    finally:
        r.stop()
    bad = sum(res[i] != hashlib.sha256(payloads[i]).hexdigest() for i in range(n))
    if bad:
        raise Failed(f"many: {bad} of {n} concurrent echoes did not complete intact")
    return f"{n} connections at once, 256 KiB echoed each, all intact in {took:.2f} s"


def check_backpressure(srv_port):
    r = Relay(srv_port)
    try:
        s = connect(r.port, "stall 1.5")
        s.settimeout(0.2)
        sent, start, block = 0, time.monotonic(), bytes(1 << 20)
        while time.monotonic() - start < 1.0:
            try:
                sent += s.send(block)
            except socket.timeout:
                pass
        s.close()
    finally:
        r.stop()
    # The kernel's socket buffers on both hops hold some megabytes; the relay
    # itself holds at most its queue.
    if sent > 64 * MiB:
        raise Failed(f"backpressure: a client wrote {sent / MiB:.0f} MiB to a server that read nothing")
    return f"a server that read nothing for 1 s took {sent / MiB:.1f} MiB from its client"


def main():
    srv = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    port = srv.server_address[1]
    t0 = time.monotonic()
    try:
        for name, check in (("delay", check_delay), ("bytes", check_bytes), ("rate", check_rate),
                            ("many", check_many), ("backpressure", check_backpressure)):
            print(f"ok {name}: {check(port)}", flush=True)
    except (Failed, OSError) as e:
        print(f"relay_check.py: FAILED: {e}", file=sys.stderr)
        return 1
    finally:
        srv.shutdown()
        srv.server_close()
    print(f"relay_check.py: ok, all checks passed in {time.monotonic() - t0:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
