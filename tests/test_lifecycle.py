"""Start-up, stop signals, graceful shutdown and the log lines of the service binary.

Every rule of the stop holds whatever the operator turns on: the rules below run against the service
with each option set, each set in a network namespace of its own and all sets at once."""

import errno
import fcntl
import os
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness import (HEALTHY, LOG_LINE, PROMPT_STOP, SILENT_WAIT, STOP_DEADLINE, Conn, Service, PORT, get, healthz,
                     run_apart, wait_until)

START = "Server started and listening on :8080"
COMPLETE = "Graceful shutdown complete"
STOPPED = "Stopped serving new connections"
DEADLINE_ERROR = "HTTP shutdown error: context deadline exceeded"
SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "site")
METRICS_PORT = 9464
METRICS_ADDR = "127.0.0.1:%d" % METRICS_PORT

# What an operator may turn on, each alone and all together. Each brings threads of its own (the
# access log's writer, the metrics listener) or work of its own on the serving threads.
OPTION_SETS = [
    ("no option", {}),
    ("ACCESS_LOG=1", {"ACCESS_LOG": "1"}),
    ("METRICS_ADDR", {"METRICS_ADDR": METRICS_ADDR}),
    ("FILE_CHANGES=stat", {"FILE_CHANGES": "stat"}),
    ("all of them", {"ACCESS_LOG": "1", "METRICS_ADDR": METRICS_ADDR, "FILE_CHANGES": "stat"}),
]


def accepted(svc, sock):
    """Waits until the service has accepted the connection sock made (sock is returned)."""
    wait_until(lambda: svc.waiting_to_be_accepted() == 0, what="the connection accepted")
    return sock


def check_log(t, svc, env, status, answered):
    """The standard error of a stopped service: the start lines, the lines that end a stop with
    status, nothing else; with the access log on, one access line for each of the answered requests,
    all of them before the last log line."""
    messages, records = svc.split_stderr()
    if env.get("METRICS_ADDR"):
        t.assertEqual(messages[0], "Metrics server listening on " + env["METRICS_ADDR"])
        messages = messages[1:]
    t.assertEqual(messages[0], START)
    if status == 0:
        t.assertIn(COMPLETE, messages)
        t.assertLessEqual(set(messages[1:]), {COMPLETE, STOPPED})
    else:
        t.assertEqual(messages[-1], DEADLINE_ERROR)
        t.assertLessEqual(set(messages[1:-1]), {STOPPED})
    # the start line's own newline is not doubled
    t.assertNotIn(b"\n\n", svc.stderr())
    t.assertEqual(len(records), answered if env.get("ACCESS_LOG") == "1" else 0)
    lines = svc.stderr().split(b"\n")[:-1]
    final = COMPLETE if status == 0 else DEADLINE_ERROR
    last = max(i for i, line in enumerate(lines) if line.endswith(final.encode()))
    t.assertFalse([line for line in lines[last:] if line.startswith(b"{")])


def no_thread_takes_stop_signals(t, svc):
    t.assertEqual(svc.threads_taking(signal.SIGINT, signal.SIGTERM), [])


def ignored(t, svc, *signals):
    """Sends signals to the service during its stop and checks that they stay pending: taken by no
    thread, so neither the default action nor the stop sees them."""
    for sig in signals:
        svc.kill_with(sig)
    wait_until(lambda: svc.proc.poll() is not None or svc.pending(*signals), what="the signals delivered")
    t.assertIsNone(svc.proc.poll(), "a signal sent during the stop ended the process")


# ---- the rules of the stop, each a function of the test case and the option set ----
# They run on threads of their own (run_apart), so they report by raising alone: no subTest.

def each_stop_signal_stops_at_once(t, env):
    """SIGINT is SIGTERM; with nothing in flight the stop is over at once, with its lines."""
    for sig in (signal.SIGTERM, signal.SIGINT):
        with Service(cwd=SITE, env=env) as svc:
            svc.wait_ready()
            with Conn() as c:
                t.assertEqual(c.request("GET", "/app/").status, 200)
                t.assertEqual(healthz(c), HEALTHY)
            no_thread_takes_stop_signals(t, svc)
            t0 = time.monotonic()
            t.assertEqual(svc.stop(sig), 0, sig.name)
            t.assertLess(time.monotonic() - t0, PROMPT_STOP, sig.name)
            check_log(t, svc, env, 0, answered=2)


def idle_connections_are_closed_at_once(t, env):
    with Service(cwd=SITE, env=env) as svc:
        svc.wait_ready()
        conns = [Conn() for _ in range(5)]
        for c in conns:
            t.assertEqual(healthz(c), HEALTHY)
        t0 = time.monotonic()
        t.assertEqual(svc.stop(), 0)
        t.assertLess(time.monotonic() - t0, PROMPT_STOP)
        for c in conns:
            t.assertTrue(c.is_closed())
            c.close()
        check_log(t, svc, env, 0, answered=5)


