"""Answers that need no more of the request body than has come: each goes out as soon as its handler
is done, whatever of the declared body is still missing; the rest is read afterwards (or the
connection closed), and a graceful stop does not wait for it. An empty line alone is no request."""

import os
import socket
import time
import unittest

from harness import HEALTHY, PROMPT_STOP, SILENT_WAIT, STOP_DEADLINE, Conn, Service, healthz, undated, wait_until

# Long enough for a loaded machine and a sanitizer build; the answers used to wait for ever.
PROMPT_ANSWER = 1.0

VALUE = b'{"body":"a"}'

# (name, request line and fields, the body bytes the handler needs)
HANDLERS = [
    ("health", b"GET /api/healthz HTTP/1.1\r\nHost: x\r\n", b""),
    ("validation", b"POST /api/validate_quorp HTTP/1.1\r\nHost: x\r\n", VALUE),
    ("not found", b"GET /nowhere HTTP/1.1\r\nHost: x\r\n", b""),
    ("wrong method", b"PUT /api/healthz HTTP/1.1\r\nHost: x\r\n", b""),
    ("file", b"GET /app/a.txt HTTP/1.1\r\nHost: x\r\n", b""),
]


def length_framed(sent, missing):
    """A Content-Length body of which sent has come and missing bytes are still to come."""
    return b"Content-Length: %d\r\n\r\n" % (len(sent) + len(missing)) + sent, missing


def chunked_framed(sent, missing_size):
    """A chunked body whose chunks hold sent, of which the last chunk is still to come."""
    head = b"Transfer-Encoding: chunked\r\n\r\n"
    if sent:
        head += b"%x\r\n%s\r\n" % (len(sent), sent)
    rest = b""
    if missing_size:
        rest += b"%x\r\n%s\r\n" % (missing_size, b" " * missing_size)
    return head, rest + b"0\r\n\r\n"


# (name, how the body is framed: (bytes sent with the head, the rest))
RESTS = [
    ("length, 10 bytes missing", lambda need: length_framed(need, b" " * 10)),
    ("length, 100 KiB missing", lambda need: length_framed(need, b" " * 100 * 1024)),
    ("chunked, last chunk missing", lambda need: chunked_framed(need, 0)),
    ("chunked, a chunk and the last missing", lambda need: chunked_framed(need, 1000)),
]


def site():
    svc = Service()
    with open(os.path.join(svc.cwd, "a.txt"), "wb") as f:
        f.write(b"hello from a file\n")
    return svc.wait_ready()


class EarlyAnswers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = site()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.svc.close()

    def whole(self, head, body):
        """The answer, Date blanked, to the request with its whole body sent at once."""
        with Conn() as c:
            c.send(head + body)
            return undated(c.read_response().raw)

    def test_an_answer_never_waits_for_input_it_does_not_need(self):
        for hname, start, need in HANDLERS:
            for rname, frame in RESTS:
                with self.subTest(handler=hname, rest=rname):
                    with_head, rest = frame(need)
                    expected = self.whole(start + with_head, rest)
                    with Conn(timeout=PROMPT_ANSWER) as c:
                        c.send(start + with_head)
                        # The same bytes as when the body comes whole, before any of the rest.
                        self.assertEqual(undated(c.read_response().raw), expected)
                        # The rest is read past, and the connection serves the next request.
                        c.sock.settimeout(10)
                        c.send(rest)
                        self.assertEqual(healthz(c), HEALTHY)

    def test_a_closing_exchange_is_answered_before_the_rest_and_then_closed(self):
        for fields, version in ((b"Connection: close\r\n", b"HTTP/1.1"), (b"", b"HTTP/1.0")):
            for hname, start, need in HANDLERS:
                with self.subTest(handler=hname, version=version, fields=fields):
                    start = start.replace(b"HTTP/1.1", version, 1) + fields
                    with_head, rest = length_framed(need, b" " * 10)
                    with Conn(timeout=PROMPT_ANSWER) as c:
                        c.send(start + with_head)
                        resp = c.read_response()
                        self.assertIn(resp.status, (200, 404, 405))
                        self.assertTrue(c.is_closed(wait=2.0))

    def test_more_than_is_worth_reading_is_answered_alike_and_closes(self):
        # Past 256 KiB still declared the rest is not read at all: the same answer, saying close.
        for hname, start, need in HANDLERS:
            with self.subTest(handler=hname):
                with_head, _ = length_framed(need, b" " * 10)
                expected = self.whole(start + with_head, b" " * 10)
                with_head, _ = length_framed(need, b" " * (300 * 1024))
                with Conn(timeout=PROMPT_ANSWER) as c:
                    c.send(start + with_head)
                    resp = c.read_response()
                    self.assertEqual(resp.header("Connection"), "close")
                    self.assertEqual(undated(resp.raw).replace(b"Connection: close\r\n", b""), expected)
                    self.assertTrue(c.is_closed(wait=2.0))


class StopWithARestUnsent(unittest.TestCase):
    def stop_after(self, svc, conns):
        time.sleep(0.3)
        t0 = time.monotonic()
        self.assertEqual(svc.stop(timeout=2 * STOP_DEADLINE), 0)
        elapsed = time.monotonic() - t0
        self.assertIn("Graceful shutdown complete", svc.log_messages())
        for c in conns:
            self.assertTrue(c.is_closed())
        return elapsed

    def test_an_answered_connection_reading_a_rest_does_not_hold_the_stop(self):
        for hname, start, need in HANDLERS:
            for rname, frame in (RESTS[0], RESTS[2]):
                with self.subTest(handler=hname, rest=rname), site() as svc:
                    with_head, _ = frame(need)
                    c = Conn(timeout=PROMPT_ANSWER)
                    c.send(start + with_head)
                    self.assertIn(c.read_response().status, (200, 404, 405))
                    self.assertLess(self.stop_after(svc, [c]), PROMPT_STOP)
                    c.close()

    def test_empty_lines_alone_are_no_request(self):
        # A new connection that sent only an empty line is held to the five seconds of a silent one.
        with Service() as svc:
            svc.wait_ready()
            c = Conn()
            c.send(b"\r\n")
            wait_until(lambda: svc.has_read(c.sock), what="the empty line read")
            elapsed = self.stop_after(svc, [c])
            self.assertGreater(elapsed, SILENT_WAIT - 1.5)
            self.assertLess(elapsed, STOP_DEADLINE - 1)
            c.close()
        # A kept-alive one that sent an empty line after its request is idle, and closed at once.
        with Service() as svc:
            svc.wait_ready()
            c = Conn()
            self.assertEqual(healthz(c), HEALTHY)
            c.send(b"\r\n\r\n")
            wait_until(lambda: svc.has_read(c.sock), what="the empty lines read")
            self.assertLess(self.stop_after(svc, [c]), PROMPT_STOP)
            c.close()


if __name__ == "__main__":
    unittest.main()
