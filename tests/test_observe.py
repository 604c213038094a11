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
import time
import unittest

from harness import LOG_LINE, Conn, Service, undated, wait_until

METRICS_PORT = 9464
ADDR = "127.0.0.1:%d" % METRICS_PORT
START = "Server started and listening on :8080"
SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "site")


def scrape(path="/metrics", method="GET"):
    """The answer on the metrics listener. For the metrics page, once no request is in flight: an
    answer is counted once its last byte has been handed to the kernel, which can be after the client
    has read it, so a page scraped at once may not count it yet."""
    end = time.monotonic() + 5
    while True:
        with Conn(port=METRICS_PORT) as c:
            r = c.request(method, path)
        if path != "/metrics" or method != "GET" or r.status != 200 or time.monotonic() > end:
            return r
        if samples(r.body).get("quorpy_requests_in_flight", 0) == 0:
            return r
        time.sleep(0.01)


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
        accepted = samples(scrape().body)["quorpy_connections_accepted_total"]  # the harness's readiness probe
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
            self.assertEqual(s["quorpy_visits_since_reset"], 3)
            self.assertEqual(s["quorpy_visits_total"], 3)
            # this connection and the three held ones
            self.assertEqual(s["quorpy_open_connections"], 4)
            # The harness's readiness probe may be counted after the first scrape or before it.
            self.assertIn(s["quorpy_connections_accepted_total"] - accepted, (4, 5))
            self.assertEqual(s["quorpy_requests_in_flight"], 0)
            for h in held:
                h.close()
            want = {
                ("/app/", "200"): 2, ("/app/", "404"): 1, ("/app/", "304"): 0,
                ("none", "307"): 1, ("none", "404"): 1, ("none", "405"): 1,  # the redirect of /app, 404 and 405
                ("POST /api/validate_quorp", "200"): 1, ("GET /api/healthz", "200"): 3,
                ("GET /admin/metrics", "200"): 0,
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
            self.assertEqual((s["quorpy_visits_since_reset"], s["quorpy_visits_total"]), (1, 4))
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
                                       "duration_ms", "user_agent", "referer", "forwarded_for", "proxy"])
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


def raw_exchange(data):
    """Sends data on a fresh connection and reads until the server closes it."""
    s = socket.create_connection(("127.0.0.1", 8080))
    s.sendall(data)
    got = b""
    try:
        while True:
            b = s.recv(65536)
            if not b:
                break
            got += b
    except ConnectionResetError:
        pass
    s.close()
    return got


def histogram_quantile(q, buckets):
    """Prometheus's histogram_quantile over [(le, cumulative count)], linear within the bucket."""
    buckets = sorted(buckets)
    total = buckets[-1][1]
    rank = q * total
    lower, below = 0.0, 0
    for le, count in buckets:
        if count >= rank:
            if le == float("inf"):
                return lower
            return lower + (le - lower) * (rank - below) / max(count - below, 1)
        lower, below = le, count
    return lower


class Refused(unittest.TestCase):
    """Requests the HTTP server answers by itself count and get their line like every other."""

    def test_every_refused_request_is_counted_and_logged(self):
        kinds = [
            (b"GET /app/ HTTP/1.1\r\nHost: a\r\nBad Field\r\n\r\n", 400),
            (b"GET /app/ HTTP/2.0\r\nHost: a\r\n\r\n", 505),
            (b"GET /app/ HTTP/1.1\r\nHost: a\r\nX: " + b"x" * (1100 * 1024) + b"\r\n\r\n", 431),
        ]
        with Service(cwd=SITE, env={"METRICS_ADDR": ADDR, "ACCESS_LOG": "1"}) as svc:
            svc.wait_ready()
            wait_until(lambda: b"Metrics server listening" in svc.stderr(), what="the metrics line")
            accepted = samples(scrape().body)["quorpy_connections_accepted_total"]
            for i in range(120):
                data, status = kinds[i % 3]
                self.assertTrue(raw_exchange(data).startswith(b"HTTP/1.1 %d " % status))

            def counted():
                s = samples(scrape().body)
                return {code: s['quorpy_requests_total{route="-",code="%d"}' % code] for code in (400, 431, 505)}

            wait_until(lambda: sum(counted().values()) == 120, what="120 refused requests counted")
            self.assertEqual(counted(), {400: 40, 431: 40, 505: 40})
            s = samples(scrape().body)
            self.assertEqual(s['quorpy_request_duration_seconds_count{route="-"}'], 120)
            # The harness's readiness probe may be counted after the first scrape or before it.
            self.assertIn(s["quorpy_connections_accepted_total"] - accepted, (120, 121))
            self.assertEqual(s["quorpy_requests_in_flight"], 0)
            self.assertEqual(svc.stop(), 0)
            _, records = split_stderr(svc)
        self.assertEqual(sorted(r["status"] for r in records), [400] * 40 + [431] * 40 + [505] * 40)
        for r in records:
            self.assertEqual((r["method"], r["target"]), ("GET", "/app/"))
            self.assertEqual(r["proto"], "HTTP/2.0" if r["status"] == 505 else "HTTP/1.1")


