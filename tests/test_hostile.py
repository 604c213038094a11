"""Hostile clients against the service binary: framing attacks, oversized headers, slow and idle
clients, descriptor exhaustion and clients that vanish mid-answer."""

import os
import resource
import socket
import subprocess
import time
import unittest

from harness import HEALTHY, MAX_REQUEST_HEAD, PROMPT_STOP, Conn, Service, PORT, healthz, raw_exchange, undated, wait_until

BAD = b"HTTP/1.1 400 Bad Request\r\n"
H431 = (b"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
        b"Connection: close\r\n\r\n431 Request Header Fields Too Large")


def count_answers(data):
    return data.count(b"HTTP/1.1 ")


class Hostile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service()
        with open(os.path.join(cls.svc.cwd, "big.bin"), "wb") as f:
            f.write(os.urandom(8 * 1024 * 1024))
        os.makedirs(os.path.join(cls.svc.cwd, "dir"))
        for i in range(2000):
            open(os.path.join(cls.svc.cwd, "dir", "some-longer-file-name-%04d.txt" % i), "w").close()
        cls.svc.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.svc.close()

    def test_framing_attacks_get_one_answer_and_the_connection_closes(self):
        smuggled = b"GET /api/healthz HTTP/1.1\r\nHost: x\r\n\r\n"
        post = b"POST /api/validate_quorp HTTP/1.1\r\nHost: x\r\n"
        cases = [
            ("CL with TE", post + b"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, BAD),
            ("TE with CL", post + b"Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n" + smuggled, BAD),
            ("two different CL", post + b"Content-Length: 4\r\nContent-Length: 5\r\n\r\n{}{}" + smuggled, BAD),
            ("CL list differing", post + b"Content-Length: 4, 5\r\n\r\n{}{}" + smuggled, BAD),
            ("CL plus sign", post + b"Content-Length: +4\r\n\r\n{}{}" + smuggled, BAD),
            ("CL minus sign", post + b"Content-Length: -4\r\n\r\n" + smuggled, BAD),
            ("CL inner space", post + b"Content-Length: 1 0\r\n\r\n" + smuggled, BAD),
            ("CL hex", post + b"Content-Length: 0x4\r\n\r\n" + smuggled, BAD),
            ("CL overflow", post + b"Content-Length: 99999999999999999999999\r\n\r\n" + smuggled, BAD),
            ("chunked not last", post + b"Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + smuggled, None),
            ("chunked twice", post + b"Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + smuggled, None),
            ("unknown coding", post + b"Transfer-Encoding: gzip\r\n\r\n" + smuggled, None),
            ("obs-fold", b"GET /api/healthz HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n" + smuggled, BAD),
            ("bare LF in header", b"GET /api/healthz HTTP/1.1\r\nHost: x\nX-A: a\r\n\r\n" + smuggled, BAD),
            ("bare CR in header", b"GET /api/healthz HTTP/1.1\r\nHost: x\rX-A: a\r\n\r\n" + smuggled, BAD),
            ("NUL in header", b"GET /api/healthz HTTP/1.1\r\nHost: x\r\nX-A: a\x00b\r\n\r\n" + smuggled, BAD),
            ("space before colon", b"GET /api/healthz HTTP/1.1\r\nHost: x\r\nX-A : a\r\n\r\n" + smuggled, BAD),
            ("no colon", b"GET /api/healthz HTTP/1.1\r\nHost: x\r\nX-A\r\n\r\n" + smuggled, BAD),
            ("missing host", b"GET /api/healthz HTTP/1.1\r\n\r\n" + smuggled, BAD),
            ("two hosts", b"GET /api/healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + smuggled, BAD),
            ("bad chunk size", post + b"Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n" + smuggled, BAD),
            ("negative chunk size", post + b"Transfer-Encoding: chunked\r\n\r\n-2\r\n{}\r\n0\r\n\r\n" + smuggled, BAD),
            ("huge chunk size", post + b"Transfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n{}\r\n0\r\n\r\n" + smuggled, BAD),
            ("bad chunk extension", post + b"Transfer-Encoding: chunked\r\n\r\n2;\x01\r\n{}\r\n0\r\n\r\n" + smuggled, BAD),
            # The chunk's bytes are the whole JSON value, which is answered before the broken framing
            # after it is reached; the connection still closes there.
            ("chunk without CRLF", post + b"Transfer-Encoding: chunked\r\n\r\n2\r\n{}XX0\r\n\r\n" + smuggled,
             b"HTTP/1.1 200 OK\r\n"),
            ("extra spaces in request line", b"GET  /api/healthz HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled, BAD),
            ("trailing space in request line", b"GET /api/healthz HTTP/1.1 \r\nHost: x\r\n\r\n" + smuggled, BAD),
            ("lower-case version", b"GET /api/healthz http/1.1\r\nHost: x\r\n\r\n" + smuggled, BAD),
            ("garbage", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n" + smuggled, BAD),
        ]
        for name, data, first in cases:
            with self.subTest(name):
                out, closed = raw_exchange(data, wait=3)
                self.assertTrue(closed, (name, out))
                self.assertEqual(count_answers(out), 1, (name, out))
                if first is not None:
                    self.assertTrue(out.startswith(first), (name, out))
                else:
                    self.assertTrue(out.startswith(BAD) or out.startswith(b"HTTP/1.1 501 Not Implemented\r\n"), (name, out))

    def test_header_limit_exactly_and_one_over(self):
        base = b"GET /api/healthz HTTP/1.1\r\nHost: x\r\nX-Pad: "
        end = b"\r\n\r\n"
        pad = MAX_REQUEST_HEAD - len(base) - len(end)
        with Conn(timeout=30) as c:
            for _ in range(2):  # the limit is counted afresh per request
                c.send(base + b"a" * pad + end)
                self.assertEqual(undated(c.read_response().raw), HEALTHY)
        out, closed = raw_exchange(base + b"a" * (pad + 1) + end, wait=10)
        self.assertEqual(out, H431)
        self.assertTrue(closed)

    def test_slow_clients_do_not_delay_others(self):
        # Others are answered while 500 heads stay unfinished, each read as far as it has come; a
        # server that waited for a slow head to end would answer no one. The slow clients are
        # answered too, once their heads end.
        slow = []
        try:
            for _ in range(500):
                c = Conn()
                c.send(b"GET /api/healthz HTTP/1.1\r\nHo")
                slow.append(c)
            for _ in range(20):
                for c in slow[:50]:
                    c.send(b"s")
                wait_until(lambda: self.svc.has_read(*(c.sock for c in slow[:50])), what="the slow bytes read")
                self.assertEqual(healthz(), HEALTHY)
            for c in slow:
                c.send(b": x\r\nHost: x\r\n\r\n")
            for c in slow:
                self.assertEqual(undated(c.read_response().raw), HEALTHY)
        finally:
            for c in slow:
                c.close()

    @unittest.skipIf(os.environ.get("QUORPY_SANITIZED"), "too slow under sanitizers; test_validate posts 100 MB")
    def test_one_gigabyte_body_reads_with_flat_memory(self):
        def rss_kb():
            with open("/proc/%d/status" % self.svc.proc.pid) as f:
                return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))

        size = 1 << 30
        head, tail = b'{"skip":"', b'","body":"fornax"}'
        block = b"x" * (1 << 20)
        with Conn(timeout=120) as c:
            c.send(b"POST /api/validate_quorp HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % size + head)
            left = size - len(head) - len(tail)
            peak = before = rss_kb()
            while left > 0:
                n = min(left, len(block))
                c.send(block[:n])
                left -= n
                if left % (64 << 20) == 0:
                    peak = max(peak, rss_kb())
            c.send(tail)
            resp = c.read_response()
            self.assertEqual((resp.status, resp.body), (200, b'{"cleaned_body":"****"}\n'))
        self.assertLess(peak - before, 1024, (before, peak))

    def test_clients_that_vanish_mid_answer(self):
        ranges = b"Range: bytes=0-10,1000-2000000,3000000-\r\n"
        listing = (b"HTTP/1.1 200 OK\r\n", b"\r\nContent-Type: text/html; charset=utf-8\r\n",
                   b"\r\nTransfer-Encoding: chunked\r\n")
        # the target, whether it asks for ranges: how the answer the client leaves begins, and
        # fields of its head
        heads = {
            (b"/app/big.bin", False): (b"HTTP/1.1 200 OK\r\n", b"\r\nContent-Length: 8388608\r\n"),
            (b"/app/big.bin", True): (b"HTTP/1.1 206 Partial Content\r\n",
                                      b"\r\nContent-Type: multipart/byteranges; boundary=",
                                      b"\r\nContent-Length: 7388134\r\n"),
            (b"/app/dir/", False): listing,
            (b"/app/dir/", True): listing,  # a listing has no ranges
        }
        for target in (b"/app/big.bin", b"/app/dir/", b"/app/big.bin"):
            for i in range(10):
                ranged = i % 2 == 1
                s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
                s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n" + (ranges if ranged else b"") + b"\r\n")
                got = b""
                while b"\r\n\r\n" not in got:
                    chunk = s.recv(1000)
                    if not chunk:
                        break
                    got += chunk
                head = got.split(b"\r\n\r\n", 1)[0] + b"\r\n"
                start, *fields = heads[target, ranged]
                self.assertTrue(head.startswith(start), (target, ranged, got[:300]))
                for field in fields:
                    self.assertIn(field, head, (target, ranged))
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                s.close()
        self.assertEqual(healthz(), HEALTHY)
        self.assertEqual(self.svc.proc.poll(), None)


class ManyConnections(unittest.TestCase):
    def test_ten_thousand_idle_connections_then_a_clean_stop(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = 10000 + 512
        if hard < want:
            self.skipTest("descriptor limit too low: %d" % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
        with Service() as svc:
            svc.wait_ready()
            conns = []
            try:
                for _ in range(10000):
                    c = Conn()
                    c.send(b"GET /api/healthz HTTP/1.1\r\nHost: x\r\n\r\n")
                    conns.append(c)
                for c in conns:
                    self.assertEqual(undated(c.read_response().raw), HEALTHY)
                self.assertEqual(healthz(), HEALTHY)
                # Idle after their answers, none of them holds the stop up.
                t0 = time.monotonic()
                self.assertEqual(svc.stop(), 0)
                self.assertLess(time.monotonic() - t0, PROMPT_STOP)
            finally:
                for c in conns:
                    c.close()

    # The sanitizer runtimes need descriptors of their own to check memory before they report on it,
    # and give false reports once this test has taken them all; the plain build runs it.
    @unittest.skipIf(os.environ.get("QUORPY_SANITIZED"), "the sanitizer runtime needs descriptors itself")
    def test_descriptor_exhaustion_is_logged_and_recovers(self):
        with Service() as svc:
            svc.wait_ready()
            subprocess.run(["prlimit", "--pid", str(svc.proc.pid), "--nofile=64:64"], check=True)
            socks = []
            try:
                for _ in range(100):
                    s = socket.create_connection(("127.0.0.1", PORT))
                    socks.append(s)
                wait_until(lambda: any("Accept error" in m for m in svc.log_messages()), what="an Accept error logged")
            finally:
                for s in socks:
                    s.close()

            def answered():
                try:
                    return healthz()
                except (OSError, EOFError):
                    return None  # the service closes connections it took without a descriptor to spare
            self.assertEqual(wait_until(answered, what="an answer once descriptors are free"), HEALTHY)
            self.assertEqual(svc.stop(), 0)


if __name__ == "__main__":
    unittest.main()
