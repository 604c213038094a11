"""Helpers for end-to-end tests: start the built service, talk raw HTTP/1.1 to it, stop it.

Importing this module moves the test process into a private network namespace of its own with
loopback up, so the services it starts (which inherit it) have port 8080 to themselves and any
number of test processes run at once. Where namespaces are refused (no privilege for them, or
QUORPY_E2E_NETNS=0), the process instead waits for a lock shared by the whole machine and so runs
alone on port 8080.
"""

import ctypes
import fcntl
import json
import os
import re
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("QUORPY_BIN", os.path.join(os.path.dirname(__file__), "..", "build", "quorpy"))
PORT = 8080
# How long a stop waits for a new connection that has sent nothing, and the stop's deadline.
SILENT_WAIT = 5.0
STOP_DEADLINE = 10.0
# A stop that nothing holds up is over in milliseconds; a bound of PROMPT_STOP seconds only tells it
# from one that waits SILENT_WAIT, with room to spare for a loaded machine and a sanitizer build.
PROMPT_STOP = SILENT_WAIT - 1.5
# The most bytes a request head may take, as http::kMaxRequestHead (http/server.h) sets it: the
# customary 1 MiB header limit, plus 4096 bytes.
MAX_REQUEST_HEAD = (1 << 20) + 4096
LOG_LINE = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")
# The first line of a report by a sanitizer runtime (address, leak, thread, undefined behaviour).
SANITIZER_LINE = re.compile(rb"^.*(==\d+==ERROR: \w+Sanitizer|WARNING: ThreadSanitizer|: runtime error: "
                            rb"|SUMMARY: \w+Sanitizer).*$", re.M)

_CLONE_NEWNET = 0x40000000
_SIOCGIFFLAGS = 0x8913
_SIOCSIFFLAGS = 0x8914
_IFF_UP = 0x1
_IFREQ = "16sh22x"  # struct ifreq: the name, then the flags at the start of a 24-byte union


def _loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack(_IFREQ, b"lo", 0)
        flags = struct.unpack(_IFREQ, fcntl.ioctl(s, _SIOCGIFFLAGS, req))[1]
        fcntl.ioctl(s, _SIOCSIFFLAGS, struct.pack(_IFREQ, b"lo", flags | _IFF_UP))


def _new_network_for_this_thread():
    """Moves the calling thread alone into a new network namespace with loopback up; raises OSError
    where that is refused."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(_CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))
    _loopback_up()


def _enter_private_network():
    """Moves this process into a new network namespace with loopback up; False where refused.

    Only the calling thread moves, so this runs at import, before a test starts any thread; threads
    and processes started later are made from it and share its namespace."""
    if os.environ.get("QUORPY_E2E_NETNS", "1") == "0":
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        if libc.unshare(_CLONE_NEWNET) != 0:
            return False
        try:
            _loopback_up()
        except OSError:
            # A namespace without loopback is of no use: go back to the machine's.
            if libc.setns(own, _CLONE_NEWNET) != 0:
                raise
            return False
        return True
    finally:
        os.close(own)


_machine_lock = None  # held until the process exits, in the fallback


def _run_alone():
    """Waits until no other test process that uses this fallback runs, then holds the lock."""
    global _machine_lock
    path = os.path.join(tempfile.gettempdir(), "quorpy-e2e-port%d.lock" % PORT)
    _machine_lock = open(path, "a")
    fcntl.flock(_machine_lock, fcntl.LOCK_EX)


PRIVATE_NETWORK = _enter_private_network()
if not PRIVATE_NETWORK:
    print("harness: no private network namespace; waiting to run alone on port %d" % PORT, file=sys.stderr)
    _run_alone()


def run_apart(jobs):
    """Runs each job (a function of no arguments) on a thread of its own, in a network namespace of
    that thread's own, so that each has port 8080 to itself, and all of them at once; the services
    and sockets that a job makes are in its namespace. Returns, in the order of jobs, each one's
    (result, exception): the exception is None when it returned. Where namespaces are refused, the
    jobs run one after the other in the namespace of the process."""
    outcomes = [(None, None)] * len(jobs)

    def run(i, job):
        try:
            if PRIVATE_NETWORK:
                _new_network_for_this_thread()
            outcomes[i] = (job(), None)
        except BaseException as e:  # noqa: B036 -- handed to the caller, which reports it
            outcomes[i] = (None, e)

    if not PRIVATE_NETWORK:
        for i, job in enumerate(jobs):
            run(i, job)
        return outcomes
    threads = [threading.Thread(target=run, args=(i, job)) for i, job in enumerate(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return outcomes


def wait_until(predicate, timeout=10.0, what="the condition"):
    """Calls predicate every few milliseconds until it returns a true value, and returns that value;
    fails the test when timeout seconds pass first. For events a test cannot be told of directly
    (a connection accepted, a log line written, a file kept open): the time limit is only there so
    that a broken service fails the test instead of hanging it, never a measure of speed. what names
    the condition in the failure; a function giving that text is called then."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("still not true after %g s: %s" % (timeout, what() if callable(what) else what))
        time.sleep(0.005)


