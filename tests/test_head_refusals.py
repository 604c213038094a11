"""Request heads the service refuses, or answers once and then closes, seen from the wire: every
refusal is one answer with a Date (but the fixed 431), with no body after HEAD, and nothing sent
after the refused head is ever answered."""

import re
import unittest

from harness import ServiceCase, raw_exchange

SMUGGLED = b"GET /api/healthz HTTP/1.1\r\nHost: x\r\n\r\n"
DATE = re.compile(rb"\r\nDate: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT\r\n")


def split_answer(out):
    head, sep, body = out.partition(b"\r\n\r\n")
    return head + sep, body


class Refusals(ServiceCase):
    def test_refused_heads_get_one_dated_answer_and_the_connection_closes(self):
        # name, request (followed by a request that must never be answered), status line, body
        bad = (b"HTTP/1.1 400 Bad Request", b"400 Bad Request")
        cases = [
            ("Content-Length list of equal values",
             b"POST /api/validate_quorp HTTP/1.1\r\nHost: x\r\nContent-Length: 1000,1000\r\n\r\n", *bad),
            ("Content-Length twice with equal values",
             b"POST /api/validate_quorp HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}", *bad),
            ("absolute form with a stray bracket", b"PUT s://]ufd/: HTTP/1.1\r\nHost: x\r\n\r\n", *bad),
            ("absolute form with an empty host", b"GET http:///api/healthz HTTP/1.1\r\nHost: x\r\n\r\n", *bad),
            ("Host that is no authority", b"GET /api/healthz HTTP/1.1\r\nHost: [::1\r\n\r\n", *bad),
            ("HEAD refused", b"HEAD /api/healthz HTTP/1.1\r\nContent-Length: 1, 1\r\nHost: x\r\n\r\n",
             b"HTTP/1.1 400 Bad Request", b""),
            ("HEAD without Host", b"HEAD /api/healthz HTTP/1.1\r\n\r\n", b"HTTP/1.1 400 Bad Request", b""),
            ("unknown transfer coding",
             b"POST /api/validate_quorp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
             b"HTTP/1.1 501 Not Implemented", b"501 Not Implemented"),
            ("HTTP/2.0 request line", b"GET /api/healthz HTTP/2.0\r\nHost: x\r\n\r\n",
             b"HTTP/1.1 505 HTTP Version Not Supported", b"505 HTTP Version Not Supported"),
            ("HEAD in HTTP/2.0", b"HEAD /api/healthz HTTP/2.0\r\nHost: x\r\n\r\n",
             b"HTTP/1.1 505 HTTP Version Not Supported", b""),
        ]
        for name, request, status_line, body in cases:
            with self.subTest(name):
                out, closed = raw_exchange(request + SMUGGLED, wait=3)
                self.assertTrue(closed, out)
                head, got_body = split_answer(out)
                self.assertTrue(head.startswith(status_line + b"\r\n"), out)
                self.assertRegex(head, DATE)
                self.assertIn(b"\r\nConnection: close\r\n", head)
                self.assertEqual(got_body, body)  # and so nothing after it either

    def test_framing_lookalikes_are_answered_and_the_connection_closes(self):
        # A proxy that took the lookalike for the real field would have sent the chunked body on;
        # here the body is not part of the request, and neither is what follows: one answer only.
        for field in (b"Transfer_Encoding: chunked", b"Transfer--Encoding: chunked", b"Transfer-Encoding-: chunked",
                      b"Content_Length: 5", b"Content_-Length: 5"):
            with self.subTest(field):
                request = b"GET /api/healthz HTTP/1.1\r\nHost: x\r\n" + field + b"\r\n\r\n0\r\n\r\n" + SMUGGLED
                out, closed = raw_exchange(request, wait=3)
                self.assertTrue(closed, out)
                self.assertEqual(out.count(b"HTTP/1.1 "), 1, out)
                self.assertTrue(out.startswith(b"HTTP/1.1 200 OK\r\n"), out)
                self.assertIn(b"\r\nConnection: close\r\n", out)
                self.assertTrue(out.endswith(b"\r\n\r\nOK"), out)

    def test_neighbours_stay_accepted(self):
        cases = [
            ("raw UTF-8 in the path", b"GET /app/caf\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 404 Not Found"),
            ("absolute form", b"GET http://example.com:8080/api/healthz HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 200 OK"),
            ("IPv6 Host", b"GET /api/healthz HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", b"HTTP/1.1 200 OK"),
            ("one Content-Length", b"POST /api/validate_quorp HTTP/1.1\r\nHost: x\r\nContent-Length: 15\r\n\r\n"
                                   b'{"body":"hi!"}\n', b"HTTP/1.1 200 OK"),
        ]
        for name, request, status_line in cases:
            with self.subTest(name):
                out, closed = raw_exchange(request + SMUGGLED, wait=1)
                self.assertFalse(closed, out)  # kept open for the next request
                self.assertTrue(out.startswith(status_line + b"\r\n"), out)
                self.assertEqual(out.count(b"HTTP/1.1 "), 2, out)


if __name__ == "__main__":
    unittest.main()
