"""Nothing one client sends reaches another client's answers: each probe exchange below gets the
same bytes on a fresh service as after other connections sent every kind of broken, unfinished or
oversized request. The service runs two workers, each with its own pool of per-request state, and
every sender and probe runs on many connections, so each worker's pooled state has served them."""

import re
import socket
import unittest

from harness import MAX_REQUEST_HEAD, PORT, Service

DATES = re.compile(rb"\r\nDate: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT\r\n")
# Every exchange ends with this request, so the service closes the connection once it has answered
# all that came before.
LAST = b"GET /api/healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
POST_QUORP = b"POST /api/validate_quorp HTTP/1.1\r\nHost: x\r\n"
HEALTH = b"GET /api/healthz HTTP/1.1\r\nHost: x\r\n\r\n"

# What other clients send before the probes run again: each one breaks or leaves unfinished some
# part of the per-request state (chunked framing, a grown head buffer, an unread body, a pending
# 100-continue, a half-sent answer).
SENDERS = [
    ("chunked framing error after a body",
     POST_QUORP + b"Transfer-Encoding: chunked\r\n\r\nd\r\n{\"body\":\"hi\"}\r\n5x\r\n"),
    ("chunked framing error at once", POST_QUORP + b"Transfer-Encoding: chunked\r\n\r\nzz\r\n"),
    ("chunked body cut short", POST_QUORP + b"Transfer-Encoding: chunked\r\n\r\n100\r\n{\"bo"),
    ("bad trailer", POST_QUORP + b"Transfer-Encoding: chunked\r\n\r\n0\r\nX: a\rb\r\n\r\n"),
    ("head too large", b"GET /api/healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * MAX_REQUEST_HEAD + b"\r\n\r\n"),
    ("head of many fields, unfinished", b"GET /app/ HTTP/1.1\r\nHost: x\r\n" + b"X-F: v\r\n" * 20000),
    ("body cut short", POST_QUORP + b"Content-Length: 100\r\n\r\n{\"body\":"),
    ("expect without a body", POST_QUORP + b"Content-Length: 20\r\nExpect: 100-continue\r\n\r\n"),
    ("bad request line", b"GET /api/healthz HTTP/9.9\r\nHost: x\r\n\r\n"),
    ("long target", b"GET /app/" + b"x" * 100000 + b" HTTP/1.1\r\nHost: x\r\n\r\n"),
]

# Exchanges whose answers must never change. Each keeps its connection open until LAST.
PROBES = [
    ("unread body of a 405, then a pipelined request",
     b"POST /api/healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + HEALTH),
    ("unread body of a 404", b"PUT /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" + HEALTH),
    ("GET with a body", b"GET /api/healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody" + HEALTH),
    ("quorp followed by spaces", POST_QUORP + b"Content-Length: 18\r\n\r\n{\"body\":\"hi\"}     " + HEALTH),
    ("chunked quorp", POST_QUORP + b"Transfer-Encoding: chunked\r\n\r\nd\r\n{\"body\":\"hi\"}\r\n0\r\n\r\n" + HEALTH),
    ("quorp with 100-continue", POST_QUORP + b"Content-Length: 13\r\nExpect: 100-continue\r\n\r\n{\"body\":\"hi\"}"
     + HEALTH),
    ("plain keep-alive", HEALTH + HEALTH),
]

ROUNDS = 8


def exchange(data, timeout=10.0, hang_up=False):
    """Sends data, then reads until the service closes: the answers with their Date values blanked.
    hang_up: the client shuts its sending side after the data, so an unfinished request ends there."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
        try:
            s.sendall(data)
            if hang_up:
                s.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            out += chunk
    return DATES.sub(b"\r\nDate: -\r\n", out)


class Isolation(unittest.TestCase):
    def test_answers_do_not_depend_on_other_connections(self):
        with Service(cores=2) as svc:
            svc.wait_ready()
            before = {name: exchange(data + LAST) for name, data in PROBES}
            for name, answer in before.items():
                # Every request of the probe is answered, the closing one last.
                self.assertTrue(answer.endswith(b"\r\n\r\nOK"), "%s: %r" % (name, answer))
            for sender, bad in SENDERS:
                for _ in range(ROUNDS):
                    exchange(bad, hang_up=True)
                for name, data in PROBES:
                    for i in range(ROUNDS):
                        self.assertEqual(exchange(data + LAST), before[name],
                                         "%s, after %s (connection %d)" % (name, sender, i))
            self.assertIsNone(svc.sanitizer_report())


if __name__ == "__main__":
    unittest.main()
