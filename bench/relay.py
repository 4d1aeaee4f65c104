"""A shaping TCP relay on 127.0.0.1, so the benchmarks can run a client and its
local server as if a network link lay between them.

    python3 bench/relay.py --target 127.0.0.1:PORT [--delay-ms N] [--rate-mbit R]

It listens on 127.0.0.1 (an ephemeral port unless --port is given), prints the
port as the first line of standard output, and forwards every connection it
accepts to the target, which must be a loopback address.

--delay-ms N   a one-way delay: every chunk read from one side is written to
               the other N ms after it arrived (a round trip costs 2N). Each
               chunk carries its arrival time and is released at arrival + N,
               so a connection keeps as many chunks in flight as arrive within
               N ms and its throughput does not depend on the delay. An
               end-of-stream (half close) travels the same way. A new
               connection pays one round trip before its first bytes leave,
               as a TCP handshake over the link would (the relay itself
               accepts at once, on loopback); --no-handshake leaves that out.
--rate-mbit R  a bandwidth cap: one token bucket per direction, shared by all
               connections, so 64 parallel connections together get R Mbit/s
               each way, as behind one access link. The bucket holds a small
               burst (128 KiB or 5 ms of the rate, whichever is larger).

Each direction of each connection holds at most --queue-kb of chunks waiting
for their time (default 4 MiB, about what a Linux TCP receive window grows to,
or twice what the cap carries in one delay if that is more); past it the relay stops reading that side until the queue
drains, so a slow reader slows its writer instead of growing memory. The queue
also holds what is in flight during the delay, so it acts as a window: with a
delay and no cap, one connection carries at most --queue-kb per delay each way
(4 MiB per 20 ms is about 200 MB/s); raise --queue-kb for faster links. At most
--max-connections are open at once; past that, new connections are closed at
once and the refusal is reported on standard error.
"""
import argparse
import asyncio
import collections
import ipaddress
import signal
import socket
import sys
import time

CHUNK = 64 * 1024


def die(msg):
    print(f"relay.py: {msg}", file=sys.stderr, flush=True)
    sys.exit(2)


class Bucket:
    """A token bucket in the form of a reservation clock: `free` is the moment
    at which every byte granted so far has passed at the set rate. A take of n
    bytes moves it on by n / rate and waits until then, less the burst the
    bucket may hold after an idle spell."""

    def __init__(self, rate_bytes):
        self.rate = rate_bytes
        self.depth = max(2 * CHUNK, rate_bytes * 0.005) / rate_bytes  # seconds of burst
        self.free = 0.0

    async def take(self, n):
        now = time.monotonic()
        self.free = max(self.free, now - self.depth) + n / self.rate
        wait = self.free - now
        if wait > 0:
            await asyncio.sleep(wait)


class Direction:
    """One way of one connection: a reader task that timestamps chunks into a
    bounded queue and a writer task that releases each at its time."""

    def __init__(self, relay, reader, writer, not_before):
        self.relay = relay
        self.reader = reader
        self.writer = writer
        self.not_before = not_before  # monotonic time before which nothing is read for release
        self.queue = collections.deque()  # (release time, bytes or None for end of stream)
        self.queued = 0
        self.ready = asyncio.Event()  # something queued
        self.room = asyncio.Event()  # the queue has room again
        self.room.set()
        self.bytes = 0

    async def read_side(self):
        delay = self.relay.delay
        limit = self.relay.queue_bytes
        while True:
            if self.queued > limit:
                self.room.clear()
                await self.room.wait()
                continue
            data = await self.reader.read(CHUNK)
            due = max(time.monotonic(), self.not_before) + delay
            self.queue.append((due, data or None))
            self.queued += len(data)
            self.ready.set()
            if not data:
                return

    async def write_side(self, bucket):
        while True:
            if not self.queue:
                self.ready.clear()
                await self.ready.wait()
                continue
            due, data = self.queue[0]
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            self.queue.popleft()
            if data is None:
                if self.writer.can_write_eof():
                    self.writer.write_eof()
                await self.writer.drain()
                return
            self.queued -= len(data)
            if self.queued <= self.relay.queue_bytes:
                self.room.set()
            if bucket is not None:
                await bucket.take(len(data))
            self.writer.write(data)
            await self.writer.drain()
            self.bytes += len(data)


