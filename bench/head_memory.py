#!/usr/bin/env python3
"""Resident memory per connection that holds a request head open, unfinished, just under the
1,052,672-byte head limit: ours for each head shape, and nginx's for the same bytes (nginx refuses
a head larger than its header buffers; what it answers is printed beside its figure).

    python3 bench/head_memory.py [path/to/quorpy]     (default build-release/quorpy, built if missing)

Runs in a network namespace of its own (as bench/run.sh does), so port 8080 is ours. CONNS sets the
number of connections per shape (24). Prints one line per shape and then the worst shape's line.
"""

import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

if not os.environ.get("QUORPY_BENCH_NETNS") and shutil.which("unshare") and \
        subprocess.run(["unshare", "--net", "true"], stderr=subprocess.DEVNULL).returncode == 0:
    os.execvp("unshare", ["unshare", "--net", "env", "QUORPY_BENCH_NETNS=1", "bash", "-c",
                          'ip link set lo up && exec python3 "$0" "$@"', os.path.abspath(__file__)] + sys.argv[1:])

LIMIT = (1 << 20) + 4096  # http::kMaxRequestHead (http/server.h), the request-head limit
SIZE = LIMIT - 12 * 1024
CONNS = int(os.environ.get("CONNS", "24"))
MIB = 1024 * 1024
START = b"GET /api/healthz HTTP/1.1\r\nHost: x\r\n"


def fill(field):
    return START + field * ((SIZE - len(START)) // len(field))


SHAPES = [
    ("one long field", START + b"X-Long: " + b"v" * (SIZE - len(START) - 8)),
    ("many empty fields", fill(b"a:\r\n")),
    ("many short fields", fill(b"X-Field-Name: short value\r\n")),
    ("many long names", fill(b"X-" + b"n" * 998 + b": v\r\n")),
]


def rss(pids):
    total = 0
    for pid in pids:
        with open("/proc/%d/status" % pid) as f:
            total += next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) * 1024
    return total


def wait_port(port, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("nothing listens on %d" % port)


def settle(pids, timeout=15.0):
    """Resident memory once it stops moving."""
    end = time.monotonic() + timeout
    last = rss(pids)
    while time.monotonic() < end:
        time.sleep(0.3)
        now = rss(pids)
        if abs(now - last) < 256 * 1024:
            return now
        last = now
    return rss(pids)


def hold(port, pids, head):
    """Opens CONNS connections that each send head; returns (bytes per connection, what the server
    answered, if anything)."""
    before = settle(pids)
    socks, answers = [], set()
    for _ in range(CONNS):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        socks.append(s)
    for s in socks:
        try:
            s.sendall(head)
        except OSError as e:  # the server refused the head and closed while it was being sent
            answers.add("closed while sending (%s)" % e.strerror)
    after = settle(pids)
    for s in socks:
        s.setblocking(False)
        try:
            data = s.recv(4096)
            if not data:
                answers.add("closed")
                continue
            what = data.split(b"\r\n", 1)[0].decode("latin-1")
            title = re.search(rb"<title>(.*?)</title>", data)
            if title:
                what += ' "%s"' % title.group(1).decode("latin-1")
            answers.add(what + ", closed")
        except BlockingIOError:
            answers.add("no answer, held open")
        except OSError as e:
            answers.add("reset (%s)" % e.strerror)
        s.close()
    return (after - before) / CONNS, "; ".join(sorted(answers))


def main():
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-release", "quorpy")
    if not os.path.exists(binary):
        subprocess.run(["cmake", "-S", ROOT, "-B", os.path.join(ROOT, "build-release"), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["ninja", "-C", os.path.join(ROOT, "build-release"), "quorpy"], check=True,
                       stdout=subprocess.DEVNULL)
    work = tempfile.mkdtemp(prefix="quorpy-heads.")
    os.chmod(work, 0o755)
    ours, theirs = {}, {}
    try:
        for name, head in SHAPES:
            # A fresh process per shape, so memory one shape left free cannot hide another's cost.
            proc = subprocess.Popen([os.path.abspath(binary)], cwd=work, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            try:
                wait_port(8080)
                ours[name] = hold(8080, [proc.pid], head)
            finally:
                proc.terminate()
                proc.wait()
        if shutil.which("nginx"):
            conf = os.path.join(work, "nginx.conf")
            with open(conf, "w") as f:
                f.write("""worker_processes 1;
pid %(w)s/nginx.pid;
error_log %(w)s/nginx-error.log;
daemon on;
events { worker_connections 4096; }
http {
  access_log off;
  server { listen 18080; location = /api/healthz { return 200 "OK"; } }
}
""" % {"w": work})
            for name, head in SHAPES:
                subprocess.run(["nginx", "-c", conf, "-p", work], check=True, stderr=subprocess.DEVNULL)
                try:
                    wait_port(18080)
                    with open(os.path.join(work, "nginx.pid")) as f:
                        master = int(f.read())
                    workers = [int(p) for p in subprocess.run(["pgrep", "-P", str(master)], capture_output=True,
                                                              text=True).stdout.split()]
                    theirs[name] = hold(18080, workers, head)
                finally:
                    with open(os.path.join(work, "nginx.pid")) as f:
                        master = int(f.read())
                    os.kill(master, 15)
                    time.sleep(0.5)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("unfinished request heads of %d bytes, %d connections each: resident memory per connection" % (SIZE, CONNS))
    for name, _ in SHAPES:
        line = "  %-18s ours %5.2f MiB (%s)" % (name, ours[name][0] / MIB, ours[name][1])
        if name in theirs:
            line += "; nginx %5.2f MiB (%s)" % (theirs[name][0] / MIB, theirs[name][1])
        print(line)
    worst = max(ours, key=lambda n: ours[n][0])
    line = "worst head shape (%s): ours %.2f MiB per connection" % (worst, ours[worst][0] / MIB)
    if worst in theirs:
        line += ", nginx %.2f MiB (%s)" % (theirs[worst][0] / MIB, theirs[worst][1])
    else:
        line += ", nginx not installed"
    print(line)


if __name__ == "__main__":
    main()
