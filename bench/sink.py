"""The local stand-in for the control plane that the benchmark scripts run
`nimbrel run` against, on 127.0.0.1 (an ephemeral port, printed first on
standard output so the script can read it).

    python3 bench/sink.py count FILE   reads each request body to its end and
                                       appends its size to FILE, then streams
                                       a short successful job log
    python3 bench/sink.py keep DIR     saves each request body (Content-Length
                                       or chunked), cuts the multipart part
                                       named zip_file out of it into
                                       DIR/upload.zip, then streams the short log
    python3 bench/sink.py log DIR      answers each POST (after reading its body)
                                       with the log named in the file DIR/answer,
                                       each GET with DIR/job.log; chunked in
                                       256 KiB pieces, as fast as the socket takes it
    python3 bench/sink.py silent SECONDS answers each POST (after reading its body)
                                       with the first two lines of a job log, then
                                       holds the connection open sending nothing
                                       for SECONDS, then ends the log; answers GET
                                       /api/v1/users/clusters/ with two clusters
                                       and GET /api/v1/users/jobs/ with three jobs

It checks nothing: the benchmarks measure the client, not the server.
"""
import http.server
import json
import os
import re
import sys
import time

SHORT_LOG = ("Job 1: submitted", "Job started. Streaming logs...", "Job finished (status: SUCCEEDED)")

CLUSTERS = [
    {"id": 41, "short_name": "train", "status": "UP", "num_nodes": 2},
    {"id": 42, "short_name": "eval", "status": "STOPPED", "num_nodes": 1},
]
JOBS = [{"id": 1, "cluster_id": 41}, {"id": 2, "cluster_id": 41}, {"id": 3, "cluster_id": 42}]


def read_body(rfile, headers, sink):
    """Reads a request body to its end, handing each piece to sink; returns its size."""
    got = 0
    if headers.get("Transfer-Encoding", "").lower() == "chunked":
        while True:
            n = int(rfile.readline().split(b";")[0], 16)
            if n == 0:
                while rfile.readline() not in (b"\r\n", b""):
                    pass
                return got
            while n > 0:
                chunk = rfile.read(min(n, 1 << 20))
                if not chunk:
                    return got
                sink(chunk)
                got += len(chunk)
                n -= len(chunk)
            rfile.readline()
    left = int(headers.get("Content-Length", "0"))
    while left > 0:
        chunk = rfile.read(min(left, 1 << 20))
        if not chunk:
            break
        sink(chunk)
        got += len(chunk)
        left -= len(chunk)
    return got


def carve(body_path, zip_path, boundary):
    """Copies the zip_file part of a saved multipart body into zip_path."""
    size = os.path.getsize(body_path)
    with open(body_path, "rb") as f:
        head = f.read(min(size, 1 << 20))
        m = re.search(rb'name="zip_file"[^\r\n]*\r\n(?:[^\r\n]+\r\n)*\r\n', head)
        if not m:
            raise SystemExit("sink: no zip_file part")
        start = m.end()
        f.seek(max(start, size - 4096))
        tail = f.read()
        end = max(start, size - 4096) + tail.rindex(b"\r\n--" + boundary)
        f.seek(start)
        with open(zip_path, "wb") as z:
            left = end - start
            while left > 0:
                chunk = f.read(min(left, 1 << 20))
                z.write(chunk)
                left -= len(chunk)
    os.remove(body_path)


class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    mode = ""
    arg = ""

    def log_message(self, *args):
        pass

    def start_chunked(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()

    def chunk(self, data):
        self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")

    def short_log(self):
        self.start_chunked()
        for line in SHORT_LOG:
            self.chunk((line + "\n").encode())
        self.wfile.write(b"0\r\n\r\n")

    def file_log(self, name):
        self.start_chunked()
        with open(os.path.join(self.arg, name), "rb") as f:
            while True:
                data = f.read(256 * 1024)
                if not data:
                    break
                self.chunk(data)
        self.wfile.write(b"0\r\n\r\n")

    def json_answer(self, value):
        body = json.dumps(value).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def silent_log(self):
        self.start_chunked()
        for line in SHORT_LOG[:2]:
            self.chunk((line + "\n").encode())
        time.sleep(float(self.arg))
        self.chunk((SHORT_LOG[2] + "\n").encode())
        self.wfile.write(b"0\r\n\r\n")

    def do_GET(self):
        if self.mode == "silent":
            path = self.path.split("?")[0]
            if path == "/api/v1/users/clusters/":
                self.json_answer(CLUSTERS)
            elif path == "/api/v1/users/jobs/":
                self.json_answer(JOBS)
            else:
                self.send_error(404)
            return
        if self.mode != "log":
            self.send_error(405)
            return
        self.file_log("job.log")

    def do_POST(self):
        if self.mode == "count":
            got = read_body(self.rfile, self.headers, lambda chunk: None)
            with open(self.arg, "a") as f:
                f.write(f"{got}\n")
            self.short_log()
        elif self.mode == "keep":
            body = os.path.join(self.arg, "upload.body")
            with open(body, "wb") as f:
                read_body(self.rfile, self.headers, f.write)
            m = re.search(r'boundary="?([^";]+)', self.headers.get("Content-Type", ""))
            carve(body, os.path.join(self.arg, "upload.zip"), m.group(1).encode())
            self.short_log()
        elif self.mode == "silent":
            read_body(self.rfile, self.headers, lambda chunk: None)
            try:
                self.silent_log()
            except (BrokenPipeError, ConnectionResetError):
                pass  # the client was stopped before the log ended
        else:
            read_body(self.rfile, self.headers, lambda chunk: None)
            with open(os.path.join(self.arg, "answer")) as f:
                self.file_log(f.read().strip())


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("count", "keep", "log", "silent"):
        raise SystemExit("usage: sink.py count FILE | keep DIR | log DIR | silent SECONDS")
    Sink.mode, Sink.arg = sys.argv[1], sys.argv[2]
    threaded = Sink.mode in ("log", "silent")
    server = http.server.ThreadingHTTPServer if threaded else http.server.HTTPServer
    srv = server(("127.0.0.1", 0), Sink)
    print(srv.server_port, flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
