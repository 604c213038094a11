"""What operators may turn on: the metrics listener (METRICS_ADDR) and the access log (ACCESS_LOG=1).

Neither changes a byte of the answers on port 8080, and with both off the log is as it always was.
The metrics page is checked with Prometheus's own promtool where it is installed."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import unittest

from harness import LOG_LINE, Conn, Service, undated, wait_until

METRICS_PORT = 9464
ADDR = "127.0.0.1:%d" % METRICS_PORT
START = "Server started and listening on :8080"
SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "site")


def scrape(path="/metrics", method="GET"):
    with Conn(port=METRICS_PORT) as c:
        return c.request(method, path)


def samples(page):
    """name{labels} -> value (a float) of every sample line."""
    out = {}
    for line in page.decode().splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            out[key] = float(value)
    return out


def split_stderr(svc):
    """(log messages, access-log records) of the service's standard error, every line one or the other."""
    return svc.split_stderr()


def visits(conn):
    body = conn.request("GET", "/admin/metrics").body
    return int(re.search(rb"visited (-?\d+) times", body).group(1))


class Metrics(unittest.TestCase):
    def setUp(self):
        self.svc = Service(cwd=SITE, env={"METRICS_ADDR": ADDR})
        self.addCleanup(self.svc.close)
        self.svc.wait_ready()
        wait_until(lambda: b"Metrics server listening" in self.svc.stderr(), what="the metrics line")

    def test_page_counts_visits_requests_and_connections(self):
        with Conn() as c:
            for target in ("/app/", "/app/assets/logo.png", "/app/missing", "/app", "/nope"):
                c.request("GET", target)
            c.request("DELETE", "/api/healthz")
            c.request("POST", "/api/validate_quorp", body=b'{"body": "x"}')
            held = [Conn() for _ in range(3)]
            for h in held:
                h.request("GET", "/api/healthz")
            r = scrape()
            self.assertEqual(r.status, 200)
            self.assertEqual(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8")
            s = samples(r.body)
            self.assertEqual(s["quorpy_visits"], 3)
            self.assertEqual(s["quorpy_visits_total"], 3)
            # this connection and the three held ones
            self.assertEqual(s["quorpy_open_connections"], 4)
            for h in held:
                h.close()
            want = {
                ("/app/", "2xx"): 2, ("/app/", "4xx"): 1, ("/app/", "3xx"): 0,
                ("none", "3xx"): 1, ("none", "4xx"): 2,  # the redirect of /app, 404 and 405
                ("POST /api/validate_quorp", "2xx"): 1, ("GET /api/healthz", "2xx"): 3,
                ("GET /admin/metrics", "2xx"): 0,
            }
            for (route, code), n in want.items():
                self.assertEqual(s['quorpy_requests_total{route="%s",code="%s"}' % (route, code)], n, (route, code))
            self.assertEqual(s['quorpy_request_duration_seconds_count{route="/app/"}'], 3)
            self.assertEqual(s['quorpy_request_duration_seconds_bucket{route="/app/",le="+Inf"}'], 3)
            self.assertEqual(s['quorpy_build_info{version="0.1.0"}'], 1)
            self.assertGreater(s["process_resident_memory_bytes"], 1 << 20)
            self.assertGreater(s["process_open_fds"], 3)
            self.assertAlmostEqual(s["process_start_time_seconds"], os.stat("/proc/%d" % self.svc.proc.pid).st_mtime, delta=60)

            # a reset zeroes the admin page's count and the gauge, never the counter
            self.assertEqual(c.request("POST", "/admin/reset").status, 200)
            c.request("GET", "/app/")
            s = samples(scrape().body)
            self.assertEqual((s["quorpy_visits"], s["quorpy_visits_total"]), (1, 4))
            self.assertEqual(visits(c), 1)

    def test_promtool_accepts_the_page(self):
        if shutil.which("promtool") is None:
            self.skipTest("no promtool (Debian's prometheus package)")
        with Conn() as c:
            for target in ("/app/", "/nope", "/api/healthz"):
                c.request("GET", target)
        out = subprocess.run(["promtool", "check", "metrics"], input=scrape().body, capture_output=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertEqual(out.stdout + out.stderr, b"")  # no lint remarks either

    def test_each_port_keeps_to_its_own_routes(self):
        with Conn() as c:
            self.assertEqual(c.request("GET", "/metrics").status, 404)
        for method, path, status in (("GET", "/", 404), ("GET", "/api/healthz", 404), ("POST", "/metrics", 405),
                                     ("HEAD", "/metrics", 200)):
            self.assertEqual(scrape(path, method).status, status, (method, path))
        # scrapes are no requests of the service
        s = samples(scrape().body)
        self.assertEqual(sum(v for k, v in s.items() if k.startswith("quorpy_requests_total")), 1)  # the GET /metrics above

    def test_graceful_stop_keeps_its_lines(self):
        self.assertEqual(self.svc.stop(), 0)
        messages, records = split_stderr(self.svc)
        self.assertEqual(records, [])
        self.assertEqual(messages[:2], ["Metrics server listening on " + ADDR, START])
        self.assertIn("Graceful shutdown complete", messages)
        self.assertLessEqual(set(messages[2:]), {"Graceful shutdown complete", "Stopped serving new connections"})


# The same requests against the service with every setting off and with both on: the answers must
# be the same bytes (the Date values aside).
EXCHANGES = [
    ("GET", "/app/", {}, b""), ("HEAD", "/app/assets/logo.png", {}, b""), ("GET", "/app/missing", {}, b""),
    ("GET", "/app", {}, b""), ("GET", "/app/assets/logo.png", {"Range": "bytes=0-9"}, b""),
    ("GET", "/admin/metrics", {}, b""), ("DELETE", "/admin/reset", {}, b""),
    ("POST", "/api/validate_quorp", {}, b'{"body": "a fornax"}'), ("POST", "/api/validate_quorp", {}, b"{"),
    ("GET", "/api/healthz", {}, b""), ("GET", "//api/../api/healthz", {}, b""), ("OPTIONS", "*", {}, b""),
    ("GET", "/metrics", {}, b""), ("POST", "/admin/reset", {}, b""), ("GET", "/admin/metrics", {}, b""),
]


class Unchanged(unittest.TestCase):
    def answers(self, env):
        with Service(cwd=SITE, env=env) as svc:
            svc.wait_ready()
            with Conn() as c:
                out = [undated(c.request(m, t, headers=h, body=b).raw) for m, t, h, b in EXCHANGES]
            self.assertEqual(svc.stop(), 0)
            return out, split_stderr(svc)[0]

    def test_answers_are_the_same_bytes_with_either_setting(self):
        plain, plain_log = self.answers({})
        self.assertEqual(plain_log[0], START)
        for env in ({"METRICS_ADDR": ADDR, "ACCESS_LOG": "1"}, {"ACCESS_LOG": "0", "METRICS_ADDR": ""}):
            with self.subTest(env=env):
                got, log = self.answers(env)
                for want, have, ex in zip(plain, got, EXCHANGES):
                    self.assertEqual(have, want, ex)
                if env.get("METRICS_ADDR") == "":  # off, spelt out
                    # "Stopped serving new connections" may come before or after the last line, or
                    # not at all.
                    def drop(lines):
                        return [line for line in lines if line != "Stopped serving new connections"]

                    self.assertEqual(drop(log), drop(plain_log))

    def test_bad_settings_end_the_start_with_one_line(self):
        cases = [
            ({"METRICS_ADDR": "9464"}, 'Invalid METRICS_ADDR "9464": no port (want host:port, such as 127.0.0.1:9464)'),
            ({"METRICS_ADDR": "127.0.0.1:"}, 'Invalid METRICS_ADDR "127.0.0.1:": the port is not a number (want host:port, such as 127.0.0.1:9464)'),
            ({"METRICS_ADDR": "127.0.0.1:0"}, 'Invalid METRICS_ADDR "127.0.0.1:0": the port is not from 1 to 65535 (want host:port, such as 127.0.0.1:9464)'),
            ({"METRICS_ADDR": "::1:9464"}, 'Invalid METRICS_ADDR "::1:9464": an IPv6 address needs brackets (want host:port, such as 127.0.0.1:9464)'),
            ({"METRICS_ADDR": "127.0.0.1:9465"}, "Metrics server error: listen tcp 127.0.0.1:9465: bind: address already in use"),
            ({"ACCESS_LOG": "yes"}, 'Invalid ACCESS_LOG "yes": want 1 (on) or 0 (off)'),
        ]
        blocker = socket.socket()
        self.addCleanup(blocker.close)
        blocker.bind(("127.0.0.1", 9465))
        blocker.listen()
        for env, line in cases:
            with self.subTest(env=env), Service(env=env) as svc:
                self.assertEqual(svc.wait(), 1)
                self.assertEqual(svc.log_messages(), [line])


class AccessLog(unittest.TestCase):
    def test_one_line_per_request_all_out_before_the_last_line(self):
        with Service(cwd=SITE, env={"ACCESS_LOG": "1"}) as svc:
            svc.wait_ready()
            with Conn() as c:
                c.request("GET", "/app/", headers={"User-Agent": 'probe "1"'})
                c.request("HEAD", "/app/assets/logo.png")
                c.request("GET", "/nope?q=%41")
                port = c.sock.getsockname()[1]
            six = socket.create_connection(("::1", 8080))
            six.sendall(b"GET /api/healthz HTTP/1.0\r\n\r\n")
            while six.recv(65536):
                pass
            six.close()
            # a burst from several clients just before the stop: every line must come out
            def burst():
                with Conn() as b:
                    for _ in range(500):
                        b.request("GET", "/api/healthz")
            threads = [threading.Thread(target=burst) for _ in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            svc.kill_with(signal.SIGTERM)
            self.assertEqual(svc.wait(), 0)
            lines = svc.stderr().split(b"\n")[:-1]
            messages, records = split_stderr(svc)
        self.assertEqual(len(records), 4 + 2000)
        # every access line before the last log line
        last = max(i for i, line in enumerate(lines) if line.endswith(b"Graceful shutdown complete"))
        self.assertTrue(all(not line.startswith(b"{") for line in lines[last:]))
        self.assertEqual(messages[0], START)
        # Lines of one connection come in its order; those of connections on other threads may come
        # before or after them.
        first = [r for r in records if r["client"] == "127.0.0.1" and r["client_port"] == port]
        for r in records:
            self.assertEqual(list(r), ["time", "client", "client_port", "method", "target", "proto", "status", "bytes",
                                       "duration_ms", "user_agent"])
            self.assertRegex(r["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            self.assertGreaterEqual(r["duration_ms"], 0)
        self.assertEqual([(r["client"], r["client_port"]) for r in first], [("127.0.0.1", port)] * 3)
        self.assertEqual([(r["method"], r["target"], r["status"], r["bytes"], r["user_agent"]) for r in first], [
            ("GET", "/app/", 200, os.path.getsize(os.path.join(SITE, "index.html")), 'probe "1"'),
            ("HEAD", "/app/assets/logo.png", 200, 0, None),
            ("GET", "/nope?q=%41", 404, 19, None),
        ])
        six_records = [r for r in records if r["client"] == "::1"]
        self.assertEqual([(r["proto"], r["target"]) for r in six_records], [("HTTP/1.0", "/api/healthz")])


if __name__ == "__main__":
    unittest.main()
