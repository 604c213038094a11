#!/usr/bin/env python3
"""How long health probes wait while one client streams an endless request body: the client posts
to /api/validate_quorp with a Content-Length of a terabyte (or chunked, with CHUNKED=1) and keeps
its socket full, first with a gigabyte of JSON string under another key, then with an endless array
of small numbers. Two probe connections, opened before the stream, send a health request every
10 ms; with the service on two cores, one of them shares the streamer's event loop.

    python3 bench/stream_probe.py [path/to/quorpy]      (default build/quorpy; SECONDS, CORES to tune)

Runs the service in a network namespace of its own. Prints, per probe connection, the p50, p99 and
maximum wait, and the body bytes the service took meanwhile.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

if not os.environ.get("QUORPY_BENCH_NETNS") and shutil.which("unshare"):
    os.execvp("unshare", ["unshare", "--net", "env", "QUORPY_BENCH_NETNS=1", "bash", "-c",
                          'ip link set lo up && exec python3 "$0" "$@"', os.path.abspath(__file__)] + sys.argv[1:])

BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "quorpy")
SECONDS = float(os.environ.get("SECONDS", "5"))
CORES = os.environ.get("CORES", "2,3")
CHUNKED = os.environ.get("CHUNKED") == "1"
HEALTH = b"GET /api/healthz HTTP/1.1\r\nHost: x\r\n\r\n"


def connect():
    s = socket.create_connection(("127.0.0.1", 8080))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def stream(stop, sent):
    s = connect()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    framing = b"Transfer-Encoding: chunked\r\n" if CHUNKED else b"Content-Length: 1000000000000\r\n"
    s.sendall(b"POST /api/validate_quorp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + framing + b"\r\n")
    string = b"a" * (1 << 20)
    numbers = b"1," * (1 << 19)

    def pieces():
        yield b'{"other":"'
        for _ in range(1024):
            yield string
        yield b'","body_list":['
        while True:
            yield numbers

    try:
        for p in pieces():
            if stop.is_set():
                break
            if CHUNKED:
                p = b"%x\r\n" % len(p) + p + b"\r\n"
            s.sendall(p)
            sent[0] += len(p)
    except OSError:
        pass
    s.close()


def probe(conn, waits, stop):
    buf = b""
    while not stop.is_set():
        t0 = time.monotonic()
        conn.sendall(HEALTH)
        while b"\r\n\r\nOK" not in buf:
            chunk = conn.recv(4096)
            if not chunk:
                return
            buf += chunk
        buf = buf[buf.index(b"\r\n\r\nOK") + 6:]
        waits.append(time.monotonic() - t0)
        time.sleep(max(0.0, 0.01 - (time.monotonic() - t0)))


def main():
    site = tempfile.mkdtemp(prefix="quorpy-stream-")
    proc = subprocess.Popen(["taskset", "-c", CORES, os.path.abspath(BIN)], cwd=site,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                connect().close()
                break
            except OSError:
                time.sleep(0.02)
        probes = [connect() for _ in range(2)]
        stop = threading.Event()
        sent = [0]
        waits = [[], []]
        threads = [threading.Thread(target=stream, args=(stop, sent))]
        threads += [threading.Thread(target=probe, args=(probes[i], waits[i], stop)) for i in range(2)]
        for t in threads:
            t.start()
        time.sleep(SECONDS)
        stop.set()
        for t in threads[1:]:
            t.join(10)
        proc.kill()
        threads[0].join(10)
        for i, w in enumerate(waits):
            w.sort()
            if not w:
                print("probe %d: no answer in %.0f s" % (i, SECONDS))
                continue
            ms = lambda q: 1000 * w[min(len(w) - 1, int(q * len(w)))]  # noqa: E731
            print("probe %d: %d probes, p50 %.1f ms, p99 %.1f ms, max %.1f ms" % (i, len(w), ms(0.5), ms(0.99), 1000 * w[-1]))
        print("body streamed: %.0f MB in %.0f s (%s)" % (sent[0] / 1e6, SECONDS, "chunked" if CHUNKED else "Content-Length"))
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        shutil.rmtree(site, ignore_errors=True)


if __name__ == "__main__":
    main()
