"""Server CPU time of range requests of different shapes, against the bytes each one moves.

usage: many_ranges.py PORT PID [TARGET]   (TARGET defaults to /app/1m.bin, a file of 1 MiB)

For each shape it sends the same request over one keep-alive connection for about a second (at
least 3 times), reads every answer whole, and prints the server's user+system CPU per request
(from /proc/PID/stat) beside the request and answer sizes. A request's CPU should follow the
bytes it moves: a header of a quarter of a million one-byte ranges costs about what reading that
header costs, never an answer of that many parts.
"""

import os
import socket
import sys
import time

port, pid = int(sys.argv[1]), int(sys.argv[2])
target = sys.argv[3] if len(sys.argv) > 3 else "/app/1m.bin"
tick = os.sysconf("SC_CLK_TCK")


def cpu_seconds():
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick  # utime, stime


def read_answer(s, buf):
    while b"\r\n\r\n" not in buf:
        more = s.recv(1 << 16)
        if not more:
            raise ConnectionError("closed before the answer's head")
        buf += more
    head, rest = buf.split(b"\r\n\r\n", 1)
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        more = s.recv(1 << 20)
        if not more:
            raise ConnectionError("closed in the answer's body")
        rest += more
    return status, len(head) + 4 + length, rest[length:]


def shape(name, range_value):
    req = b"GET %s HTTP/1.1\r\nHost: x\r\n" % target.encode()
    if range_value is not None:
        req += b"Range: " + range_value + b"\r\n"
    req += b"\r\n"
    s = socket.create_connection(("127.0.0.1", port))
    buf = b""
    s.sendall(req)  # warm up
    status, answer, buf = read_answer(s, buf)
    count = 0
    c0, t0 = cpu_seconds(), time.monotonic()
    while count < 3 or (time.monotonic() - t0 < 1.0 and count < 100000):
        s.sendall(req)
        status, answer, buf = read_answer(s, buf)
        count += 1
    cpu = (cpu_seconds() - c0) / count
    s.close()
    moved = len(req) + answer
    print("%-28s %3d  request %9d B  answer %9d B  CPU %9.1f us/request  %6.2f ns/byte moved" %
          (name, status, len(req), answer, cpu * 1e6, cpu * 1e9 / moved))


print("range requests on %s (server pid %d):" % (target, pid))
shape("no Range", None)
shape("one byte", b"bytes=0-0")
shape("64 one-byte ranges", b"bytes=" + b",".join(b"%d-%d" % (2 * i, 2 * i) for i in range(64)))
shape("65 one-byte ranges", b"bytes=" + b",".join(b"%d-%d" % (2 * i, 2 * i) for i in range(65)))
shape("262,000 one-byte ranges", b"bytes=" + b",".join([b"0-0"] * 262000))