class Relay:
    def __init__(self, args):
        self.target_host, self.target_port = args.target
        self.delay = args.delay_ms / 1000.0
        self.handshake = 2 * self.delay if args.handshake else 0.0
        rate_bytes = args.rate_mbit * 1e6 / 8 if args.rate_mbit else 0.0
        self.up = Bucket(rate_bytes) if rate_bytes else None
        self.down = Bucket(rate_bytes) if rate_bytes else None
        if args.queue_kb:
            self.queue_bytes = args.queue_kb * 1024
        else:
            self.queue_bytes = max(4 * 1024 * 1024, int(2 * rate_bytes * self.delay))
        self.max_connections = args.max_connections
        self.open = 0
        self.refused = 0

    async def handle(self, creader, cwriter):
        if self.open >= self.max_connections:
            self.refused += 1
            print(f"relay.py: {self.max_connections} connections open; closing a new one "
                  f"({self.refused} refused so far)", file=sys.stderr, flush=True)
            cwriter.transport.abort()
            return
        self.open += 1
        accepted = time.monotonic()
        swriter = None
        try:
            try:
                sreader, swriter = await asyncio.open_connection(self.target_host, self.target_port)
            except OSError as e:
                print(f"relay.py: cannot reach the target {self.target_host}:{self.target_port}: {e}",
                      file=sys.stderr, flush=True)
                return
            for w in (cwriter, swriter):
                w.transport.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            # The client's first bytes leave once the handshake's round trip is over.
            up = Direction(self, creader, swriter, accepted + self.handshake)
            down = Direction(self, sreader, cwriter, accepted)
            tasks = [asyncio.ensure_future(t) for t in
                     (up.read_side(), up.write_side(self.up), down.read_side(), down.write_side(self.down))]
            try:
                # Both ways end with their end of stream delivered; any error
                # (a reset, a broken pipe) ends the whole connection.
                pending = set(tasks)
                while pending:
                    done, pending = await asyncio.wait(pending, return_when=asyncio.FIRST_COMPLETED)
                    if any(t.exception() is not None for t in done if not t.cancelled()):
                        for w in (cwriter, swriter):
                            w.transport.abort()
                        break
            finally:
                for t in tasks:
                    if not t.done():
                        t.cancel()
                await asyncio.gather(*tasks, return_exceptions=True)
        except asyncio.CancelledError:
            pass  # the relay is stopping; the connections close below
        finally:
            self.open -= 1
            for w in (cwriter, swriter):
                if w is not None:
                    w.close()  # what is still buffered goes out first


def target_arg(text):
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit():
        raise argparse.ArgumentTypeError(f"{text!r} is not HOST:PORT")
    host = host.strip("[]")
    try:
        addrs = {ai[4][0] for ai in socket.getaddrinfo(host, int(port), proto=socket.IPPROTO_TCP)}
    except socket.gaierror as e:
        raise argparse.ArgumentTypeError(f"cannot resolve {host}: {e}")
    if not all(ipaddress.ip_address(a.split("%")[0]).is_loopback for a in addrs):
        raise argparse.ArgumentTypeError(f"{host} is not a loopback address")
    return host, int(port)


def non_negative(text):
    v = float(text)
    if v < 0:
        raise argparse.ArgumentTypeError("must not be negative")
    return v


async def main(args):
    relay = Relay(args)
    server = await asyncio.start_server(relay.handle, "127.0.0.1", args.port, limit=CHUNK)
    print(server.sockets[0].getsockname()[1], flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    async with server:
        await stop.wait()


if __name__ == "__main__":
    p = argparse.ArgumentParser(description="A shaping TCP relay on 127.0.0.1 (see the module text).")
    p.add_argument("--target", required=True, type=target_arg, help="HOST:PORT on loopback to forward to")
    p.add_argument("--port", type=int, default=0, help="port to listen on (default: any free one)")
    p.add_argument("--delay-ms", type=non_negative, default=0.0, help="one-way delay per direction, ms")
    p.add_argument("--rate-mbit", type=non_negative, default=0.0,
                   help="cap per direction, Mbit/s, shared by all connections (0: none)")
    p.add_argument("--no-handshake", dest="handshake", action="store_false",
                   help="let a new connection's first bytes leave without the handshake's round trip")
    p.add_argument("--queue-kb", type=int, default=0, help="per-direction queue bound, KiB (0: automatic)")
    p.add_argument("--max-connections", type=int, default=1024, help="connections open at once (default 1024)")
    args = p.parse_args()
    try:
        asyncio.run(main(args))
    except OSError as e:
        die(str(e))