_SIOCOUTQ = 0x5411
_TCP_LISTEN = 0x0A
_TCP_ESTABLISHED = 0x01


def _tcp_sockets(pid):
    """(state, local port, remote port, send queue, receive queue) of every TCP socket in the network
    namespace of process pid, from /proc/PID/net/tcp and tcp6; nothing once the process is gone. For
    a listening socket the receive queue is the number of connections waiting to be accepted."""
    out = []
    for table in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            tx, rx = cols[4].split(":")
            out.append((int(cols[3], 16), int(cols[1].rsplit(":", 1)[1], 16), int(cols[2].rsplit(":", 1)[1], 16),
                        int(tx, 16), int(rx, 16)))
    return out


def unacknowledged(sock):
    """Bytes sent on sock that the peer has not acknowledged yet."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), _SIOCOUTQ, b"\0\0\0\0"))[0]


class Service:
    """The service binary running in its own working directory."""

    def __init__(self, cwd=None, env=None, cores=None, stderr_to=None, max_fds=None):
        """cores: run the service on that many of the cores this process may use (its worker
        count follows), in place of all of them. stderr_to: a descriptor to hand the service as its
        standard error (the test reads it, or not, itself), in place of a file that stderr() reads.
        max_fds: the service's descriptor limit (soft and hard, as ulimit -n sets it)."""
        self.tmp = None
        if cwd is None:
            self.tmp = tempfile.TemporaryDirectory()
            cwd = self.tmp.name
        self.cwd = cwd
        full_env = dict(os.environ)
        full_env.pop("DB_URL", None)
        if env:
            full_env.update(env)
        self.stderr_file = tempfile.TemporaryFile() if stderr_to is None else None
        chosen = None
        if cores is not None:
            usable = sorted(os.sched_getaffinity(0))
            # Spread over the machine, so that test processes that pin do not all share the first cores.
            start = os.getpid() % len(usable)
            chosen = {usable[(start + i) % len(usable)] for i in range(min(cores, len(usable)))}

        def before_exec():
            if chosen is not None:
                os.sched_setaffinity(0, chosen)
            if max_fds is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (max_fds, max_fds))

        self.proc = subprocess.Popen([os.path.abspath(BIN)], cwd=cwd, env=full_env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.stderr_file if stderr_to is None else stderr_to,
                                     preexec_fn=before_exec if chosen is not None or max_fds is not None else None)

    def wait_ready(self, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise RuntimeError("service exited early: %r" % self.stderr())
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=0.5).close()
                return self
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("service did not start listening")

    def waiting_to_be_accepted(self):
        """Connections that wait in the service's listen queue for it to accept them; None once it
        no longer listens (a stop has begun) or has exited."""
        queues = [rx for state, local, _, _, rx in _tcp_sockets(self.proc.pid) if state == _TCP_LISTEN and local == PORT]
        return sum(queues) if queues else None

    def unread(self, client_ports=None):
        """Bytes that clients have sent and the service has not read yet, summed over its connections
        (those from client_ports alone, when given)."""
        return sum(rx for state, local, remote, _, rx in _tcp_sockets(self.proc.pid)
                   if state == _TCP_ESTABLISHED and local == PORT and (client_ports is None or remote in client_ports))

    def has_read(self, *socks):
        """Whether the service has accepted the connections of these client sockets and read every
        byte sent on them: each byte acknowledged, none left in the service's receive queues."""
        ports = {s.getsockname()[1] for s in socks}
        return (self.waiting_to_be_accepted() == 0 and not any(unacknowledged(s) for s in socks)
                and self.unread(ports) == 0)

    def stderr(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read()

    def sanitizer_report(self):
        """The sanitizer report in the service's standard error, from its first line on; None when
        there is none (always, in a build without sanitizers)."""
        err = self.stderr()
        m = SANITIZER_LINE.search(err)
        return None if m is None else err[m.start():].decode("latin-1")

    def split_stderr(self):
        """(log messages, access-log records) of the standard error, every line one or the other."""
        messages, records = [], []
        for line in self.stderr().split(b"\n")[:-1]:
            if line.startswith(b"{"):
                records.append(json.loads(line))
                continue
            m = LOG_LINE.match(line)
            if not m:
                raise AssertionError("neither a log line nor an access line: %r" % line)
            messages.append(m.group(1).decode())
        return messages, records

    def threads_taking(self, *signals):
        """The threads of the service, the main one aside, that do not block all of signals, so that
        the kernel may hand one of them such a signal: [(thread id, name)]. The main thread is left
        out, since waiting for the signals in sigwait unblocks them for as long as it waits."""
        mask = 0
        for sig in signals:
            mask |= 1 << (int(sig) - 1)
        out = []
        task_dir = "/proc/%d/task" % self.proc.pid
        for tid in os.listdir(task_dir):
            try:
                with open(os.path.join(task_dir, tid, "status")) as f:
                    fields = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
            except OSError:
                continue  # the thread ended meanwhile
            if int(tid) != self.proc.pid and int(fields["SigBlk"], 16) & mask != mask:
                out.append((int(tid), fields["Name"].strip()))
        return out

    def pending(self, *signals):
        """Whether every one of signals waits as pending for the whole service: sent, and taken by
        none of its threads."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            shared = next(line for line in f.read().splitlines() if line.startswith("ShdPnd:"))
        bits = int(shared.split()[1], 16)
        return all(bits & (1 << (int(sig) - 1)) for sig in signals)

    def log_messages(self):
        """The messages of the log lines, after checking each line's date and time prefix."""
        out = []
        for line in self.stderr().split(b"\n")[:-1]:
            m = LOG_LINE.match(line)
            if not m:
                raise AssertionError("bad log line %r" % line)
            out.append(m.group(1).decode())
        return out

    def kill_with(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def wait(self, timeout=15.0):
        return self.proc.wait(timeout=timeout)

    def stop(self, sig=signal.SIGTERM, timeout=15.0):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.proc.wait(timeout=timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.stderr_file is not None:
            self.stderr_file.close()
        if self.tmp:
            self.tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Response:
    def __init__(self, status, reason, version, headers, body):
        self.status = status
        self.reason = reason
        self.version = version
        self.headers = headers  # list of (name, value) in order, names as sent
        self.body = body
        self.raw = b""  # every byte of the answer as it came, head and framed body

    def header(self, name):
        vals = self.all(name)
        return vals[0] if vals else None

    def all(self, name):
        return [v for (n, v) in self.headers if n.lower() == name.lower()]

    def __repr__(self):
        return "Response(%d, %r, %r)" % (self.status, self.headers, self.body[:200])


class Conn:
    """A raw HTTP/1.1 client connection that reads answers with their exact framing."""

    def __init__(self, host="127.0.0.1", port=PORT, timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""
        self.taken = []  # the bytes read_response has consumed of the answer it reads

    def send(self, data):
        self.sock.sendall(data)

    def request(self, method, target, headers=None, body=b"", version="HTTP/1.1", head=None):
        hs = headers if headers is not None else {}
        lines = ["%s %s %s" % (method, target, version)]
        if not any(k.lower() == "host" for k in hs):
            lines.append("Host: localhost")
        for k, v in hs.items():
            lines.append("%s: %s" % (k, v))
        if body and not any(k.lower() in ("content-length", "transfer-encoding") for k in hs):
            lines.append("Content-Length: %d" % len(body))
        self.send(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
        return self.read_response(head=method == "HEAD" if head is None else head)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def _read_line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        self.taken.append(line + b"\r\n")
        return line

    def _read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        self.taken.append(out)
        return out

    def read_response(self, head=False):
        self.taken = []
        resp = self._read_response(head)
        resp.raw = b"".join(self.taken)
        return resp

    def _read_response(self, head):
        while True:
            status_line = self._read_line()
            version, status, reason = (status_line.decode("latin-1").split(" ", 2) + [""])[:3]
            status = int(status)
            headers = []
            while True:
                line = self._read_line()
                if not line:
                    break
                name, value = line.decode("latin-1").split(":", 1)
                headers.append((name, value.strip(" \t")))
            resp = Response(status, reason, version, headers, b"")
            if 100 <= status < 200 and status != 101:
                if getattr(self, "keep_informational", False):
                    return resp
                continue
            break
        if head or status in (204, 304):
            return resp
        te = resp.header("Transfer-Encoding")
        cl = resp.header("Content-Length")
        if te and "chunked" in te.lower():
            body = b""
            while True:
                size = int(self._read_line().split(b";")[0], 16)
                if size == 0:
                    while self._read_line():
                        pass
                    break
                body += self._read_exact(size)
                assert self._read_exact(2) == b"\r\n"
            resp.body = body
        elif cl is not None:
            resp.body = self._read_exact(int(cl))
        else:
            while True:
                try:
                    self._fill()
                except (EOFError, ConnectionResetError):
                    break
            resp.body, self.buf = self.buf, b""
            self.taken.append(resp.body)
        return resp

    def is_closed(self, wait=2.0):
        """True when the server has closed the connection (after any pending bytes)."""
        self.sock.settimeout(wait)
        try:
            if self.buf:
                return False
            data = self.sock.recv(1)
            if data:
                self.buf += data
                return False
            return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def get(method, target, **kw):
    with Conn() as c:
        return c.request(method, target, **kw)


_DATE_FIELD = re.compile(rb"\r\nDate: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT\r\n")
# The answer to GET /api/healthz, with the Date value blanked (undated()).
HEALTHY = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\nDate: -\r\n\r\nOK"


def undated(answer):
    """An answer's bytes with the value of its Date field blanked (when it is a well-formed date),
    so that whole answers can be compared."""
    return _DATE_FIELD.sub(b"\r\nDate: -\r\n", answer, count=1)


def healthz(conn=None):
    """The bytes of the answer to GET /api/healthz, on conn or on a connection of its own, with the
    Date value blanked: HEALTHY while the service serves as it should."""
    if conn is not None:
        return undated(conn.request("GET", "/api/healthz").raw)
    with Conn() as c:
        return undated(c.request("GET", "/api/healthz").raw)


def raw_exchange(data, wait=2.0):
    """Sends raw bytes and returns every byte the server sends until it closes (or wait passes)."""
    s = socket.create_connection(("127.0.0.1", PORT), timeout=wait)
    try:
        s.sendall(data)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                return out, False
            except ConnectionResetError:
                return out, True
            if not chunk:
                return out, True
            out += chunk
    finally:
        s.close()


class ServiceCase(unittest.TestCase):
    """Test cases that share one running service started in an empty working directory."""

    @classmethod
    def setUpClass(cls):
        cls.svc = Service()
        cls.svc.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.svc.close()