class Latency(unittest.TestCase):
    """The histogram's p99, read as Prometheus reads it, against the client's own measure.

    The server's time runs from the kernel's receipt of the request to handing over the answer's
    last byte, so it lies inside the client's; on a loaded machine the client's own send and
    wake-up add to its measure. Allowed: 20% of the client's p99 plus 150 us, the width of a
    bucket at this scale and the client's own overhead."""

    def p99s(self):
        """The p99 of 400 /app/ requests as Prometheus computes it from the buckets, and as the
        client measured it."""
        with Service(cwd=SITE, env={"METRICS_ADDR": ADDR}) as svc:
            svc.wait_ready()
            wait_until(lambda: b"Metrics server listening" in svc.stderr(), what="the metrics line")
            times = []
            request = b"GET /app/ HTTP/1.1\r\nHost: a\r\n\r\n"
            size = os.path.getsize(os.path.join(SITE, "index.html"))
            with socket.create_connection(("127.0.0.1", 8080)) as s:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                for _ in range(400):
                    t0 = time.perf_counter()
                    s.sendall(request)
                    got = b""
                    while not (b"\r\n\r\n" in got and len(got) - got.index(b"\r\n\r\n") - 4 >= size):
                        got += s.recv(65536)
                    times.append(time.perf_counter() - t0)
            times.sort()
            client_p99 = times[int(0.99 * len(times)) - 1]
            wait_until(lambda: samples(scrape().body)['quorpy_request_duration_seconds_count{route="/app/"}'] == 400,
                       what="400 requests counted")
            s = samples(scrape().body)
            buckets = []
            for k, v in s.items():
                m = re.match(r'quorpy_request_duration_seconds_bucket\{route="/app/",le="([^"]+)"\}$', k)
                if m:
                    buckets.append((float(m.group(1)), v))
            return histogram_quantile(0.99, buckets), client_p99

    def test_p99_from_the_buckets_follows_the_clients(self):
        # The four slowest of 400 round trips are what a p99 is made of, and on a loaded machine one
        # of them may be the client's own wait for a core, which the service cannot see: a run whose
        # figures differ is measured again, and the buckets must follow the client in one of three.
        seen = []
        for _ in range(3):
            prom_p99, client_p99 = self.p99s()
            seen.append("histogram p99 %.6f s, client p99 %.6f s" % (prom_p99, client_p99))
            if abs(prom_p99 - client_p99) < 0.2 * client_p99 + 150e-6:
                return
        self.fail("; ".join(seen))


