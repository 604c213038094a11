"""Helpers shared by the operations tests: a private network, the service binary, HTTP and HTTPS."""

import os
import socket
import ssl
import subprocess
import time

BIN = os.path.abspath(os.environ.get("QUORPY_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "quorpy")))
BUILD_DIR = os.path.abspath(os.environ.get("QUORPY_BUILD_DIR", os.path.dirname(BIN)))
# The operator's command for the site-wide count, built beside the service.
SITE_BIN = os.path.abspath(os.environ.get("QUORPY_SITE_BIN", os.path.join(BUILD_DIR, "quorpy-site")))
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
IS_ROOT = os.geteuid() == 0


def require_private_root(test):
    """Skips the test unless it runs as root in the private network namespace that
    private_net.sh makes, so that nothing it starts or configures is seen on the host's network."""
    if not IS_ROOT:
        test.skipTest("needs root")
    if os.environ.get("QUORPY_PRIVATE_NET") != "1":
        test.skipTest("run through private_net.sh")


def run(cmd, check=True, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    if check and r.returncode != 0:
        raise AssertionError("%s: exit status %d\n%s" % (" ".join(cmd), r.returncode, r.stderr.decode(errors="replace")))
    return r


def wait_port(host, port, timeout=10.0, proc=None):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("process exited early with status %s" % proc.returncode)
        try:
            socket.create_connection((host, port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("nothing listens on %s:%d" % (host, port))


def read_to_close(s, data=b""):
    """`data` followed by everything the peer sends on socket s until it closes. Over TLS, a close
    without TLS's own closing message ends it too (a Content-Length check still sees a cut)."""
    while True:
        try:
            chunk = s.recv(65536)
        except ssl.SSLEOFError:
            return data
        if not chunk:
            return data
        data += chunk


def tls_context(cafile):
    """A client TLS context that trusts the certificates in cafile alone, checking the host name
    (or address) and offering HTTP/1.1 only."""
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def http(host, port, method, path, body=b"", timeout=10.0, source=None, headers=(), tls=None):
    """One request on a fresh connection, from the address `source` when given, over TLS with the
    context `tls` when given; returns (status, headers dict lower-cased, body). `headers` are
    (name, value) pairs added to the request; with a Transfer-Encoding among them, `body` is sent
    as it is, already framed. The answer must be complete: a Content-Length body cut short raises."""
    s = socket.create_connection((host, port), timeout=timeout,
                                 source_address=(source, 0) if source is not None else None)
    if tls is not None:
        try:
            s = tls.wrap_socket(s, server_hostname=host)
        except BaseException:
            s.close()
            raise
    try:
        req = "%s %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n" % (
            method, path, "[%s]" % host if ":" in host else host)
        for k, v in headers:
            req += "%s: %s\r\n" % (k, v)
        framed = any(k.lower() == "transfer-encoding" for k, _ in headers)
        if (body or method == "POST") and not framed:
            req += "Content-Length: %d\r\n" % len(body)
        s.sendall(req.encode() + b"\r\n" + body)
        data = read_to_close(s)
    finally:
        s.close()
    head, sep, rest = data.partition(b"\r\n\r\n")
    if not sep:
        raise IOError("answer without a complete head: %r" % data[:200])
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    if "content-length" in headers and method != "HEAD":
        n = int(headers["content-length"])
        if len(rest) != n:
            raise IOError("body of %d bytes where Content-Length says %d" % (len(rest), n))
    return status, headers, rest
