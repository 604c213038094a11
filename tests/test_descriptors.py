"""Low descriptor limits: the service either refuses to start, with one clear line and exit status
1, or it serves; out of descriptors it keeps answering, letting go of cached files and of the
connections idle longest, and closes what it cannot take instead of leaving it waiting."""

import os
import re
import socket
import threading
import time
import unittest

from harness import HEALTHY, PORT, SILENT_WAIT, Conn, Service, healthz, wait_until

METRICS_PORT = 9464
METRICS = {"METRICS_ADDR": "127.0.0.1:%d" % METRICS_PORT}
START = "Server started and listening on :8080"
TOO_FEW = re.compile(r"^Too few file descriptors: the limit \(ulimit -n\) is (\d+), "
                     r"and serving on (\d+) threads needs at least (\d+)$")


def scrape(conn=None):
    """The metrics page's samples, name{labels} -> value, on conn or a connection of its own."""
    if conn is None:
        with Conn(port=METRICS_PORT) as c:
            return scrape(c)
    r = conn.request("GET", "/metrics")
    assert r.status == 200, r
    return {k: float(v) for k, v in (line.rsplit(" ", 1) for line in r.body.decode().splitlines()
                                     if line and not line.startswith("#"))}


def started(svc):
    """Waits until svc serves on port 8080 (True) or has exited (False)."""
    def settled():
        if svc.proc.poll() is not None:
            return "exited"
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=0.5).close()
            return "serving"
        except OSError:
            return None
    return wait_until(settled, what="the service to serve or exit") == "serving"


class Start(unittest.TestCase):
    def test_every_limit_either_serves_or_refuses_with_a_clear_line(self):
        # From limits that cannot even hold the listeners up to ones with room to spare: nothing in
        # between may log its start and then serve nothing.
        refused, served = [], []
        for limit in range(6, 49):
            with self.subTest(limit=limit), Service(env=METRICS, cores=2, max_fds=limit) as svc:
                if not started(svc):
                    self.assertEqual(svc.wait(), 1)
                    messages = svc.log_messages()
                    self.assertEqual(len(messages), 1, messages)
                    m = TOO_FEW.match(messages[0])
                    self.assertIsNotNone(m, messages)
                    self.assertEqual((int(m.group(1)), int(m.group(2))), (limit, 2))
                    self.assertGreater(int(m.group(3)), limit)
                    refused.append(limit)
                    continue
                self.assertEqual(healthz(), HEALTHY)
                self.assertEqual(scrape()["process_max_fds"], limit)
                self.assertEqual(svc.stop(), 0)
                served.append(limit)
        # A clean split: refused below some limit, served from there on.
        self.assertTrue(refused and served, (refused, served))
        self.assertLess(max(refused), min(served))

    def test_without_metrics_the_listener_it_does_not_have_is_not_counted(self):
        # The lowest limit that serves without the metrics listener is below the one with it.
        def lowest(env):
            for limit in range(6, 49):
                with Service(env=env, cores=2, max_fds=limit) as svc:
                    if started(svc):
                        self.assertEqual(healthz(), HEALTHY)
                        return limit
                    self.assertEqual(svc.wait(), 1)
            self.fail("never served")
        self.assertLess(lowest({}), lowest(METRICS))