class ForwardedFor(unittest.TestCase):
    def lines(self, env, headers):
        with Service(cwd=SITE, env=dict(env, ACCESS_LOG="1")) as svc:
            svc.wait_ready()
            with Conn() as c:
                c.request("GET", "/api/healthz", headers=headers)
            self.assertEqual(svc.stop(), 0)
            return split_stderr(svc)[1]

    def test_the_client_comes_from_x_forwarded_for_only_through_a_trusted_proxy(self):
        chain = {"X-Forwarded-For": "203.0.113.9, 198.51.100.3, 10.1.2.3"}
        cases = [
            # (TRUSTED_PROXIES, headers, client, proxy)
            ("", chain, "127.0.0.1", None),
            ("192.0.2.0/24", chain, "127.0.0.1", None),  # the peer is not one: the field is only logged
            ("127.0.0.1", chain, "10.1.2.3", "127.0.0.1"),
            ("127.0.0.0/8, 10.0.0.0/8", chain, "198.51.100.3", "127.0.0.1"),
            ("127.0.0.1,10.1.2.3,198.51.100.3,203.0.113.9", chain, "203.0.113.9", "127.0.0.1"),  # all trusted
            ("::1, 127.0.0.1/32", {"X-Forwarded-For": "[2001:db8::7]:443"}, "2001:db8::7", "127.0.0.1"),
            ("127.0.0.1", {"X-Forwarded-For": "unknown, 10.1.2.3"}, "10.1.2.3", "127.0.0.1"),
            ("127.0.0.1", {}, "127.0.0.1", None),
        ]
        for trusted, headers, client, proxy in cases:
            with self.subTest(trusted=trusted, headers=headers):
                (r,) = self.lines({"TRUSTED_PROXIES": trusted}, headers)
                self.assertEqual((r["client"], r["proxy"]), (client, proxy))
                self.assertEqual(r["forwarded_for"], headers.get("X-Forwarded-For"))
                self.assertEqual(r["client_port"] is None, proxy is not None)

    def test_long_fields_are_cut_with_a_mark(self):
        (r,) = self.lines({}, {"User-Agent": "u" * 70000, "Referer": "r" * 2000})
        self.assertEqual(r["user_agent"], "u" * 1024 + "\u2026[cut]")
        self.assertEqual(r["referer"], "r" * 1024 + "\u2026[cut]")

    def test_a_bad_setting_ends_the_start_with_one_line(self):
        for value, problem in (("10.0.0.0/33", '"10.0.0.0/33" has no prefix length from 0 to 32'),
                               ("10.0.0.1,,::1", "an empty item"),
                               ("proxy.example", '"proxy.example" is no IP address or network')):
            with self.subTest(value=value), Service(env={"TRUSTED_PROXIES": value}) as svc:
                self.assertEqual(svc.wait(), 1)
                self.assertEqual(svc.log_messages(), [
                    'Invalid TRUSTED_PROXIES "%s": %s (want IP addresses or networks, comma-separated, such as '
                    "10.0.0.0/8,::1)" % (value, problem)])


if __name__ == "__main__":
    unittest.main()


def data_segments_in(sock):
    """Segments with data the socket has received (tcp_info's tcpi_data_segs_in)."""
    info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 160)
    return int.from_bytes(info[152:156], "little")


class Pipelined(unittest.TestCase):
    """Answers to requests that came together go out together, each reported as its own."""

    def test_answers_share_sends_and_each_keeps_its_status_and_bytes(self):
        index = os.path.getsize(os.path.join(SITE, "index.html"))
        batch = [  # (request, method, target, status, body bytes)
            (b"GET /api/healthz HTTP/1.1\r\nHost: a\r\nUser-Agent: one\r\n\r\n", "GET", "/api/healthz", 200, 2),
            (b"GET /nope HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/nope", 404, 19),
            (b"HEAD /app/ HTTP/1.1\r\nHost: a\r\nUser-Agent: three\r\n\r\n", "HEAD", "/app/", 200, 0),
            (b"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "OPTIONS", "*", 200, 0),
            (b"GET /app/ HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/app/", 200, index),
            (b"DELETE /api/healthz HTTP/1.1\r\nHost: a\r\n\r\n", "DELETE", "/api/healthz", 405, None),
        ]
        with Service(cwd=SITE, env={"ACCESS_LOG": "1"}) as svc:
            svc.wait_ready()
            with Conn() as c:
                c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                c.request("GET", "/api/healthz")  # the connection is set up and served once
                before = data_segments_in(c.sock)
                c.send(b"".join(req for req, *_ in batch))
                got = [c.read_response(head=method == "HEAD") for _, method, *_ in batch]
                sent = data_segments_in(c.sock) - before
                port = c.sock.getsockname()[1]
            svc.kill_with(signal.SIGTERM)
            self.assertEqual(svc.wait(), 0)
            _, records = split_stderr(svc)
        self.assertEqual([r.status for r in got], [s for *_, s, _ in batch])
        self.assertLess(sent, len(batch))
        mine = [r for r in records if r["client_port"] == port][1:]
        self.assertEqual([(r["method"], r["target"], r["status"]) for r in mine],
                         [(m, t, s) for _, m, t, s, _ in batch])
        for r, (_, _, _, _, n), answer in zip(mine, batch, got):
            self.assertEqual(r["bytes"], len(answer.body) if n is None else n)
        self.assertEqual([r["user_agent"] for r in mine], ["one", None, "three", None, None, None])
