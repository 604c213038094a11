"""What a client can make the service hold with a request head it never finishes: for each shape of
head just under the 1,052,672-byte limit, two dozen connections are held open and the resident
memory they cost is measured; once they all close, the memory must come back."""

import os
import time
import unittest

from harness import HEALTHY, MAX_REQUEST_HEAD, Conn, Service, healthz

CONNS = 24
MIB = 1024 * 1024
PER_CONNECTION = 2.5 * MIB  # any head within the limit, whatever its shape
AFTER_CLOSE = 64 * MIB      # resident memory after the heads close, over what it was before them


def head_of(prefix, field, size):
    """The request line and as many copies of field as fit in size bytes, left unfinished."""
    n = (size - len(prefix)) // len(field)
    return prefix + field * n


START = b"GET /api/healthz HTTP/1.1\r\nHost: x\r\n"
SIZE = MAX_REQUEST_HEAD - 12 * 1024  # unfinished, and under the limit, so the server keeps waiting

# name, the head
SHAPES = [
    ("one long field", START + b"X-Long: " + b"v" * (SIZE - len(START) - 8)),
    ("many empty fields", head_of(START, b"a:\r\n", SIZE)),
    ("many short fields", head_of(START, b"X-Field-Name: short value\r\n", SIZE)),
    ("many long names", head_of(START, b"X-" + b"n" * 998 + b": v\r\n", SIZE)),
]


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


def settle(svc, socks, timeout=20.0):
    """Waits until the server has read every byte sent and its resident memory stops moving."""
    pid = svc.proc.pid
    end = time.monotonic() + timeout
    while time.monotonic() < end and not svc.has_read(*socks):
        time.sleep(0.05)
    last = rss_bytes(pid)
    while time.monotonic() < end:
        time.sleep(0.3)
        now = rss_bytes(pid)
        if abs(now - last) < 256 * 1024:
            return now
        last = now
    return rss_bytes(pid)


def open_heads(head, n):
    """n connections that have each sent head; their sockets."""
    conns = [Conn(timeout=30) for _ in range(n)]
    for c in conns:
        c.send(head)
    return [c.sock for c in conns]


def warm_up():
    """Ordinary traffic first, so the serving threads and their pools are in their steady state."""
    for _ in range(50):
        with Conn() as c:
            assert healthz(c) == HEALTHY


@unittest.skipIf(os.environ.get("QUORPY_SANITIZED"), "sanitizer runtimes keep freed memory in quarantine")
class HeadMemory(unittest.TestCase):
    def test_shapes_are_within_the_limit(self):
        for name, head in SHAPES:
            self.assertLess(len(head), MAX_REQUEST_HEAD, name)
            self.assertGreater(len(head), MAX_REQUEST_HEAD - 16 * 1024, name)

    def test_each_shape_costs_about_its_size_per_connection(self):
        # A fresh service for each shape, so memory one shape left free cannot hide another's cost.
        for name, head in SHAPES:
            with self.subTest(name), Service() as svc:
                svc.wait_ready()
                warm_up()
                before = settle(svc, [])
                socks = open_heads(head, CONNS)
                try:
                    after = settle(svc, socks)
                    self.assertEqual(healthz(), HEALTHY)  # still serving
                finally:
                    for s in socks:
                        s.close()
                per = (after - before) / CONNS
                print("%-18s %6.2f MiB per connection" % (name, per / MIB))
                self.assertLess(per, PER_CONNECTION, "%s: %.2f MiB per connection" % (name, per / MIB))

    def test_memory_comes_back_after_the_heads_close(self):
        with Service() as svc:
            svc.wait_ready()
            pid = svc.proc.pid
            warm_up()
            start = settle(svc, [])
            held = []
            try:
                for _, head in SHAPES:
                    socks = open_heads(head, CONNS)
                    held += socks
                    settle(svc, socks)
                peak = rss_bytes(pid)
            finally:
                for s in held:
                    s.close()
            # Once the server has seen them go (the requests that follow are served after their
            # closes were read), what the heads took must be back with the system.
            end = time.monotonic() + 10
            while True:
                with Conn() as c:
                    self.assertEqual(healthz(c), HEALTHY)
                after = rss_bytes(pid)
                if after - start < AFTER_CLOSE or time.monotonic() > end:
                    break
                time.sleep(0.2)
            print("resident: %.1f MiB at start, %.1f MiB with %d heads held, %.1f MiB after they closed"
                  % (start / MIB, peak / MIB, len(held), after / MIB))
            # Each unfinished head holds at least most of its own bytes while it waits.
            self.assertGreater(peak - start, len(held) * SIZE * 3 // 4, "the heads were not held")
            self.assertLess(after - start, AFTER_CLOSE, "after close: %.1f MiB over the start" % ((after - start) / MIB))
            self.assertEqual(svc.stop(), 0)


if __name__ == "__main__":
    unittest.main()
