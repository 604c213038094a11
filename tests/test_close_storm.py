"""Close storms: rounds of many connections, each given an answer that closes it and then closed or
reset by the client around the server's own deadlines (the linger after a closing answer above
all), and a graceful stop under the same churn. The service must neither crash nor draw a sanitizer
report, and every answer must arrive whole."""

import heapq
import os
import random
import resource
import selectors
import signal
import socket
import struct
import time
import unittest

from harness import HEALTHY, Service, PORT, healthz

SANITIZED = bool(os.environ.get("QUORPY_SANITIZED"))
# A sanitizer reports a freed record touched in the first rounds; without one, only a crash tells,
# which takes the freed memory to have been reused in between, so more rounds run.
ROUNDS = 6 if SANITIZED else 20
PER_ROUND = 600 if SANITIZED else 1000
LINGER = 0.5  # how long the server reads on after a closing answer before it closes
# Each round opens as the linger deadlines of the round before come due, so that connections are
# being set up (and their records made) while the old ones end.
ROUND_GAP = LINGER - 0.05
RESET = struct.pack("ii", 1, 0)  # SO_LINGER on with no time: close() sends a reset

OK_200 = b"HTTP/1.1 200 OK\r\n"
# name, request, the answer's status line, how it ends, how many answers; the last one closes.
KINDS = [
    ("Connection: close", b"GET /api/healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", OK_200, b"\r\n\r\nOK", 1),
    ("HTTP/1.0", b"GET /api/healthz HTTP/1.0\r\n\r\n", OK_200, b"\r\n\r\nOK", 1),
    ("malformed", b"GET /api/healthz HTTP/1.1\r\nHost: x\r\nX-A : a\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n",
     b"400 Bad Request", 1),
    ("unknown coding", b"POST /api/validate_quorp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     b"HTTP/1.1 501 Not Implemented\r\n", b"501 Not Implemented", 1),
    # Far more body announced than the server drains: it answers from what it read, then closes.
    ("large unread body", b"POST /api/validate_quorp HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n"
     b'{"body":"a kerfuffle"}', OK_200, b'{"cleaned_body":"a ****"}\n', 1),
    ("pipelined, the last says close", b"GET /api/healthz HTTP/1.1\r\nHost: x\r\n\r\n"
     b"GET /api/healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", OK_200, b"\r\n\r\nOK", 2),
]


def close_after(rng):
    """How long after its answer a connection ends: most around the linger deadline (densest at
    it), some at once and some soon after, while the server still reads."""
    r = rng.random()
    if r < 0.1:
        return 0.0
    if r < 0.2:
        return rng.uniform(0.001, 0.05)
    return rng.triangular(LINGER - 0.05, LINGER + 0.05)


class Churn:
    """Client connections on one selector. Each sends its request at once and reads the answer to
    the end of the stream; then, at its planned time, half close (FIN) and half send a few bytes
    and reset."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.sel = selectors.DefaultSelector()
        self.due = []  # (time, sequence, socket, reset): the planned ends
        self.seq = 0
        self.live = 0
        self.opened = 0
        self.errors = []
        # Once set, refused connections, answers that never began and answers cut short to their
        # first are the stop's doing.
        self.stopping = False

    def open(self):
        kind = KINDS[self.opened % len(KINDS)]
        self.opened += 1
        s = socket.socket()
        try:
            s.connect(("127.0.0.1", PORT))
            s.sendall(kind[1])
        except OSError as e:
            s.close()
            self.problem(kind, b"", e)
            return
        s.setblocking(False)
        self.live += 1
        self.sel.register(s, selectors.EVENT_READ, [kind, b"", self.rng.random() < 0.5, close_after(self.rng)])

    def problem(self, kind, got, what):
        if self.stopping and not got:
            return
        if len(self.errors) < 20:
            self.errors.append("%s: %r after %r" % (kind[0], what, got[:300]))

    def readable(self, s, state, now):
        kind, got, reset, after = state
        while True:
            try:
                data = s.recv(65536)
            except BlockingIOError:
                state[1] = got
                return
            except OSError as e:
                self.problem(kind, got, e)
                self.sel.unregister(s)
                self.end(s, False)
                return
            if not data:
                break
            got += data
        self.sel.unregister(s)
        answers = got.count(b"HTTP/1.1 ")
        if not (got.startswith(kind[2]) and got.endswith(kind[3]) and
                (answers == kind[4] or self.stopping and 1 <= answers < kind[4])):
            self.problem(kind, got, "a wrong answer")
        if after == 0:
            self.end(s, reset)
        else:
            self.seq += 1
            heapq.heappush(self.due, (now + after, self.seq, s, reset))

    def end(self, s, reset):
        if reset:
            try:
                s.send(b"0123456789")
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
            except OSError:
                pass  # the server has closed already
        s.close()
        self.live -= 1

    def turn(self, until):
        """Serves the connections until `until` (polling them once at least) or none is left."""
        while True:
            now = time.monotonic()
            while self.due and self.due[0][0] <= now:
                _, _, s, reset = heapq.heappop(self.due)
                self.end(s, reset)
            if self.live == 0:
                return
            wait = until - now
            if self.due:
                wait = min(wait, self.due[0][0] - now)
            ready = self.sel.select(max(wait, 0))
            now = time.monotonic()  # the nearest this process knows to when the answers were sent
            for key, _ in ready:
                self.readable(key.fileobj, key.data, now)
            if now >= until:
                return

    def open_many(self, n):
        for i in range(n):
            self.open()
            if i % 8 == 7:
                self.turn(0)  # take the answers that came, so that their times are close

    def finish(self, timeout):
        """Serves the connections until each has ended; those left after timeout are errors."""
        self.turn(time.monotonic() + timeout)
        for key in list(self.sel.get_map().values()):
            self.problem(key.data[0], key.data[1], "no end of the answer")
            key.fileobj.close()
        for _, _, s, _ in self.due:
            s.close()
        self.sel.close()


class CloseStorm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # About two rounds of connections are open at once, in this process and in the service.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = 4 * PER_ROUND + 512
        if hard < want:
            raise unittest.SkipTest("descriptor limit too low: %d" % hard)
        if soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    def start(self):
        # On two cores each loop carries half the connections, so its turns are long enough for a
        # deadline that expires and a connection's last event to meet in one, as on a small host.
        svc = Service(cores=2)
        self.addCleanup(svc.close)
        svc.wait_ready()
        return svc

    def assert_no_report(self, svc, what):
        # The runtimes stop the process after their first report (ASan with status 1, TSan 66).
        report = svc.sanitizer_report()
        if report is not None:
            self.fail("%s: sanitizer report (status %r):\n%s" % (what, svc.proc.poll(), report[:6000]))

    def assert_alive_and_clean(self, svc, what):
        self.assert_no_report(svc, what)
        status = svc.proc.poll()
        if status is not None:
            self.fail("%s: the service ended with status %d:\n%s" % (what, status, svc.stderr()[-3000:].decode("latin-1")))

    def test_rounds_of_connections_closed_and_reset_around_the_linger_deadline(self):
        svc = self.start()
        churn = Churn(seed=1)
        t0 = time.monotonic()
        for n in range(ROUNDS):
            churn.turn(t0 + n * ROUND_GAP)
            churn.open_many(PER_ROUND)
            self.assert_alive_and_clean(svc, "by round %d" % (n + 1))
        churn.finish(30)
        self.assert_alive_and_clean(svc, "after the rounds")
        self.assertEqual(churn.errors, [])
        self.assertEqual(healthz(), HEALTHY)
        self.assertEqual(svc.stop(), 0)
        self.assert_no_report(svc, "at the stop")

    def test_graceful_stop_under_churn(self):
        svc = self.start()
        churn = Churn(seed=2)
        rate = PER_ROUND  # new connections a second
        t0 = time.monotonic()
        # Connections keep coming for a while after the signal: they are refused, while those
        # already accepted are answered (the last answer saying close), lingered over and closed.
        while time.monotonic() - t0 < 2.0:
            now = time.monotonic()
            if not churn.stopping and now - t0 >= 1.5:
                churn.stopping = True
                svc.kill_with(signal.SIGTERM)
            while churn.opened < rate * (now - t0):
                churn.open()
            churn.turn(now + 0.005)
        churn.finish(10)
        status = svc.wait(timeout=15)
        self.assert_no_report(svc, "the stop under churn")
        self.assertEqual(status, 0, svc.stderr()[-3000:])
        self.assertIn("Graceful shutdown complete", svc.log_messages())
        self.assertEqual(churn.errors, [])


if __name__ == "__main__":
    unittest.main()