class SmallFiles(unittest.TestCase):
    def test_distinct_files_under_a_low_limit_are_all_answered(self):
        with Service(cores=4, max_fds=64) as svc:
            names = ["f%03d.txt" % i for i in range(240)]
            for n in names:
                with open(os.path.join(svc.cwd, n), "wb") as f:
                    f.write(n.encode() * 8)
            time.sleep(0.1)  # old enough to be kept open
            svc.wait_ready()
            statuses = {}

            def fetch(part):
                with Conn() as c:
                    for n in part:
                        r = c.request("GET", "/app/" + n)
                        statuses[n] = r.status
                        self.assertEqual(r.status != 200 or r.body, n.encode() * 8 if r.status == 200 else True)

            threads = [threading.Thread(target=fetch, args=(names[i::2],)) for i in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(len(statuses), 240)
            self.assertEqual({n: s for n, s in statuses.items() if s != 200}, {})
            # A new connection is taken at once, with the cache at its share.
            self.assertEqual(healthz(), HEALTHY)
            self.assertEqual(svc.stop(), 0)
            self.assertIsNone(svc.sanitizer_report())


class Exhaustion(unittest.TestCase):
    """A limit of 40 and 100 clients that hold connections: more than the limit can hold."""

    def setUp(self):
        self.svc = Service(env=METRICS, cores=2, max_fds=40)
        self.assertTrue(started(self.svc), self.svc.stderr())
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        # Every connection closed to make room was counted out: the stop finds none left.
        status = self.svc.stop()
        self.assertEqual(status, 0, self.svc.stderr()[-4000:])
        report = self.svc.sanitizer_report()
        self.svc.close()
        self.assertIsNone(report, report)

    def test_idle_keep_alive_clients_make_room_for_new_ones(self):
        monitor = Conn()
        scraper = Conn(port=METRICS_PORT)
        self.assertEqual(healthz(monitor), HEALTHY)
        for i in range(100):
            c = Conn()
            self.clients.append(c)
            # Every new client is answered: the connections idle longest are closed for it.
            self.assertEqual(healthz(c), HEALTHY, i)
            # A monitor that polls on its own connection keeps it: it is never the one idle longest.
            self.assertEqual(healthz(monitor), HEALTHY, i)
            if i % 10 == 9:
                scrape(scraper)
        closed = sum(1 for c in self.clients if c.is_closed(wait=0.2))
        self.assertGreater(closed, 0)
        s = scrape(scraper)
        self.assertGreater(s['quorpy_accept_errors_total{kind="descriptors"}'], 0)
        self.assertEqual(s['quorpy_accept_errors_total{kind="memory"}'], 0)
        # The process's own figures need a descriptor to be read, and are left out when none is free.
        self.assertLessEqual(s.get("process_open_fds", 0), 40)
        self.assertEqual(healthz(monitor), HEALTHY)

    def test_silent_clients_get_a_close_not_a_wait(self):
        monitor = Conn()
        scraper = Conn(port=METRICS_PORT)
        self.assertEqual(healthz(monitor), HEALTHY)
        scrape(scraper)
        for _ in range(100):
            self.clients.append(socket.create_connection(("127.0.0.1", PORT), timeout=5))
        wait_until(lambda: self.svc.waiting_to_be_accepted() == 0 or
                   scrape(scraper)['quorpy_accept_errors_total{kind="descriptors"}'] > 0,
                   what="the service to run out of descriptors")
        # A new connection, while the silent ones have not been silent long enough to count as
        # idle, is answered or closed: never left waiting.
        for _ in range(3):
            try:
                with Conn(timeout=3) as c:
                    self.assertEqual(healthz(c), HEALTHY)
            except (EOFError, ConnectionResetError, BrokenPipeError):
                pass
        # Existing connections keep working throughout.
        s = scrape(scraper)
        self.assertGreater(s['quorpy_accept_errors_total{kind="descriptors"}'], 0)
        self.assertLessEqual(s.get("process_open_fds", 0), 40)

        # Once silent for as long as a graceful stop waits for them, they count as idle and make
        # room too.
        def new_connection_answered():
            try:
                return healthz() == HEALTHY
            except (EOFError, ConnectionResetError, BrokenPipeError):
                return False
        wait_until(new_connection_answered, timeout=20, what="a new connection to be answered")

    def test_silent_clients_go_before_a_kept_alive_one(self):
        # Idle longer than any of them, the kept-alive connection is still closed after them: a
        # connection that has sent nothing since it opened holds its descriptor for nobody's good.
        kept = Conn()
        self.assertEqual(healthz(kept), HEALTHY)
        for _ in range(15):  # room is left for a few more
            self.clients.append(socket.create_connection(("127.0.0.1", PORT), timeout=5))
        wait_until(lambda: self.svc.waiting_to_be_accepted() == 0, what="the silent clients to be accepted")
        time.sleep(SILENT_WAIT + 0.5)  # until they count as idle
        for i in range(12):  # more than the room left, fewer than the silent clients and the room
            c = Conn()
            self.clients.append(c)
            self.assertEqual(healthz(c), HEALTHY, i)
        self.assertEqual(healthz(kept), HEALTHY)
        self.assertGreater(scrape()['quorpy_accept_errors_total{kind="descriptors"}'], 0)

if __name__ == "__main__":
    unittest.main()