def silent_connection_closes_at_five_seconds(t, env):
    with Service(cwd=SITE, env=env) as svc:
        svc.wait_ready()
        s = accepted(svc, socket.create_connection(("127.0.0.1", PORT)))
        t0 = time.monotonic()
        t.assertEqual(svc.stop(), 0)
        elapsed = time.monotonic() - t0
        # From its accept, which came just before t0; and not held to the deadline.
        t.assertGreater(elapsed, SILENT_WAIT - 1)
        t.assertLess(elapsed, STOP_DEADLINE - 1)
        s.close()
        check_log(t, svc, env, 0, answered=0)


def request_in_flight_finishes_whatever_signals_follow(t, env):
    with Service(cwd=SITE, env=env) as svc:
        svc.wait_ready()
        body = b'{"body": "a kerfuffle"}'
        c = Conn()
        c.send(b"POST /api/validate_quorp HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body) + body[:5])
        wait_until(lambda: svc.has_read(c.sock), what="the request's bytes read")
        svc.kill_with(signal.SIGTERM)
        wait_until(lambda: svc.waiting_to_be_accepted() is None, what="the listener closed by the stop")
        # Now that the main flow no longer waits for a signal, any thread that takes one would end
        # the process by its default action.
        no_thread_takes_stop_signals(t, svc)
        ignored(t, svc, signal.SIGTERM, signal.SIGINT)
        # new connections are refused once the stop has begun
        with t.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
        if env.get("METRICS_ADDR"):
            # the metrics listener serves through the stop
            with Conn(port=METRICS_PORT) as m:
                t.assertEqual(m.request("GET", "/metrics").status, 200)
        c.send(body[5:])
        resp = c.read_response()
        t.assertEqual(resp.status, 200)
        t.assertEqual(resp.body, b'{"cleaned_body":"a ****"}\n')
        t.assertEqual(svc.wait(), 0)
        c.close()
        check_log(t, svc, env, 0, answered=1)


def request_past_the_deadline_ends_with_status_1(t, env):
    with Service(cwd=SITE, env=env) as svc:
        svc.wait_ready()
        c = Conn(timeout=20)
        c.send(b"POST /api/validate_quorp HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{")
        wait_until(lambda: svc.has_read(c.sock), what="the request's bytes read")
        t0 = time.monotonic()
        svc.kill_with(signal.SIGTERM)
        wait_until(lambda: svc.waiting_to_be_accepted() is None, what="the listener closed by the stop")
        ignored(t, svc, signal.SIGINT, signal.SIGTERM)
        t.assertEqual(svc.wait(timeout=2 * STOP_DEADLINE), 1)
        elapsed = time.monotonic() - t0
        # Ended by the deadline: not before it, and not long after.
        t.assertGreater(elapsed, STOP_DEADLINE - 0.5)
        t.assertLess(elapsed, STOP_DEADLINE + 4)
        t.assertTrue(c.is_closed())
        c.close()
        check_log(t, svc, env, 1, answered=0)


RULES = [each_stop_signal_stops_at_once, idle_connections_are_closed_at_once, silent_connection_closes_at_five_seconds,
         request_in_flight_finishes_whatever_signals_follow, request_past_the_deadline_ends_with_status_1]


class StopRules(unittest.TestCase):
    def test_every_rule_with_every_option_set(self):
        def rules_with(env):
            def job():
                out = []
                for rule in RULES:
                    try:
                        rule(self, env)
                        out.append(None)
                    except Exception as e:  # reported below, against the rule and the option set
                        out.append(e)
                return out
            return job

        outcomes = run_apart([rules_with(env) for _, env in OPTION_SETS])
        for (name, _), (errors, crash) in zip(OPTION_SETS, outcomes):
            with self.subTest(options=name):
                if crash is not None:
                    raise crash
            for rule, err in zip(RULES, errors or []):
                with self.subTest(options=name, rule=rule.__name__):
                    if err is not None:
                        raise err


# ---- a standard error that nobody reads ----

def unread_pipe():
    """A pipe whose read end the test keeps and does not read while the service runs."""
    r, w = os.pipe()
    return r, w


def fill(fd):
    """Writes to fd until it takes no more."""
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    try:
        while True:
            os.write(fd, b"x" * 4095 + b"\n")
    except BlockingIOError:
        pass
    finally:
        fcntl.fcntl(fd, fcntl.F_SETFL, flags)


def drain(fd):
    out = b""
    os.set_blocking(fd, False)
    try:
        while chunk := os.read(fd, 65536):
            out += chunk
    except BlockingIOError:
        pass
    return out


def load(requests, clients=4):
    def client():
        with Conn() as c:
            for _ in range(requests // clients):
                c.request("GET", "/api/healthz")
    threads = [threading.Thread(target=client) for _ in range(clients)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()


class UnreadStandardError(unittest.TestCase):
    """The deadline of the stop holds for standard error too: a stop ends by it, with the status that
    the HTTP shutdown gives, even when standard error is a full pipe that nobody reads; what could not
    be written is lost, and what was written is whole lines."""

    def run_case(self, env, fill_it, in_flight):
        r, w = unread_pipe()
        try:
            with Service(cwd=SITE, env=env, stderr_to=w) as svc:
                svc.wait_ready()
                if fill_it:
                    fill(w)
                else:
                    # enough access lines to fill the pipe many times over, and more left in the buffers
                    load(8000)
                c = None
                if in_flight:
                    c = Conn(timeout=20)
                    c.send(b"POST /api/validate_quorp HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{")
                    wait_until(lambda: svc.has_read(c.sock), what="the request's bytes read")
                t0 = time.monotonic()
                svc.kill_with(signal.SIGTERM)
                try:
                    status = svc.wait(timeout=STOP_DEADLINE + 10)
                except subprocess.TimeoutExpired:
                    self.fail("still running %g s after the stop signal" % (time.monotonic() - t0))
                elapsed = time.monotonic() - t0
                if c is not None:
                    c.close()
        finally:
            os.close(w)
            written = drain(r)
            os.close(r)
        self.assertEqual(status, 1 if in_flight else 0)
        self.assertLess(elapsed, STOP_DEADLINE + 2)
        # every line that came out came out whole
        for line in written.split(b"\n")[:-1]:
            if not fill_it or not line.startswith(b"xxxx"):
                self.assertTrue(line.startswith(b"{\"time\":") or LOG_LINE.match(line), line[:200])
        self.assertTrue(written.endswith(b"\n"))

    def test_stop_ends_by_the_deadline(self):
        cases = [
            # (options, who fills the pipe: the service's access lines or the test, a request in flight)
            ({"ACCESS_LOG": "1"}, False, False),
            ({"ACCESS_LOG": "1"}, False, True),
            ({}, True, False),
            ({}, True, True),
        ]
        outcomes = run_apart([lambda case=case: self.run_case(*case) for case in cases])
        for case, (_, err) in zip(cases, outcomes):
            with self.subTest(options=case[0], filled_by_test=case[1], in_flight=case[2]):
                if err is not None:
                    raise err


# ---- a metrics address that is not up yet ----

def ip(*args):
    subprocess.run(["ip", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class LateMetricsAddress(unittest.TestCase):
    """The metrics listener starts on a host address that no interface holds yet, as after a start
    before DHCP is done, and answers there once the address comes up."""

    def run_case(self):
        # Loopback holds 127.0.0.1 alone in this namespace, not all of 127.0.0.0/8; 127.0.0.2 comes
        # up later.
        ip("addr", "del", "127.0.0.1/8", "dev", "lo")
        ip("addr", "add", "127.0.0.1/32", "dev", "lo")
        late = "127.0.0.2"
        with socket.socket() as probe, self.assertRaises(OSError) as refused:
            probe.bind((late, 0))
        self.assertEqual(refused.exception.errno, errno.EADDRNOTAVAIL)
        addr = "%s:%d" % (late, METRICS_PORT)
        with Service(cwd=SITE, env={"METRICS_ADDR": addr}) as svc:
            svc.wait_ready()
            self.assertEqual(healthz(), HEALTHY)
            with self.assertRaises(OSError):
                socket.create_connection((late, METRICS_PORT), timeout=1).close()
            ip("addr", "add", late + "/32", "dev", "lo")
            with Conn(host=late, port=METRICS_PORT) as c:
                page = c.request("GET", "/metrics")
            self.assertEqual(page.status, 200)
            self.assertIn(b"quorpy_requests_total", page.body)
            self.assertEqual(svc.stop(), 0)
            messages = svc.log_messages()
            self.assertEqual(messages[:2], ["Metrics server listening on " + addr, START])
            self.assertIn(COMPLETE, messages)

    def test_serves_once_the_address_comes_up(self):
        if os.geteuid() != 0:
            self.skipTest("changing the addresses of loopback needs root")
        [(_, err)] = run_apart([self.run_case])
        if err is not None:
            raise err


class StartUp(unittest.TestCase):
    def test_port_taken_is_a_fatal_serve_error(self):
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("", PORT))
        blocker.listen()
        try:
            with Service() as svc:
                self.assertEqual(svc.wait(timeout=10), 1)
                self.assertEqual(svc.log_messages(),
                                 [START, "HTTP Server error: listen tcp :8080: bind: address already in use"])
        finally:
            blocker.close()

    def test_database_url_never_causes_a_connection(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        listener.setblocking(False)
        port = listener.getsockname()[1]
        urls = [None, "", "not a connection string %%% ::", "postgres://user:secret@127.0.0.1:%d/db?sslmode=disable" % port,
                "host=127.0.0.1 port=%d user=x password=secret" % port]
        try:
            for url in urls:
                with self.subTest(url=url):
                    env = {} if url is None else {"DB_URL": url}
                    with Service(env=env) as svc:
                        svc.wait_ready()
                        self.assertEqual(healthz(), HEALTHY)
                        self.assertEqual(get("POST", "/api/validate_quorp", body=b'{"body":"x"}').status, 200)
                        self.assertEqual(svc.stop(), 0)
                        self.assertNotIn(b"secret", svc.stderr())
                    with self.assertRaises(BlockingIOError):
                        listener.accept()
        finally:
            listener.close()


if __name__ == "__main__":
    unittest.main()
