"""Opens N keep-alive connections that each made one request, and prints the RSS growth per
connection of the given server processes (comma-separated pids)."""

import resource
import socket
import sys
import time

port, n, pids = int(sys.argv[1]), int(sys.argv[2]), [int(p) for p in sys.argv[3].split(",")]
resource.setrlimit(resource.RLIMIT_NOFILE, (n + 1024, n + 1024))


def rss_kb():
    total = 0
    for p in pids:
        with open("/proc/%d/status" % p) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


req = b"GET /api/healthz HTTP/1.1\r\nHost: x\r\n\r\n"
warm = [socket.create_connection(("127.0.0.1", port)) for _ in range(100)]
for s in warm:
    s.sendall(req)
    s.recv(1024)
time.sleep(0.5)
before = rss_kb()
socks = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    socks.append(s)
for s in socks:
    s.recv(1024)
time.sleep(1.0)
after = rss_kb()
print("%.2f KiB each (RSS %d -> %d KiB)" % ((after - before) / n, before, after))
for s in socks + warm:
    s.close()
