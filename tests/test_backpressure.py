"""Back-pressure and the close after a final answer, over the wire: a client with a small receive
buffer that reads slowly gets every byte of answers far larger than the kernel buffers, once and in
order, with the pipelined answers behind them in order; and a client that goes on sending after a
closing answer still gets that whole answer and then the end of the stream, not a reset."""

import os
import socket
import time
import unittest

from harness import MAX_REQUEST_HEAD, Conn, Service, PORT, get

# More than the server's send buffer grows to (4 MiB by default), so the server must wait for room
# for part of each such answer, and wait again at each step while the client drains it.
FILE_SIZE = 6 * 1024 * 1024
SMALL_RCVBUF = 4096


class SlowConn(Conn):
    """A client connection with a small receive buffer that reads in small pieces and pauses now
    and then, so the server's side of the connection stays full."""

    def __init__(self, piece=4096, pause_every=64 * 1024, pause=0.01):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SMALL_RCVBUF)  # before the window is offered
        self.sock.settimeout(30)
        self.sock.connect(("127.0.0.1", PORT))
        self.buf = bytearray()  # grows in place: megabytes come in 4 KiB pieces
        self.piece, self.pause_every, self.pause = piece, pause_every, pause
        self.since_pause = 0

    def _fill(self):
        if self.since_pause >= self.pause_every:
            time.sleep(self.pause)
            self.since_pause = 0
        chunk = self.sock.recv(self.piece)
        if not chunk:
            raise EOFError("connection closed")
        self.since_pause += len(chunk)
        self.buf += chunk

    def rest_then_end(self):
        """Every byte still to come, up to the end of the stream; a reset fails the test."""
        while True:
            try:
                self._fill()
            except EOFError:
                out, self.buf = bytes(self.buf), bytearray()
                return out


class BackPressure(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service()
        root = cls.svc.cwd
        cls.data = os.urandom(FILE_SIZE)
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.write(cls.data)
        # A listing of about two megabytes, which the handler writes as one piece.
        os.makedirs(os.path.join(root, "dir"))
        for i in range(4000):
            open(os.path.join(root, "dir", "%04d-%s.txt" % (i, "n" * 230)), "w").close()
        cls.svc.wait_ready()
        cls.listing = get("GET", "/app/dir/").body

    @classmethod
    def tearDownClass(cls):
        status = cls.svc.stop()
        report = cls.svc.sanitizer_report()
        cls.svc.close()
        if status != 0 or report is not None:
            raise AssertionError("the service ended with status %d:\n%s" % (status, (report or "")[:6000]))

    def test_slow_reader_gets_every_byte_of_pipelined_answers_in_order(self):
        body = b'{"body":"what a kerfuffle"}'
        exchanges = [
            (b"GET /app/big.bin HTTP/1.1\r\nHost: x\r\n\r\n", 200, "Content-Length", self.data),
            (b"GET /app/dir/ HTTP/1.1\r\nHost: x\r\n\r\n", 200, "Transfer-Encoding", self.listing),
            (b"GET /app/big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=1000-4999999\r\n\r\n", 206, "Content-Length",
             self.data[1000:5000000]),
            (b"HEAD /app/big.bin HTTP/1.1\r\nHost: x\r\n\r\n", 200, "Content-Length", b""),
            (b"GET /app/dir/ HTTP/1.1\r\nHost: x\r\n\r\n", 200, "Transfer-Encoding", self.listing),
            (b"GET /api/healthz HTTP/1.1\r\nHost: x\r\n\r\n", 200, "Content-Length", b"OK"),
            (b"POST /api/validate_quorp HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body) + body, 200,
             "Content-Length", b'{"cleaned_body":"what a ****"}\n'),
            (b"GET /app/big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "Content-Length", self.data),
        ]
        self.assertTrue(self.listing.endswith(b"</pre>\n") and len(self.listing) > 1800000, len(self.listing))
        with SlowConn(pause_every=256 * 1024) as c:
            c.send(b"".join(e[0] for e in exchanges))
            for i, (request, status, framing, expected) in enumerate(exchanges):
                head = request.startswith(b"HEAD")
                resp = c.read_response(head=head)
                what = (i, request.split(b"\r\n")[0])
                self.assertEqual(resp.status, status, what)
                self.assertIsNotNone(resp.header(framing), (what, resp.headers))
                if head:
                    self.assertEqual(resp.header("Content-Length"), str(FILE_SIZE), what)
                # Compared whole: a byte lost, doubled or moved shows as a difference.
                self.assertEqual(len(resp.body), len(expected), what)
                self.assertTrue(resp.body == expected, what)
            self.assertEqual(c.rest_then_end(), b"")

    def test_closing_answers_arrive_whole_while_the_client_goes_on_sending(self):
        ok = b"HTTP/1.1 200 OK\r\n"
        pad = MAX_REQUEST_HEAD - 48
        cases = [
            # name, request, the answer's start, its end
            ("malformed", b"GET /api/healthz HTTP/1.1\r\nHost: x\r\nX-A : a\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n",
             b"\r\n\r\n400 Bad Request"),
            ("Connection: close", b"GET /api/healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", ok, b"\r\n\r\nOK"),
            ("HTTP/1.0", b"GET /api/healthz HTTP/1.0\r\n\r\n", ok, b"\r\n\r\nOK"),
            ("unknown coding", b"POST /api/validate_quorp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
             b"HTTP/1.1 501 Not Implemented\r\n", b"\r\n\r\n501 Not Implemented"),
            # The header goes on past the limit, and the client is still sending it as the answer comes.
            ("header over the limit", b"GET /api/healthz HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * (pad + 100000),
             b"HTTP/1.1 431 Request Header Fields Too Large\r\n", b"\r\n\r\n431 Request Header Fields Too Large"),
            ("large unread body", b"POST /api/validate_quorp HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n"
             b'{"body":"a kerfuffle"}', ok, b'\r\n\r\n{"cleaned_body":"a ****"}\n'),
            # The answer waits for the slow client, then it lingers with the last megabytes unsent.
            ("large file", b"GET /app/big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", ok, b"\r\n\r\n" + self.data),
            ("listing in HTTP/1.0, ended by the close", b"GET /app/dir/ HTTP/1.0\r\n\r\n", ok, b"\r\n\r\n" + self.listing),
        ]
        for name, request, start, end in cases:
            # Slow enough that the server's send buffer, which takes the last megabytes of a
            # large answer, still holds some when the linger ends and the server closes.
            with self.subTest(name), SlowConn(pause_every=32 * 1024) as c:
                # Whatever the server took of the request before it answered, it now gets 32 KiB
                # more over 160 ms without the client reading, well within its linger.
                c.sock.settimeout(10)
                try:
                    c.send(request)
                except ConnectionResetError:
                    self.fail("reset while the request was sent")
                for _ in range(32):
                    try:
                        c.send(b"z" * 1024)
                    except (BrokenPipeError, ConnectionResetError) as e:
                        self.fail("reset while the client went on sending: %r" % e)
                    time.sleep(0.005)
                try:
                    out = c.rest_then_end()
                except ConnectionResetError:
                    self.fail("reset after %d bytes" % len(c.buf))
                self.assertTrue(out.startswith(start), out[:300])
                self.assertTrue(out.endswith(end), (len(out), out[:300], out[-100:]))
                self.assertEqual(out.count(b"HTTP/1.1 "), 1, out[:300])


if __name__ == "__main__":
    unittest.main()
