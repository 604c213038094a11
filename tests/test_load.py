"""Bounded mixed load over every route: every answer complete and correct, the visit count exact,
memory back to its level, and a stop in the middle of load that loses no answered request."""

import json
import os
import re
import signal
import socket
import threading
import time
import unittest

from harness import Conn, Service, get, wait_until

DURATION = float(os.environ.get("QUORPY_LOAD_SECONDS", "15"))
CONNECTIONS = 200


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])


class Load:
    """Clients that each keep one connection and cycle through the routes until told to stop."""

    def __init__(self, root):
        with open(os.path.join(root, "page.html"), "wb") as f:
            f.write(b"<!doctype html><p>hello</p>")
        self.big = os.urandom(300 * 1024)
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.write(self.big)
        self.lock = threading.Lock()
        self.counted = 0
        self.answers = 0
        self.errors = []
        self.stop = threading.Event()

    def requests(self):
        return [
            (b"GET /app/page.html HTTP/1.1\r\nHost: x\r\n\r\n", "GET", 200, b"<!doctype html><p>hello</p>", True),
            (b"GET /app/big.bin HTTP/1.1\r\nHost: x\r\n\r\n", "GET", 200, self.big, True),
            (b"GET /app/nope HTTP/1.1\r\nHost: x\r\n\r\n", "GET", 404, b"404 page not found\n", True),
            (b"HEAD /app/ HTTP/1.1\r\nHost: x\r\n\r\n", "HEAD", 200, b"", True),
            (b"GET /api/healthz HTTP/1.1\r\nHost: x\r\n\r\n", "GET", 200, b"OK", False),
            (b"POST /api/validate_quorp HTTP/1.1\r\nHost: x\r\nContent-Length: 27\r\n\r\n"
             b'{"body":"what a kerfuffle"}', "POST", 200, b'{"cleaned_body":"what a ****"}\n', False),
            (b"GET /admin/metrics HTTP/1.1\r\nHost: x\r\n\r\n", "GET", 200, None, False),
            (b"GET /app HTTP/1.1\r\nHost: x\r\n\r\n", "GET", 307, None, False),
        ]

    def client(self, index, pipelined, tolerate_stop=False):
        reqs = self.requests()
        try:
            conn = Conn(timeout=30)
        except OSError:
            if tolerate_stop:
                return
            raise
        i = index
        try:
            while not self.stop.is_set():
                batch = [reqs[(i + k) % len(reqs)] for k in range(8 if pipelined else 1)]
                i += len(batch)
                try:
                    conn.send(b"".join(r[0] for r in batch))
                except OSError:
                    if tolerate_stop:
                        return
                    raise
                for raw, method, status, body, counts in batch:
                    try:
                        resp = conn.read_response(head=method == "HEAD")
                    except (EOFError, ConnectionResetError) as e:
                        # Closed before any byte of this answer: allowed only while stopping.
                        if tolerate_stop and not conn.buf:
                            return
                        raise AssertionError("answer cut short: %r" % (e,))
                    if resp.status != status or (body is not None and resp.body != body):
                        raise AssertionError("wrong answer to %r: %r" % (raw[:40], resp))
                    with self.lock:
                        self.answers += 1
                        if counts:
                            self.counted += 1
        except Exception as e:  # noqa: BLE001 - reported by the test
            with self.lock:
                self.errors.append(repr(e))
        finally:
            conn.close()

    def run(self, seconds, tolerate_stop=False, during=None):
        threads = [threading.Thread(target=self.client, args=(n, n % 4 == 0, tolerate_stop)) for n in range(CONNECTIONS)]
        for t in threads:
            t.start()
        if during:
            during()
        time.sleep(seconds)
        self.stop.set()
        for t in threads:
            t.join(60)


class MixedLoad(unittest.TestCase):
    def test_nothing_lost_and_the_count_is_exact(self):
        with Service() as svc:
            load = Load(svc.cwd)
            svc.wait_ready()
            for _ in range(3):
                get("GET", "/app/page.html")
            get("POST", "/admin/reset")
            time.sleep(0.3)
            before = rss_kb(svc.proc.pid)
            load.run(DURATION)
            self.assertEqual(load.errors, [])
            self.assertGreater(load.answers, 1000)
            page = get("GET", "/admin/metrics").body.decode()
            self.assertEqual(int(re.search(r"visited (-?\d+) times", page).group(1)), load.counted)
            # Connection state is returned once the service has seen the clients go; allocator caches
            # may keep a little. A sanitizer build keeps freed memory in quarantine, so its figure
            # means nothing.
            if not os.environ.get("QUORPY_SANITIZED"):
                wait_until(lambda: rss_kb(svc.proc.pid) - before < 32 * 1024,
                           what=lambda: "memory back: %d KiB resident, %d before the load" % (rss_kb(svc.proc.pid), before))
            self.assertEqual(svc.stop(), 0)

    def test_stop_in_the_middle_of_load_loses_no_answered_request(self):
        with Service() as svc:
            load = Load(svc.cwd)
            svc.wait_ready()
            timer = threading.Timer(2.0, lambda: svc.kill_with(signal.SIGTERM))
            load.run(4.0, tolerate_stop=True, during=timer.start)
            self.assertEqual(svc.wait(), 0)
            self.assertEqual(load.errors, [])
            self.assertIn("Graceful shutdown complete", svc.log_messages())


if __name__ == "__main__":
    unittest.main()
