"""Conditional and range requests over the wire, and a real client resuming and revalidating."""

import email.utils
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import Conn, Service, get


class Ranges(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service()
        cls.data = os.urandom(200_000)
        with open(os.path.join(cls.svc.cwd, "file.bin"), "wb") as f:
            f.write(cls.data)
        open(os.path.join(cls.svc.cwd, "empty"), "wb").close()
        os.mkdir(os.path.join(cls.svc.cwd, "dir"))
        open(os.path.join(cls.svc.cwd, "dir", "a.txt"), "wb").close()
        cls.svc.wait_ready()
        cls.lm = get("GET", "/app/file.bin").header("Last-Modified")

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.svc.close()

    def test_range_table(self):
        n = len(self.data)
        cases = [
            ("bytes=0-9", 206, "bytes 0-9/%d" % n, self.data[:10]),
            ("bytes=-5", 206, "bytes %d-%d/%d" % (n - 5, n - 1, n), self.data[-5:]),
            ("bytes=199990-", 206, "bytes 199990-%d/%d" % (n - 1, n), self.data[199990:]),
            ("bytes=100-999999", 206, "bytes 100-%d/%d" % (n - 1, n), self.data[100:]),
            ("bytes=%d-" % n, 416, "bytes */%d" % n, b"invalid range: failed to overlap\n"),
            ("bytes=5-1", 416, None, b"invalid range\n"),
            ("pages=1-2", 200, None, self.data),  # a unit this server does not know: ignored
            ("bytes=0-150000,100000-199999", 200, None, self.data),
        ]
        with Conn() as c:
            for rng, status, content_range, body in cases:
                with self.subTest(rng):
                    resp = c.request("GET", "/app/file.bin", headers={"Range": rng})
                    self.assertEqual(resp.status, status, resp)
                    self.assertEqual(resp.header("Content-Range"), content_range)
                    self.assertEqual(resp.body, body)
                    if status == 416:
                        self.assertIsNone(resp.header("Last-Modified"))
            resp = c.request("GET", "/app/empty", headers={"Range": "bytes=5-"})
            self.assertEqual((resp.status, resp.body), (200, b""))

    def test_when_a_range_is_ignored(self):
        n = len(self.data)
        one_byte_ranges = "bytes=" + ",".join(["0-0"] * 262000)  # a head of about 1 MiB
        cases = [
            ("GET", {"Range": "items=0-1"}, 200, None, self.data),
            ("POST", {"Range": "bytes=0-1"}, 200, None, self.data),
            ("PUT", {"Range": "bytes=0-1", "If-Range": self.lm}, 200, None, self.data),
            ("DELETE", {"Range": "bytes=%d-" % n}, 200, None, self.data),
            ("PATCH", {"Range": "bytes=0-1"}, 200, None, self.data),
            ("HEAD", {"Range": "bytes=0-1"}, 206, "bytes 0-1/%d" % n, b""),
            ("GET", {"Range": "bytes=0-1", "If-Range": self.lm}, 206, "bytes 0-1/%d" % n, self.data[:2]),
            ("GET", {"Range": one_byte_ranges}, 200, None, self.data),
            ("GET", {"Range": "bytes=0-0,2-2,4-4"}, 206, None, None),
        ]
        with Conn() as c:
            for method, headers, status, content_range, body in cases:
                with self.subTest(method=method, headers={k: v[:40] for k, v in headers.items()}):
                    resp = c.request(method, "/app/file.bin", headers=headers)
                    self.assertEqual(resp.status, status, resp)
                    self.assertEqual(resp.header("Content-Range"), content_range)
                    if body is not None:
                        self.assertEqual(resp.body, body)
            # A listing is judged by If-Modified-Since alone; If-None-Match, which it has no entity tag
            # for, is not evaluated ("*" included) but still rules out If-Modified-Since.
            lm = c.request("GET", "/app/dir/").header("Last-Modified")
            for method, headers, status in [("GET", {"If-Modified-Since": lm}, 304),
                                            ("GET", {"If-None-Match": '"x"', "If-Modified-Since": lm}, 200),
                                            ("GET", {"If-None-Match": "*"}, 200),
                                            ("HEAD", {"If-None-Match": "*"}, 200),
                                            ("POST", {"If-None-Match": "*"}, 200),
                                            ("GET", {"If-None-Match": "*", "If-Modified-Since": lm}, 200)]:
                with self.subTest(listing=headers, method=method):
                    resp = c.request(method, "/app/dir/", headers=headers)
                    self.assertEqual(resp.status, status, resp)
                    if status == 200 and method != "HEAD":
                        self.assertTrue(resp.body.startswith(b"<!doctype html>"), resp)

    def test_multipart_parts_match_the_file(self):
        resp = get("GET", "/app/file.bin", headers={"Range": "bytes=0-99, 1000-1999, -10"})
        self.assertEqual(resp.status, 206)
        ctype = resp.header("Content-Type")
        self.assertTrue(ctype.startswith("multipart/byteranges; boundary="), ctype)
        boundary = ctype.split("boundary=", 1)[1].encode()
        self.assertEqual(int(resp.header("Content-Length")), len(resp.body))
        parts = resp.body.split(b"--" + boundary)
        self.assertEqual(parts[-1].strip(), b"--")
        got = []
        for part in parts[1:-1]:
            head, payload = part.split(b"\r\n\r\n", 1)
            fields = dict(l.split(b": ", 1) for l in head.strip(b"\r\n").split(b"\r\n"))
            first, last = fields[b"Content-Range"].split(b" ")[1].split(b"/")[0].split(b"-")
            self.assertEqual(fields[b"Content-Type"], b"application/octet-stream")
            payload = payload[:-2] if payload.endswith(b"\r\n") else payload
            self.assertEqual(payload, self.data[int(first):int(last) + 1])
            got.append((int(first), int(last)))
        n = len(self.data)
        self.assertEqual(got, [(0, 99), (1000, 1999), (n - 10, n - 1)])
        # a second answer picks a fresh boundary
        again = get("GET", "/app/file.bin", headers={"Range": "bytes=0-1,3-4"})
        self.assertNotEqual(again.header("Content-Type"), ctype)

    def test_conditional_table(self):
        lm = get("GET", "/app/file.bin").header("Last-Modified")
        t = email.utils.parsedate_to_datetime(lm).timestamp()
        older = email.utils.formatdate(t - 3600, usegmt=True)
        newer = email.utils.formatdate(t + 3600, usegmt=True)
        cases = [
            ("GET", {"If-Modified-Since": lm}, 304),
            ("HEAD", {"If-Modified-Since": lm}, 304),
            ("GET", {"If-Modified-Since": older}, 200),
            ("POST", {"If-Modified-Since": lm}, 200),
            ("GET", {"If-Modified-Since": "not a date"}, 200),
            ("GET", {"If-None-Match": '"x"', "If-Modified-Since": lm}, 200),
            ("GET", {"If-None-Match": "*"}, 304),
            ("POST", {"If-None-Match": "*"}, 412),
            ("GET", {"If-Match": '"x"'}, 412),
            ("GET", {"If-Match": "*"}, 200),
            ("GET", {"If-Unmodified-Since": older}, 412),
            ("GET", {"If-Unmodified-Since": newer}, 200),
            ("GET", {"If-Match": "*", "If-Unmodified-Since": older}, 200),
            ("GET", {"Range": "bytes=0-0", "If-Range": lm}, 206),
            ("GET", {"Range": "bytes=0-0", "If-Range": older}, 200),
            ("GET", {"Range": "bytes=0-0", "If-Range": '"tag"'}, 200),
        ]
        with Conn() as c:
            for method, headers, status in cases:
                with self.subTest(method=method, headers=headers):
                    resp = c.request(method, "/app/file.bin", headers=headers)
                    self.assertEqual(resp.status, status, resp)
                    if status == 304:
                        for h in ("Content-Type", "Content-Length", "Content-Encoding"):
                            self.assertIsNone(resp.header(h))
                        self.assertEqual(resp.header("Last-Modified"), lm)

    def test_fields_on_several_lines(self):
        # Several lines of one field: a date field is then a list of dates and is ignored; If-Match
        # and If-None-Match are read as one list. The lines go out as sent, one after the other.
        lm = self.lm
        dir_lm = get("GET", "/app/dir/").header("Last-Modified")
        older = email.utils.formatdate(email.utils.parsedate_to_datetime(lm).timestamp() - 3600, usegmt=True)
        cases = [
            ("/app/file.bin", [("If-Modified-Since", lm)], 304),
            ("/app/file.bin", [("If-Modified-Since", lm), ("If-Modified-Since", lm)], 200),
            ("/app/file.bin", [("If-Unmodified-Since", older)], 412),
            ("/app/file.bin", [("If-Unmodified-Since", older), ("If-Unmodified-Since", older)], 200),
            ("/app/file.bin", [("If-Match", "*"), ("If-Match", '"x"')], 412),
            ("/app/file.bin", [("If-None-Match", "*"), ("If-None-Match", '"x"')], 200),
            ("/app/dir/", [("If-Modified-Since", dir_lm), ("If-Modified-Since", dir_lm)], 200),
        ]
        with Conn() as c:
            for target, lines, status in cases:
                with self.subTest(target=target, lines=lines):
                    head = "GET %s HTTP/1.1\r\nHost: x\r\n" % target
                    head += "".join("%s: %s\r\n" % line for line in lines)
                    c.send((head + "\r\n").encode())
                    resp = c.read_response()
                    self.assertEqual(resp.status, status, resp)

    @unittest.skipUnless(shutil.which("curl"), "curl is not installed")
    def test_curl_resumes_and_revalidates(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "file.bin")
            with open(out, "wb") as f:
                f.write(self.data[:12345])
            # -R stamps the download with the server's Last-Modified, which --time-cond then sends back.
            subprocess.run(["curl", "-sf", "-R", "--continue-at", "-", "-o", out, "http://127.0.0.1:8080/app/file.bin"],
                           check=True)
            with open(out, "rb") as f:
                self.assertEqual(f.read(), self.data)
            code = subprocess.run(["curl", "-s", "-o", os.devnull, "-w", "%{http_code}", "--time-cond", out,
                                   "http://127.0.0.1:8080/app/file.bin"], check=True, capture_output=True).stdout
            self.assertEqual(code, b"304")


if __name__ == "__main__":
    unittest.main()
