"""The router's own answers and the health check, over the wire, byte for byte."""

import email.utils
import os
import unittest

from harness import HEALTHY, Conn, ServiceCase, get, healthz, raw_exchange

PLAIN = "text/plain; charset=utf-8"
HTML = "text/html; charset=utf-8"
NOT_FOUND = b"404 page not found\n"
NOT_ALLOWED = b"Method Not Allowed\n"


def redirect_body(target):
    esc = target.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&#34;").replace("'", "&#39;")
    return ('<a href="%s">Temporary Redirect</a>.\n\n' % esc).encode()


class Routes(ServiceCase):
    def check(self, resp, status, headers, body):
        self.assertEqual(resp.status, status, resp)
        date = resp.all("Date")
        self.assertEqual(len(date), 1, resp)
        self.assertTrue(date[0].endswith(" GMT"), date)
        self.assertIsNotNone(email.utils.parsedate_to_datetime(date[0]))
        for name, value in headers.items():
            if value is None:
                self.assertEqual(resp.all(name), [], (name, resp))
            else:
                self.assertEqual(resp.all(name), [value], (name, resp))
        if body is not None:
            self.assertEqual(resp.body, body)

    def test_table(self):
        not_allowed = lambda allow: {"Allow": allow, "Content-Type": PLAIN, "X-Content-Type-Options": "nosniff",
                                     "Content-Length": "19"}
        not_found = {"Content-Type": PLAIN, "X-Content-Type-Options": "nosniff", "Content-Length": "19"}
        cases = [
            ("GET", "/api/healthz", 200, {"Content-Type": PLAIN, "Content-Length": "2"}, b"OK"),
            ("HEAD", "/api/healthz", 200, {"Content-Type": PLAIN, "Content-Length": "2"}, b""),
            ("POST", "/api/healthz", 405, not_allowed("GET, HEAD"), NOT_ALLOWED),
            ("get", "/api/healthz", 405, not_allowed("GET, HEAD"), NOT_ALLOWED),
            ("DELETE", "/api/healthz", 405, not_allowed("GET, HEAD"), NOT_ALLOWED),
            ("POST", "/admin/metrics", 405, not_allowed("GET, HEAD"), NOT_ALLOWED),
            ("GET", "/admin/reset", 405, not_allowed("POST"), NOT_ALLOWED),
            ("GET", "/api/validate_quorp", 405, not_allowed("POST"), NOT_ALLOWED),
            ("HEAD", "/admin/reset", 405, not_allowed("POST"), b""),
            ("GET", "/api/healthz/", 404, not_found, NOT_FOUND),
            ("GET", "/", 404, not_found, NOT_FOUND),
            ("POST", "/admin", 404, not_found, NOT_FOUND),
            ("PUT", "/api", 404, not_found, NOT_FOUND),
            ("GET", "/API/HEALTHZ", 404, not_found, NOT_FOUND),
            ("GET", "/app", 307, {"Location": "/app/", "Content-Type": HTML, "Content-Length": "41"}, redirect_body("/app/")),
            ("HEAD", "/app", 307, {"Location": "/app/", "Content-Type": HTML, "Content-Length": None}, b""),
            ("POST", "/app?x=1", 307, {"Location": "/app/?x=1", "Content-Length": "0", "Content-Type": None}, b""),
            ("GET", "/api//healthz?x=1", 307, {"Location": "/api/healthz?x=1", "Content-Type": HTML},
             redirect_body("/api/healthz?x=1")),
            ("GET", "/app/../admin/metrics", 307, {"Location": "/admin/metrics"}, redirect_body("/admin/metrics")),
            ("GET", "/api/%68ealthz", 200, {"Content-Type": PLAIN, "Content-Length": "2"}, b"OK"),
        ]
        with Conn() as c:
            for method, target, status, headers, body in cases:
                with self.subTest(method=method, target=target):
                    self.check(c.request(method, target), status, headers, body)

    def test_star_target_is_rejected_and_closes(self):
        with Conn() as c:
            resp = c.request("GET", "*")
            self.check(resp, 400, {"Connection": "close", "Content-Length": "0"}, b"")
            self.assertTrue(c.is_closed())

    def test_options_star_is_answered_by_the_server(self):
        with Conn() as c:
            resp = c.request("OPTIONS", "*")
            self.check(resp, 200, {"Content-Length": "0"}, b"")
            self.assertEqual(healthz(c), HEALTHY)

    def test_redirect_location_never_carries_raw_unsafe_bytes(self):
        out, _ = raw_exchange(b"GET //api/healthz?a=<b>\"\xff\xc3\xa9 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        head = out.split(b"\r\n\r\n", 1)[0]
        self.assertTrue(head.startswith(b"HTTP/1.1 307 "), out)
        loc = [l for l in head.split(b"\r\n") if l.lower().startswith(b"location:")][0]
        self.assertTrue(all(0x21 <= b < 0x7F for b in loc[len(b"Location: "):]), loc)

    def test_pipelined_requests_are_answered_in_order(self):
        with Conn() as c:
            c.send(b"GET /api/healthz HTTP/1.1\r\nHost: x\r\n\r\n"
                   b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
                   b"HEAD /api/healthz HTTP/1.1\r\nHost: x\r\n\r\n"
                   b"GET /api/healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertEqual(c.read_response().body, b"OK")
            self.assertEqual(c.read_response().status, 404)
            self.assertEqual(c.read_response(head=True).header("Content-Length"), "2")
            last = c.read_response()
            self.assertEqual((last.body, last.header("Connection")), (b"OK", "close"))
            self.assertTrue(c.is_closed())


if __name__ == "__main__":
    unittest.main()
