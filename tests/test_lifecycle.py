"""Start-up, stop signals, graceful shutdown and the log lines of the service binary."""

import signal
import socket
import time
import unittest

from harness import HEALTHY, PROMPT_STOP, SILENT_WAIT, STOP_DEADLINE, Conn, Service, PORT, get, healthz, wait_until

START = "Server started and listening on :8080"


def accepted(svc, sock):
    """Waits until the service has accepted the connection sock made (sock is returned)."""
    wait_until(lambda: svc.waiting_to_be_accepted() == 0, what="the connection accepted")
    return sock


class StopSignals(unittest.TestCase):
    def test_each_stop_signal_shuts_down_cleanly(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig), Service() as svc:
                svc.wait_ready()
                self.assertEqual(healthz(), HEALTHY)
                t0 = time.monotonic()
                self.assertEqual(svc.stop(sig), 0)
                self.assertLess(time.monotonic() - t0, PROMPT_STOP)
                msgs = svc.log_messages()
                self.assertEqual(msgs[0], START)
                self.assertIn("Graceful shutdown complete", msgs)
                self.assertLessEqual(set(msgs[1:]), {"Graceful shutdown complete", "Stopped serving new connections"})
                # the start line's own newline is not doubled
                self.assertNotIn(b"\n\n", svc.stderr())

    def test_request_in_flight_finishes_and_second_signal_changes_nothing(self):
        with Service() as svc:
            svc.wait_ready()
            body = b'{"body": "a kerfuffle"}'
            c = Conn()
            c.send(b"POST /api/validate_quorp HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body) + body[:5])
            wait_until(lambda: svc.has_read(c.sock), what="the request's bytes read")
            svc.kill_with(signal.SIGTERM)
            wait_until(lambda: svc.waiting_to_be_accepted() is None, what="the listener closed by the stop")
            svc.kill_with(signal.SIGINT)
            # new connections are refused once the stop has begun
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            c.send(body[5:])
            resp = c.read_response()
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.body, b'{"cleaned_body":"a ****"}\n')
            self.assertEqual(svc.wait(), 0)
            self.assertIn("Graceful shutdown complete", svc.log_messages())
            c.close()

    def test_idle_keep_alive_connections_do_not_delay_the_stop(self):
        with Service() as svc:
            svc.wait_ready()
            conns = [Conn() for _ in range(5)]
            for c in conns:
                self.assertEqual(healthz(c), HEALTHY)
            t0 = time.monotonic()
            self.assertEqual(svc.stop(), 0)
            self.assertLess(time.monotonic() - t0, PROMPT_STOP)
            for c in conns:
                self.assertTrue(c.is_closed())
                c.close()

    def test_silent_new_connection_delays_the_stop_about_five_seconds(self):
        with Service() as svc:
            svc.wait_ready()
            s = accepted(svc, socket.create_connection(("127.0.0.1", PORT)))
            t0 = time.monotonic()
            self.assertEqual(svc.stop(), 0)
            elapsed = time.monotonic() - t0
            # From its accept, which came just before t0; and not held to the deadline.
            self.assertGreater(elapsed, SILENT_WAIT - 1)
            self.assertLess(elapsed, STOP_DEADLINE - 1)
            s.close()

    def test_request_past_the_deadline_ends_with_the_deadline_error(self):
        with Service() as svc:
            svc.wait_ready()
            c = Conn(timeout=20)
            c.send(b"POST /api/validate_quorp HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{")
            wait_until(lambda: svc.has_read(c.sock), what="the request's bytes read")
            t0 = time.monotonic()
            svc.kill_with(signal.SIGTERM)
            self.assertEqual(svc.wait(timeout=2 * STOP_DEADLINE), 1)
            elapsed = time.monotonic() - t0
            # Ended by the deadline: not before it, and not long after.
            self.assertGreater(elapsed, STOP_DEADLINE - 0.5)
            self.assertLess(elapsed, STOP_DEADLINE + 4)
            msgs = svc.log_messages()
            self.assertEqual(msgs[-1], "HTTP shutdown error: context deadline exceeded")
            self.assertNotIn("Graceful shutdown complete", msgs)
            self.assertTrue(c.is_closed())
            c.close()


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
