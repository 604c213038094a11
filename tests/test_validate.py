"""POST /api/validate_quorp over the wire: the three answers byte for byte, masking and reading."""

import json
import unittest

from harness import Conn, ServiceCase, wait_until

UNDECODABLE = b'{"error":"Unable to deserialize JSON"}\n'
TOO_LONG = b'{"error":"Quorp is too long"}\n'


def ok(text):
    return b'{"cleaned_body":"' + text + b'"}\n'


def body_of(text):
    return json.dumps({"body": text}).encode()


class Validate(ServiceCase):
    def post(self, conn, body, headers=None):
        resp = conn.request("POST", "/api/validate_quorp", headers=headers or {"Content-Type": "application/json"},
                            body=body)
        self.assertEqual(resp.all("Content-Type"), ["application/json"], resp)
        self.assertEqual(resp.header("Content-Length"), str(len(resp.body)), resp)
        return resp

    def test_answers(self):
        euro = "\u20ac"
        cases = [
            ("140 ascii bytes", body_of("a" * 140), 200, ok(b"a" * 140)),
            ("141 bytes", body_of("a" * 141), 400, TOO_LONG),
            ("141 bytes with banned words", body_of(("kerfuffle " * 15)[:141]), 400, TOO_LONG),
            ("46 euro signs", body_of(euro * 46), 200, ok((euro * 46).encode())),
            ("47 euro signs", body_of(euro * 47), 400, TOO_LONG),
            ("70 escaped e-acute", b'{"body":"' + b"\\u00e9" * 70 + b'"}', 200, ok("\u00e9".encode() * 70)),
            ("banned", body_of("kerfuffle"), 200, ok(b"****")),
            ("capitals", body_of("FORNAX Sharbert"), 200, ok(b"**** ****")),
            ("kelvin sign", body_of("\u212aerfuffle"), 200, ok(b"****")),
            ("attached punctuation", body_of("kerfuffle! kerfuffles sharbert,"), 200, ok(b"kerfuffle! kerfuffles sharbert,")),
            ("three banned", body_of("kerfuffle sharbert fornax"), 200, ok(b"**** **** ****")),
            ("tab joins", body_of("kerfuffle\tfoo"), 200, ok(b"kerfuffle\\tfoo")),
            ("newline joins", body_of("kerfuffle\nfoo"), 200, ok(b"kerfuffle\\nfoo")),
            ("spaces kept", body_of(" a  fornax  "), 200, ok(b" a  ****  ")),
            ("empty", body_of(""), 200, ok(b"")),
            ("null body", b'{"body":null}', 200, ok(b"")),
            ("empty object", b"{}", 200, ok(b"")),
            ("top-level null", b"null", 200, ok(b"")),
            ("upper-case key", b'{"BODY":"fornax"}', 200, ok(b"****")),
            ("bytes after the value", b'{"body":"hi"} {"body":"no"} }}} garbage', 200, ok(b"hi")),
            ("empty request body", b"", 400, UNDECODABLE),
            ("white space only", b" \r\n\t ", 400, UNDECODABLE),
            ("number", b'{"body":1}', 400, UNDECODABLE),
            ("true", b'{"body":true}', 400, UNDECODABLE),
            ("object", b'{"body":{}}', 400, UNDECODABLE),
            ("array", b'{"body":[]}', 400, UNDECODABLE),
            ("top-level array", b'["body"]', 400, UNDECODABLE),
            ("top-level string", b'"body"', 400, UNDECODABLE),
            ("escaping", body_of("<a href='x'>&amp;</a> \"q\" \\ \u2028 \x01 / \x7f"), 200,
             ok(b"\\u003ca href='x'\\u003e\\u0026amp;\\u003c/a\\u003e \\\"q\\\" \\\\ \\u2028 \\u0001 / \x7f")),
            ("invalid utf-8", b'{"body":"a\xffb"}', 200, ok("a\ufffdb".encode())),
            ("lone surrogate", b'{"body":"\\ud800"}', 200, ok("\ufffd".encode())),
        ]
        with Conn() as c:
            for name, body, status, answer in cases:
                with self.subTest(name):
                    resp = self.post(c, body)
                    self.assertEqual((resp.status, resp.body), (status, answer))

    def test_content_type_header_is_not_consulted(self):
        with Conn() as c:
            for headers in ({"Content-Type": "text/plain"}, {}):
                resp = self.post(c, body_of("fornax"), headers=headers)
                self.assertEqual((resp.status, resp.body), (200, ok(b"****")))

    def test_chunked_request_body(self):
        with Conn() as c:
            c.send(b"POST /api/validate_quorp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                   b"5\r\n{\"bod\r\n3;ext=1\r\ny\":\r\n9\r\n\"fornax\"}\r\n0\r\nTrailer-Field: x\r\n\r\n")
            resp = c.read_response()
            self.assertEqual((resp.status, resp.body), (200, ok(b"****")))
            self.assertEqual(self.post(c, body_of("again")).body, ok(b"again"))

    def test_large_body_under_an_unknown_key(self):
        size = 100 * 1000 * 1000
        with Conn(timeout=60) as c:
            c.send(b"POST /api/validate_quorp HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % size)
            head = b'{"pad":"'
            tail = b'","body":"a fornax"}'
            c.send(head)
            block = b"x" * (1 << 20)
            left = size - len(head) - len(tail)
            while left > 0:
                n = min(left, len(block))
                c.send(block[:n])
                left -= n
            c.send(tail)
            resp = c.read_response()
            self.assertEqual((resp.status, resp.body), (200, ok(b"a ****")))
            self.assertEqual(self.post(c, body_of("next")).body, ok(b"next"))

    def test_a_broken_chunk_after_the_value_gives_the_same_answer_however_it_arrives(self):
        # The chunk holding the value is read and answered before the broken line after it is
        # reached, in one write or in two; the connection then closes. Sent before the broken line
        # came, the answer cannot say so.
        head = b"POST /api/validate_quorp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        long_text = body_of("a" * 150)
        cases = [
            ("short text", b'c\r\n{"body":"a"}\r\n', 200, ok(b"a")),
            ("150-byte text", b"%x\r\n%s\r\n" % (len(long_text), long_text), 400, TOO_LONG),
        ]
        for name, chunk, status, body in cases:
            for split in (False, True):
                with self.subTest(name, split=split), Conn() as c:
                    if split:
                        c.send(head + chunk)
                        wait_until(lambda: self.svc.has_read(c.sock), what="the first write read")
                        c.send(b"zz\r\n")
                    else:
                        c.send(head + chunk + b"zz\r\n")
                    resp = c.read_response()
                    self.assertEqual((resp.status, resp.body), (status, body))
                    self.assertEqual(resp.header("Connection"), None if split else "close")
                    self.assertTrue(c.is_closed())

    def test_several_validations_on_one_connection_with_trailing_bytes(self):
        with Conn() as c:
            for i in range(5):
                resp = self.post(c, b'{"body":"n%d"}  trailing' % i)
                self.assertEqual(resp.body, ok(b"n%d" % i))


if __name__ == "__main__":
    unittest.main()
