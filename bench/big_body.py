"""Posts a 100 MB body to the validation route and prints the server's RSS before, at the peak
while the body streams, and after."""

import socket
import sys
import threading
import time

port, pid = int(sys.argv[1]), int(sys.argv[2])


def rss_kb():
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])


before = rss_kb()
peak = [before]
done = threading.Event()


def sample():
    while not done.is_set():
        peak[0] = max(peak[0], rss_kb())
        time.sleep(0.01)


threading.Thread(target=sample, daemon=True).start()
size = 100 * 1000 * 1000
s = socket.create_connection(("127.0.0.1", port))
s.sendall(b"POST /api/validate_quorp HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % size)
chunk = b'{"pad":"' + b"x" * (1 << 20)
s.sendall(chunk)
sent = len(chunk)
filler = b"x" * (1 << 20)
while sent + len(filler) < size - 20:
    s.sendall(filler)
    sent += len(filler)
tail = b'","body":"ok"}'
s.sendall(b"x" * (size - sent - len(tail)) + tail)
answer = s.recv(4096)
done.set()
time.sleep(0.3)
after = rss_kb()
status = answer.split(b"\r\n", 1)[0].decode()
print("%s; RSS before %d KiB, peak %d KiB (+%d KiB), after %d KiB" % (status, before, peak[0], peak[0] - before, after))
s.close()
