"""Three instances behind HAProxy (deploy/haproxy/haproxy.cfg) through a rolling restart under load.

Each instance and HAProxy run in network namespaces of their own, joined by veth pairs to a bridge
in this test's private namespace, so each instance listens on its own :8080 as on separate hosts.
While clients send requests over every route through HAProxy, each instance in turn is put into
maintenance through HAProxy's runtime API, drained, its visit count read, stopped with SIGTERM,
started again and put back into service. Expected: every answer complete and right, every exit
status 0, and the counts read before each stop plus the final counts equal to the number of
requests sent under /app/. The same with plain restarts, as a package upgrade or systemctl restart
does them (SIGTERM, started again at once, HAProxy not told): HAProxy retries what met a closing
instance on another one, and nothing is lost or counted twice. The operator's command quorpy-site
reads and resets every instance through the runtime API's list of servers. Prometheus, with the
scrape configuration of deploy/prometheus/, scrapes the instances' metrics listeners meanwhile: what
its API answers must agree with the load sent. And what the proxy keeps from everyone outside the
operators' network: /admin/ in every spelling that reaches it, large request bodies, HAProxy's own
stats and metrics. Clients speak HTTPS to the proxy (HTTP/1.1 from the test's own clients, HTTP/2
from curl and Chromium) with a certificate the test makes; plain HTTP is only redirected. An instance
whose site directory cannot be served leaves the pool through the health checks, and comes back.
Prometheus loads the shipped recording rules and alerts and evaluates them.
"""

import atexit

import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import http.client
import json
import math
import ssl
import urllib.parse
import urllib.request

import ops

INSTANCES = 3
MIN_REQUESTS = 3000       # the load sends at least this many...
MAX_REQUESTS = 30000      # ...and never more than this,
RATE = 1500               # at this many requests a second at most,
MAX_SECONDS = 120         # for this long at most
CLIENT_THREADS = 8
# The plain restarts: at least this many requests, at this rate at most, with a restart of the next
# instance in turn after every RESTART_EVERY of them.
PLAIN_REQUESTS = 20000
PLAIN_RATE = 2500
RESTART_EVERY = 500

# Addresses on the bridge. The operators' network, where the instances are and the one operator
# address that the test adds to the shipped list of operators; another address on that network
# that is not in the list; and a public network.
HUB_OPERATOR = "10.77.0.2"
HUB_UNLISTED = "10.77.0.3"
LB_OPERATOR = "10.77.0.10"
HUB_PUBLIC = "192.168.77.100"
LB_PUBLIC = "192.168.77.10"
HUB_PUBLIC6 = "fd77::100"
LB_PUBLIC6 = "fd77::10"
MONITORING_PORT = 8404
HTTPS_PORT = 443
INSTANCE_ADDR = ["10.77.0.%d" % (11 + i) for i in range(INSTANCES)]
# Each instance's metrics listener, on its operators'-network address.
METRICS_PORT = 9464
# Prometheus runs in this test's own namespace, on the operators' network beside the instances; its
# API on loopback. A short scrape interval, so that the test waits little for scrapes.
PROMETHEUS_API = ("127.0.0.1", 9090)
SCRAPE_INTERVAL = 0.5

SITE = os.path.join(ops.SOURCE_DIR, "site")
CONFIG = os.path.join(ops.SOURCE_DIR, "deploy", "haproxy", "haproxy.cfg")
OPERATORS = os.path.join(ops.SOURCE_DIR, "deploy", "haproxy", "quorpy-operators.acl")
SCRAPE_CONFIG = os.path.join(ops.SOURCE_DIR, "deploy", "prometheus", "quorpy.yml")
RULES = os.path.join(ops.SOURCE_DIR, "deploy", "prometheus", "quorpy-rules.yml")
# The paths in the shipped configuration that the test points elsewhere.
SHIPPED_CERT = "/etc/haproxy/certs/quorpy.pem"
SHIPPED_OPERATORS = "/etc/haproxy/quorpy-operators.acl"
# The visit count's gauge.
VISIT_GAUGE = "quorpy_visits_since_reset"
VISITS = re.compile(rb"<p>Quorpy has been visited (-?\d+) times!</p>")


def replace_in_settings(text, old, new, count):
    """text with old replaced by new on the lines that are no comment, where it must be count times."""
    lines = text.split("\n")
    n = 0
    for k, line in enumerate(lines):
        if not line.lstrip().startswith("#") and old in line:
            n += line.count(old)
            lines[k] = line.replace(old, new)
    assert n == count, (old, n)
    return "\n".join(lines)


_certificate = {}


def certificate():
    """A self-signed certificate for the proxy's addresses, made once for the whole run with
    openssl: (the PEM file HAProxy reads, certificate and key; the certificate alone, which the
    clients trust; its directory)."""
    if not _certificate:
        d = tempfile.mkdtemp(prefix="quorpy-cert-%d-" % os.getpid())
        atexit.register(shutil.rmtree, d, True)
        cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
        names = ",".join(["DNS:quorpy.test"] + ["IP:" + a for a in (LB_PUBLIC, LB_PUBLIC6, LB_OPERATOR, "127.0.0.1", "::1")])
        ops.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=quorpy.test", "-addext",
                 "subjectAltName=" + names])
        pem = os.path.join(d, "quorpy.pem")
        with open(pem, "wb") as out:
            for part in (cert, key):
                with open(part, "rb") as f:
                    out.write(f.read())
        os.chmod(pem, 0o600)
        _certificate.update(pem=pem, cert=cert, dir=d, tls=ops.tls_context(cert))
    return _certificate


def https(host, method, path, source=HUB_PUBLIC, **kw):
    """One request through the proxy over HTTPS (HTTP/1.1), trusting the test's certificate."""
    return ops.http(host, HTTPS_PORT, method, path, source=source, tls=certificate()["tls"], **kw)


def site_file(rel):
    with open(os.path.join(SITE, rel), "rb") as f:
        return f.read()


def too_long():
    return b'{"body": "%s"}' % (b"x" * 141)


# The load: (source, method, path, body, counted under /app/, check of (status, headers, body)).
def expect(status, body=None, ctype=None, location=None):
    def check(st, headers, got):
        if st != status:
            return "status %d, want %d" % (st, status)
        if body is not None and got != body:
            return "body %r, want %r" % (got[:80], body[:80])
        if ctype is not None and headers.get("content-type") != ctype:
            return "content type %r" % headers.get("content-type")
        if location is not None and headers.get("location") != location:
            return "location %r" % headers.get("location")
        return None
    return check


def metrics_page(st, headers, got):
    if st != 200 or not VISITS.search(got):
        return "metrics page %d %r" % (st, got[:80])
    return None


NOT_FOUND = b"404 page not found\n"
REQUESTS = [
    ("public", "GET", "/app/", b"", True, expect(200, site_file("index.html"), "text/html; charset=utf-8")),
    ("public", "GET", "/app/assets/style.css", b"", True, expect(200, site_file("assets/style.css"), "text/css; charset=utf-8")),
    ("public", "GET", "/app/assets/logo.png", b"", True, expect(200, site_file("assets/logo.png"), "image/png")),
    ("public", "HEAD", "/app/assets/app.js", b"", True, expect(200, b"", "text/javascript; charset=utf-8")),
    ("public", "POST", "/app/assets/app.js", b"x=1", True, expect(200, site_file("assets/app.js"))),
    ("public", "GET", "/app/index.html", b"", True, expect(301, location="./")),
    ("public", "GET", "/app/missing.txt", b"", True, expect(404, NOT_FOUND)),
    ("public", "GET", "/app", b"", False, expect(307, location="/app/")),
    ("public", "GET", "/api/healthz", b"", False, expect(200, b"OK", "text/plain; charset=utf-8")),
    ("public", "POST", "/api/validate_quorp", b'{"body": "what a Kerfuffle FORNAX fornax!"}', False,
     expect(200, b'{"cleaned_body":"what a **** **** fornax!"}\n', "application/json")),
    ("public", "POST", "/api/validate_quorp", too_long(), False, expect(400, b'{"error":"Quorp is too long"}\n')),
    ("public", "GET", "/api/healthz/", b"", False, expect(404, NOT_FOUND)),
    ("public", "DELETE", "/api/healthz", b"", False, expect(405, b"Method Not Allowed\n")),
    # /admin/ is for the operators' network only: the public side is refused by HAProxy itself,
    # so the reset never reaches an instance (it would zero a count this test adds up).
    ("public", "GET", "/admin/metrics", b"", False, expect(403)),
    ("public", "POST", "/admin/reset", b"", False, expect(403)),
    ("operator", "GET", "/admin/metrics", b"", False, metrics_page),
]


class Cluster:
    """Namespaces, links, instances and HAProxy; close() removes everything it made."""

    def __init__(self):
        self.tag = "q%d" % os.getpid()
        self.tmp = tempfile.mkdtemp(prefix="quorpy-cluster-%d-" % os.getpid())
        self.namespaces = []
        self.links = []
        self.instances = [None] * INSTANCES
        self.exit_statuses = []
        self.haproxy = None
        self.prometheus = None
        self.socket_path = os.path.join(self.tmp, "haproxy.sock")
        # A copy of the site for each instance, as each has its own host.
        self.sites = [os.path.join(self.tmp, "site-q%d" % (i + 1)) for i in range(INSTANCES)]
        for site in self.sites:
            shutil.copytree(SITE, site)

    @staticmethod
    def remove_stale():
        """Namespaces left by a run of this test that was killed (its pid is gone), with what
        still runs in them."""
        out = ops.run(["ip", "netns", "list"]).stdout.decode()
        for ns in re.findall(r"(?m)^(q(\d+)-(?:lb|s\d+))\b", out):
            name, pid = ns
            if os.path.exists("/proc/%s" % pid):
                continue
            for p in ops.run(["ip", "netns", "pids", name], check=False).stdout.split():
                try:
                    os.kill(int(p), signal.SIGKILL)
                except ProcessLookupError:
                    pass
            subprocess.run(["ip", "netns", "del", name], stderr=subprocess.DEVNULL)
        for d in glob.glob(os.path.join(tempfile.gettempdir(), "quorpy-cluster-*-*")):
            pid = os.path.basename(d).split("-")[2]
            if pid.isdigit() and not os.path.exists("/proc/" + pid):
                shutil.rmtree(d, ignore_errors=True)

    def ns(self, name):
        return "%s-%s" % (self.tag, name)

    def build_network(self):
        ops.run(["ip", "link", "add", self.tag + "br", "type", "bridge"])
        self.links.append(self.tag + "br")
        ops.run(["ip", "link", "set", self.tag + "br", "up"])
        ops.run(["ip", "addr", "add", HUB_OPERATOR + "/24", "dev", self.tag + "br"])
        ops.run(["ip", "addr", "add", HUB_UNLISTED + "/24", "dev", self.tag + "br"])
        ops.run(["ip", "addr", "add", HUB_PUBLIC + "/24", "dev", self.tag + "br"])
        ops.run(["ip", "addr", "add", HUB_PUBLIC6 + "/64", "dev", self.tag + "br", "nodad"])
        hosts = [("lb", [LB_OPERATOR, LB_PUBLIC, LB_PUBLIC6])] + [("s%d" % (i + 1), [a]) for i, a in enumerate(INSTANCE_ADDR)]
        for name, addrs in hosts:
            ns = self.ns(name)
            ops.run(["ip", "netns", "add", ns])
            self.namespaces.append(ns)
            hub_end, far_end = "%s%sh" % (self.tag, name), "%s%sn" % (self.tag, name)
            ops.run(["ip", "link", "add", hub_end, "type", "veth", "peer", "name", far_end])
            self.links.append(hub_end)
            ops.run(["ip", "link", "set", far_end, "netns", ns])
            ops.run(["ip", "link", "set", hub_end, "master", self.tag + "br", "up"])
            inside = ["ip", "netns", "exec", ns]
            ops.run(inside + ["ip", "link", "set", "lo", "up"])
            ops.run(inside + ["ip", "link", "set", far_end, "name", "eth0"])
            ops.run(inside + ["ip", "link", "set", "eth0", "up"])
            for a in addrs:
                prefix = ["/64", "nodad"] if ":" in a else ["/24"]
                ops.run(inside + ["ip", "addr", "add", a + prefix[0], "dev", "eth0"] + prefix[1:])

    def start_instance(self, i):
        """Starts instance i in its site directory, as root without the power to override
        permission bits (as the packaged unit's unprivileged user would be)."""
        log = open(os.path.join(self.tmp, "s%d.log" % (i + 1)), "ab")
        proc = subprocess.Popen(["ip", "netns", "exec", self.ns("s%d" % (i + 1)),
                                 "setpriv", "--bounding-set=-dac_override,-dac_read_search", ops.BIN], cwd=self.sites[i],
                                env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                                     "METRICS_ADDR": "%s:%d" % (INSTANCE_ADDR[i], METRICS_PORT)},
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        log.close()
        self.instances[i] = proc
        ops.wait_port(INSTANCE_ADDR[i], 8080, proc=proc)

    def stop_instance(self, i):
        proc = self.instances[i]
        proc.send_signal(signal.SIGTERM)
        status = proc.wait(timeout=15)
        self.exit_statuses.append(status)
        self.instances[i] = None
        return status

    def stop_instance_counted(self, i):
        """SIGTERM as a service manager sends it, and the visit count the process had when it ended.

        A connection of the test's own that has sent part of a request counts as a request in flight,
        so it holds the stop: once every other connection to the instance has ended (in-flight
        requests answered, idle keep-alive connections closed), the rest of its request reads the
        final count. The process then exits as it would have."""
        s = socket.create_connection((INSTANCE_ADDR[i], 8080), timeout=15)
        try:
            s.sendall(b"GET /api/healthz HTTP/1.1\r\nHost: q\r\n\r\n")
            got = b""
            while not got.endswith(b"\r\n\r\nOK"):  # accepted and served: the instance has the connection
                chunk = s.recv(4096)
                if not chunk:
                    raise AssertionError("health check answer cut short: %r" % got)
                got += chunk
            s.sendall(b"GET /admin/metrics HTTP/1.1\r\nHost: q\r\nConnection: close\r\n")
            time.sleep(0.05)  # read by the instance: no longer idle
            self.instances[i].send_signal(signal.SIGTERM)
            end = time.monotonic() + 10
            while self.established(i) > 1 and time.monotonic() < end:
                time.sleep(0.01)
            s.sendall(b"\r\n")
            answer = ops.read_to_close(s)
        finally:
            s.close()
        m = VISITS.search(answer)
        assert answer.startswith(b"HTTP/1.1 200 ") and m, answer
        status = self.instances[i].wait(timeout=15)
        self.exit_statuses.append(status)
        self.instances[i] = None
        return int(m.group(1))

    def established(self, i):
        """The number of connections to instance i's port 8080 that are still established."""
        out = ops.run(["ip", "netns", "exec", self.ns("s%d" % (i + 1)),
                       "ss", "-Htn", "state", "established", "sport", "=", ":8080"]).stdout
        return len(out.splitlines())

    def site_command(self, *args):
        """quorpy-site with the test's runtime API socket, run on HAProxy's host."""
        r = ops.run(["ip", "netns", "exec", self.ns("lb"), ops.SITE_BIN, "--socket", self.socket_path] + list(args),
                    check=False, timeout=60)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def haproxy_config(self):
        with open(CONFIG) as f:
            text = f.read()
        # Run in the foreground without syslog, chroot or a user switch; the runtime API on a socket
        # of this test; the backend's servers at this test's addresses.
        text = re.sub(r"(?m)^\s*(chroot|user|group|daemon)\b.*\n", "", text)
        text, n = re.subn(r"(?m)^(\s*log) /dev/log ", r"\g<1> stderr format short ", text)
        assert n == 1
        text, n = re.subn(r"(?m)^(\s*stats socket )\S+", r"\g<1>" + self.socket_path, text)
        assert n == 1
        # The test's certificate, and the shipped list of operators with the test's operator added.
        operators = os.path.join(self.tmp, "operators.acl")
        with open(OPERATORS) as f, open(operators, "w") as out:
            out.write(f.read() + HUB_OPERATOR + "\n")
        text = replace_in_settings(text, SHIPPED_CERT, certificate()["pem"], 2)
        text = replace_in_settings(text, SHIPPED_OPERATORS, operators, 2)
        servers = "".join("    server q%d %s:8080\n" % (i + 1, a) for i, a in enumerate(INSTANCE_ADDR))
        text, n = re.subn(r"(?m)(^\s*server q\d+ \S+\n)+", servers, text)
        assert n == 1
        path = os.path.join(self.tmp, "haproxy.cfg")
        with open(path, "w") as f:
            f.write(text)
        return path

    def start_haproxy(self):
        cfg = self.haproxy_config()
        ops.run(["haproxy", "-c", "-q", "-f", cfg])
        log = open(os.path.join(self.tmp, "haproxy.log"), "ab")
        self.haproxy = subprocess.Popen(["ip", "netns", "exec", self.ns("lb"), "haproxy", "-db", "-f", cfg],
                                        stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        try:
            for addr, port in ((LB_PUBLIC, 80), (LB_PUBLIC6, 80), (LB_PUBLIC, HTTPS_PORT), (LB_PUBLIC6, HTTPS_PORT),
                               (LB_OPERATOR, MONITORING_PORT)):
                ops.wait_port(addr, port, proc=self.haproxy)
        except RuntimeError as e:
            raise RuntimeError("haproxy: %s\n%s" % (e, self.logs()))
        for i in range(INSTANCES):
            self.wait_server_status(i, "UP")

    def prometheus_config(self):
        with open(SCRAPE_CONFIG) as f:
            text = f.read()
        # This test's instances as the targets, scraped every SCRAPE_INTERVAL.
        text, n = re.subn(r"(?m)^(\s*scrape_interval:) \S+", r"\g<1> %dms" % (SCRAPE_INTERVAL * 1000), text)
        assert n == 1
        text, n = re.subn(r"(?m)^(\s*scrape_timeout:) \S+", r"\g<1> %dms" % (SCRAPE_INTERVAL * 1000), text)
        assert n == 1
        text, n = re.subn(r"(?m)^(\s*evaluation_interval:) \S+", r"\g<1> %dms" % (SCRAPE_INTERVAL * 1000), text)
        assert n == 1
        # The shipped rules, where the configuration names them beside itself.
        text, n = re.subn(r"(?m)^(\s*- )quorpy-rules\.yml$", r"\g<1>" + RULES, text)
        assert n == 1
        # This test's instances as the targets, under the names the proxy gives them.
        targets = "".join("      - targets: [%s:%d]\n        labels: {instance: q%d}\n" % (a, METRICS_PORT, i + 1)
                          for i, a in enumerate(INSTANCE_ADDR))
        text, n = re.subn(r"(?m)(^\s*- targets: \[192\.0\.2\.\d+:\d+\]\n\s*labels: \{instance: q\d+\}\n)+", targets, text)
        assert n == 1
        path = os.path.join(self.tmp, "prometheus.yml")
        with open(path, "w") as f:
            f.write(text)
        return path

    def start_prometheus(self):
        cfg = self.prometheus_config()
        ops.run(["promtool", "check", "config", cfg])
        log = open(os.path.join(self.tmp, "prometheus.log"), "ab")
        self.prometheus = subprocess.Popen(
            ["prometheus", "--config.file=" + cfg, "--storage.tsdb.path=" + os.path.join(self.tmp, "tsdb"),
             "--web.listen-address=%s:%d" % PROMETHEUS_API, "--log.level=warn"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        ops.wait_port(*PROMETHEUS_API, timeout=30, proc=self.prometheus)
        # The port opens before the storage is; until then the query API answers 503.
        end = time.monotonic() + 30
        while True:
            try:
                if ops.http(*PROMETHEUS_API, "GET", "/-/ready", timeout=5)[0] == 200:
                    break
            except OSError:
                pass
            if time.monotonic() > end or self.prometheus.poll() is not None:
                raise AssertionError("Prometheus never became ready\n%s" % self.logs())
            time.sleep(0.05)

    def query(self, expr, at=None):
        """The value of a PromQL expression as Prometheus's HTTP API gives it: a list of (labels,
        value) pairs for a vector (the labels a dict), the value alone for a scalar."""
        params = {"query": expr}
        if at is not None:
            params["time"] = "%.3f" % at
        url = "http://%s:%d/api/v1/query?%s" % (PROMETHEUS_API + (urllib.parse.urlencode(params),))
        with urllib.request.urlopen(url, timeout=10) as r:
            answer = json.load(r)
        assert answer["status"] == "success", answer
        data = answer["data"]
        if data["resultType"] == "scalar":
            return float(data["result"][1])
        return [(v["metric"], float(v["value"][1])) for v in data["result"]]

    def scraped_since(self, t_since, instances=range(INSTANCES), timeout=20.0):
        """Waits until Prometheus holds a sample of every given instance taken after wall-clock time t_since."""
        targets = {"q%d" % (i + 1) for i in instances}
        end = time.monotonic() + timeout
        while True:
            got = {m["instance"]: v for m, v in self.query("timestamp(quorpy_visits_total)")}
            if all(got.get(t, 0) > t_since for t in targets):
                return
            if time.monotonic() > end:
                raise AssertionError("no scrape since %.3f: %r\n%s" % (t_since, got, self.logs()))
            time.sleep(0.05)

    def api(self, command):
        # HAProxy may bind its TCP ports before the runtime API's socket is there: wait for it.
        end = time.monotonic() + 5
        while True:
            s = socket.socket(socket.AF_UNIX)
            s.settimeout(5)
            try:
                s.connect(self.socket_path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                s.close()
                if time.monotonic() > end:
                    raise
                time.sleep(0.02)
        s.sendall(command.encode() + b"\n")
        out = ops.read_to_close(s)
        s.close()
        return out.decode()

    def server_stat(self, i):
        lines = self.api("show stat").splitlines()
        cols = lines[0].lstrip("# ").split(",")
        for line in lines[1:]:
            row = dict(zip(cols, line.split(",")))
            if row.get("pxname") == "quorpy" and row.get("svname") == "q%d" % (i + 1):
                return row
        raise AssertionError("no server q%d in %r" % (i + 1, lines))

    def wait_server_status(self, i, want, timeout=20.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            row = self.server_stat(i)
            if row["status"] == want:
                return row
            time.sleep(0.05)
        raise AssertionError("q%d did not become %s: %r" % (i + 1, want, row))

    def visits(self, i):
        status, _, body = ops.http(INSTANCE_ADDR[i], 8080, "GET", "/admin/metrics")
        m = VISITS.search(body)
        assert status == 200 and m, body
        return int(m.group(1))

    def close(self):
        for proc in self.instances + [self.haproxy, self.prometheus]:
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
        for ns in self.namespaces:
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        for link in self.links:
            subprocess.run(["ip", "link", "del", link], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def logs(self):
        out = []
        for name in sorted(os.listdir(self.tmp)):
            if name.endswith(".log"):
                with open(os.path.join(self.tmp, name), "rb") as f:
                    out.append("--- %s\n%s" % (name, f.read().decode(errors="replace")[-3000:]))
        return "\n".join(out)


class Load:
    """Client threads sending REQUESTS in turn through HAProxy on kept-alive HTTPS connections."""

    def __init__(self, max_requests=MAX_REQUESTS, rate=RATE):
        self.max_requests = max_requests
        self.rate = rate
        self.lock = threading.Lock()
        self.sent = 0
        self.app_sent = 0
        self.failures = []
        self.stop = threading.Event()
        self.started = time.monotonic()
        self.deadline = self.started + MAX_SECONDS
        self.threads = [threading.Thread(target=self.run, args=(t,)) for t in range(CLIENT_THREADS)]

    def start(self):
        for t in self.threads:
            t.start()

    def take(self):
        with self.lock:
            if self.sent >= self.max_requests or time.monotonic() > self.deadline:
                self.stop.set()
            if self.stop.is_set():
                return None
            n = self.sent
            self.sent += 1
        delay = self.started + n / self.rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        return n

    def run(self, t):
        conns = {}

        def conn(source):
            if source not in conns:
                src, dst = (HUB_PUBLIC, LB_PUBLIC) if source == "public" else (HUB_OPERATOR, LB_OPERATOR)
                conns[source] = http.client.HTTPSConnection(dst, HTTPS_PORT, timeout=15, source_address=(src, 0),
                                                            context=certificate()["tls"])
            return conns[source]

        while True:
            n = self.take()
            if n is None:
                break
            source, method, path, body, counted, check = REQUESTS[(n + t) % len(REQUESTS)]
            if counted:
                with self.lock:
                    self.app_sent += 1
            try:
                c = conn(source)
                c.request(method, path, body=body or None, headers={"Content-Type": "application/json"} if body else {})
                r = c.getresponse()
                got = r.read()
                headers = {k.lower(): v for k, v in r.getheaders()}
                err = check(r.status, headers, got)
                if r.will_close:
                    c.close()
                    del conns[source]
            except Exception as e:  # a failed or cut-short answer
                err = "%s: %r" % (type(e).__name__, e)
                broken = conns.pop(source, None)
                if broken is not None:
                    broken.close()
            if err:
                with self.lock:
                    self.failures.append("%s %s: %s" % (method, path, err))
        for c in conns.values():
            c.close()

    def join(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=30)


class ClusterTest(unittest.TestCase):
    def setUp(self):
        ops.require_private_root(self)
        for tool in ("haproxy", "ip", "prometheus", "promtool"):
            if shutil.which(tool) is None:
                self.skipTest("no %s" % tool)
        Cluster.remove_stale()
        self.cluster = Cluster()
        self.addCleanup(self.cluster.close)
        self.cluster.build_network()
        for i in range(INSTANCES):
            self.cluster.start_instance(i)
        self.cluster.start_haproxy()


class RollingRestart(ClusterTest):
    def test_rolling_restart_under_load_loses_nothing(self):
        c = self.cluster
        c.start_prometheus()
        # Prometheus has seen every counter at 0 before the first request.
        t_begin = time.time()
        c.scraped_since(t_begin)
        load = Load()
        load.start()
        read_before_stop = []
        timings = []
        try:
            while load.sent < MIN_REQUESTS // 6 and not load.stop.is_set():
                time.sleep(0.01)
            for i in range(INSTANCES):
                t0 = time.monotonic()
                c.api("set server quorpy/q%d state maint" % (i + 1))
                # no new request reaches it; wait for those in flight to finish
                end = time.monotonic() + 10
                while c.server_stat(i)["scur"] != "0" and time.monotonic() < end:
                    time.sleep(0.01)
                self.assertEqual(c.server_stat(i)["scur"], "0")
                # in maintenance, the load goes elsewhere: the count stands still
                before = c.visits(i)
                time.sleep(0.2)
                read_before_stop.append(c.visits(i))
                self.assertEqual(read_before_stop[-1], before)
                self.assertEqual(c.stop_instance(i), 0, c.logs())
                restarted = time.time()
                c.start_instance(i)
                # Prometheus sees the new process at 0 before it takes requests, so that the
                # counter's fall tells it of the restart.
                c.scraped_since(restarted, [i])
                c.api("set server quorpy/q%d state ready" % (i + 1))
                c.wait_server_status(i, "UP")
                timings.append(time.monotonic() - t0)
                # a little load on the restarted instance before the next one goes
                target = load.sent + MIN_REQUESTS // 6
                while load.sent < target and not load.stop.is_set():
                    time.sleep(0.01)
            self.assertFalse(load.stop.is_set(), "the load ended before the last restart did")
            while load.sent < MIN_REQUESTS and not load.stop.is_set():
                time.sleep(0.01)
        finally:
            load.join()
        load_seconds = time.monotonic() - load.started
        final = [c.visits(i) for i in range(INSTANCES)]
        # Once Prometheus has scraped every instance after the load: the gauges add up to the
        # counts the admin pages show, exactly, and increase() over the counter that no restart
        # zeroes counts the whole load, to within one scrape interval's visits (those an instance
        # took after its last scrape before it stopped are lost to Prometheus).
        t_end = time.time()
        c.scraped_since(t_end)
        gauges = sum(v for _, v in c.query(VISIT_GAUGE))
        now = time.time()
        increase = c.query("sum(increase(quorpy_visits_total[%ds]))" % math.ceil(now - t_begin + 1), at=now)[0][1]
        per_interval = load.app_sent / load_seconds * SCRAPE_INTERVAL
        print("\nPrometheus: sum(quorpy_visits_since_reset) %d; sum(increase(quorpy_visits_total)) %.1f for %d visits sent; "
              "one scrape interval (%.1f s) is %.0f visits" % (gauges, increase, load.app_sent, SCRAPE_INTERVAL, per_interval),
              flush=True)
        self.assertEqual(gauges, sum(final))
        self.assertLessEqual(abs(increase - load.app_sent), per_interval, (increase, load.app_sent))
        for i in range(INSTANCES):
            self.assertEqual(c.stop_instance(i), 0, c.logs())
        print("\nrolling restart: %d requests through HAProxy (%d under /app/), %d failed; "
              "counts read before each stop %s, final counts %s, sum %d; exit statuses %s; "
              "restart of each instance took %s s"
              % (load.sent, load.app_sent, len(load.failures), read_before_stop, final,
                 sum(read_before_stop) + sum(final), c.exit_statuses,
                 ", ".join("%.2f" % t for t in timings)), flush=True)
        self.assertEqual(load.failures[:10], [])
        self.assertGreaterEqual(load.sent, MIN_REQUESTS)
        self.assertEqual(c.exit_statuses, [0] * (2 * INSTANCES))
        # every instance served its share of the load, before and after its restart
        self.assertTrue(all(n > 0 for n in read_before_stop + final), (read_before_stop, final))
        self.assertEqual(sum(read_before_stop) + sum(final), load.app_sent)

    def test_plain_restarts_under_load_lose_nothing(self):
        """Each instance in turn, again and again, restarted as a package upgrade or systemctl restart
        does it: SIGTERM, started again as soon as it has exited, HAProxy not told. What meets the
        stopping instance (a connection refused, or a request on a kept-alive connection that the
        instance closes as idle) is retried on another; no request is lost and none counted twice."""
        c = self.cluster
        load = Load(max_requests=PLAIN_REQUESTS, rate=PLAIN_RATE)
        load.start()
        counted_at_exit = []
        restarts = 0
        try:
            while not load.stop.is_set():
                target = load.sent + RESTART_EVERY
                while load.sent < target and not load.stop.is_set():
                    time.sleep(0.01)
                if load.sent + RESTART_EVERY // 2 > PLAIN_REQUESTS:
                    break  # leave the restarted instance some load of its own
                i = restarts % INSTANCES
                counted_at_exit.append(c.stop_instance_counted(i))
                c.start_instance(i)
                restarts += 1
            while load.sent < PLAIN_REQUESTS and not load.stop.is_set():
                time.sleep(0.01)
        finally:
            load.join()
        final = [c.visits(i) for i in range(INSTANCES)]
        retried = [(int(c.server_stat(i)["wretr"]), int(c.server_stat(i)["wredis"])) for i in range(INSTANCES)]
        for i in range(INSTANCES):
            self.assertEqual(c.stop_instance(i), 0, c.logs())
        print("\nplain restarts: %d requests through HAProxy (%d under /app/) in %.1f s, %d failed; %d restarts; "
              "counts at each exit %s, final counts %s, sum %d; (retries, redispatches) per server %s"
              % (load.sent, load.app_sent, time.monotonic() - load.started, len(load.failures), restarts,
                 counted_at_exit, final, sum(counted_at_exit) + sum(final), retried), flush=True)
        self.assertEqual(load.failures[:10], [])
        self.assertGreaterEqual(load.sent, PLAIN_REQUESTS)
        self.assertGreaterEqual(restarts, 2 * INSTANCES)
        self.assertEqual(c.exit_statuses, [0] * (restarts + INSTANCES))
        self.assertEqual(sum(counted_at_exit) + sum(final), load.app_sent)

    def test_prometheus_adds_up_the_visits(self):
        """Through HAProxy, without restarts: once a scrape has passed, the sum of the instances'
        visit gauges is the number of visits sent, exactly; a reset lowers the gauges and leaves
        the counters."""
        c = self.cluster
        c.start_prometheus()
        sent = 0
        for n in range(150):
            path = ("/app/", "/app/assets/style.css", "/api/healthz", "/app/assets/logo.png")[n % 4]
            self.assertEqual(https(LB_PUBLIC, "GET", path)[0], 200)
            sent += path.startswith("/app/")
        c.scraped_since(time.time())
        self.assertEqual(c.query("sum(%s)" % VISIT_GAUGE)[0][1], sent)
        self.assertEqual(c.query("sum(quorpy_visits_total)")[0][1], sent)
        by_instance = {m["instance"]: v for m, v in c.query(VISIT_GAUGE)}
        self.assertEqual(by_instance, {"q%d" % (i + 1): c.visits(i) for i in range(INSTANCES)})

        self.assertEqual(https(LB_OPERATOR, "POST", "/admin/reset", source=HUB_OPERATOR)[0], 200)
        counts = [c.visits(i) for i in range(INSTANCES)]
        c.scraped_since(time.time())
        self.assertEqual(c.query("sum(%s)" % VISIT_GAUGE)[0][1], sum(counts))
        self.assertLess(sum(counts), sent)
        self.assertEqual(c.query("sum(quorpy_visits_total)")[0][1], sent)

    def test_stopped_instance_is_retried_on_another(self):
        """An instance stopped without maintenance: until the health checks notice, HAProxy's
        connection attempts to it are refused, retried and redispatched; clients see no error."""
        c = self.cluster
        self.assertEqual(c.stop_instance(1), 0)
        statuses = []
        for n in range(60):
            path = "/app/" if n % 2 else "/api/healthz"
            statuses.append(https(LB_PUBLIC, "GET", path, source=None)[0])
        self.assertEqual(statuses, [200] * 60)
        row = c.server_stat(1)
        # tried on q2 and redispatched (before the health checks took it out)
        self.assertGreater(int(row["wredis"]), 0, row)
        # the other two served everything
        self.assertEqual(c.visits(0) + c.visits(2), 30)


class SiteCommand(ClusterTest):
    """quorpy-site against the instances' own counts, with every server listed by the runtime API."""

    def test_read_and_reset_every_instance(self):
        c = self.cluster
        # counts that differ from instance to instance: some visits through the proxy, some direct
        for n in range(7):
            self.assertEqual(https(LB_PUBLIC, "GET", "/app/")[0], 200)
        for i in range(INSTANCES):
            for _ in range(3 * i + 1):
                self.assertEqual(ops.http(INSTANCE_ADDR[i], 8080, "GET", "/app/missing.txt")[0], 404)
        # an instance in maintenance still holds its count, and is read and reset all the same
        c.api("set server quorpy/q2 state maint")

        def lines(counts):
            return ["q%d %s:8080 %s" % (i + 1, a, counts[i]) for i, a in enumerate(INSTANCE_ADDR)]

        counts = [c.visits(i) for i in range(INSTANCES)]
        self.assertEqual(len(set(counts)), INSTANCES, counts)
        self.assertEqual(c.site_command("read"), (0, "\n".join(lines(counts) + ["total %d" % sum(counts)]) + "\n", ""))
        self.assertEqual([c.visits(i) for i in range(INSTANCES)], counts)  # reading counted nothing

        self.assertEqual(c.site_command("reset"), (0, "\n".join(lines(["OK"] * INSTANCES) + ["reset 3 of 3 instances"]) + "\n", ""))
        self.assertEqual([c.visits(i) for i in range(INSTANCES)], [0] * INSTANCES)

        # one instance down: the others are still read and reset, and the exit status says so
        ops.http(INSTANCE_ADDR[0], 8080, "GET", "/app/")
        self.assertEqual(c.stop_instance(2), 0)
        refused = "failed: connect: Connection refused"
        rc, out, _ = c.site_command("read")
        self.assertEqual((rc, out.splitlines()), (1, lines([1, 0, refused]) + ["total 1, 1 of 3 instances not read"]))
        rc, out, _ = c.site_command("reset")
        self.assertEqual((rc, out.splitlines()), (1, lines(["OK", "OK", refused]) + ["reset 2 of 3 instances"]))
        self.assertEqual([c.visits(i) for i in range(2)], [0, 0])

    def test_metrics_port_from_the_checks_or_the_command_line(self):
        c = self.cluster
        for i in range(INSTANCES):
            for _ in range(i + 1):
                self.assertEqual(ops.http(INSTANCE_ADDR[i], 8080, "GET", "/app/")[0], 200)

        def lines(results):
            return ["q%d %s:8080 %s" % (i + 1, a, results[i]) for i, a in enumerate(INSTANCE_ADDR)]

        counts = [c.visits(i) for i in range(INSTANCES)]
        read = (0, "\n".join(lines(counts) + ["total %d" % sum(counts)]) + "\n", "")
        # the servers' check port as the runtime API lists it, or the port given for all
        self.assertEqual(c.site_command("read"), read)
        self.assertEqual(c.site_command("--metrics-port", str(METRICS_PORT), "read"), read)
        rc, out, _ = c.site_command("--metrics-port=8080", "read")  # the service's port has no /metrics
        self.assertEqual((rc, out.splitlines()), (1, lines(["failed: status 404"] * INSTANCES) +
                                                  ["total 0, 3 of 3 instances not read"]))
        rc, out, err = c.site_command("--metrics-port", "0", "read")
        self.assertEqual((rc, out), (2, ""))
        self.assertIn("--metrics-port: a port from 1 to 65535", err)

        # Servers whose checks have no port of their own (the metrics port on a check rule alone):
        # a runtime API that lists the same servers with srv_check_port 0.
        dump = c.api("show servers state quorpy").split("\n")
        columns = dump[1].lstrip("# ").split(" ")
        at = columns.index("srv_check_port")
        for k in range(2, len(dump)):
            fields = dump[k].split(" ")
            if len(fields) == len(columns):
                self.assertEqual(fields[at], str(METRICS_PORT))
                fields[at] = "0"
                dump[k] = " ".join(fields)
        fake = os.path.join(c.tmp, "no-check-port.sock")
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(fake)
        listener.listen(4)
        self.addCleanup(listener.close)

        def serve():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                with conn:
                    while not conn.recv(4096).endswith(b"\n"):
                        pass
                    conn.sendall("\n".join(dump).encode())

        threading.Thread(target=serve, daemon=True).start()
        missing = "failed: no metrics port: HAProxy checks no port of its own (give --metrics-port)"
        rc, out, _ = c.site_command("--socket", fake, "read")
        self.assertEqual((rc, out.splitlines()), (1, lines([missing] * INSTANCES) + ["total 0, 3 of 3 instances not read"]))
        self.assertEqual(c.site_command("--socket", fake, "--metrics-port", str(METRICS_PORT), "read"), read)
        self.assertEqual([c.visits(i) for i in range(INSTANCES)], counts)  # reading counted nothing

    def test_backend_and_socket_that_list_no_instance(self):
        c = self.cluster
        rc, out, err = c.site_command("--backend", "nope", "read")
        self.assertEqual((rc, out), (2, ""))
        self.assertIn("Can't find backend.", err)
        rc, out, err = c.site_command("--backend=quorpy;disable server quorpy/q1", "reset")
        self.assertEqual((rc, out), (2, ""))
        self.assertEqual(c.server_stat(0)["status"], "UP")
        rc, out, err = c.site_command("--socket", os.path.join(c.tmp, "missing.sock"), "read")
        self.assertEqual((rc, out), (2, ""))
        self.assertIn("No such file or directory", err)


class SiteCommandDefaults(unittest.TestCase):
    def test_defaults_are_those_of_the_shipped_configuration(self):
        with open(CONFIG) as f:
            text = f.read()
        socket_path = re.search(r"(?m)^\s*stats socket (\S+)", text).group(1)
        backends = re.findall(r"(?m)^backend (\S+)", text)
        self.assertEqual(len(backends), 1, backends)
        usage = ops.run([ops.SITE_BIN, "--help"]).stdout.decode()
        self.assertIn("(default %s)" % socket_path, usage)
        self.assertIn("(default %s)" % backends[0], usage)


# Spellings of an /admin/ path that the proxy refuses outside the operators' network; {r} is the
# rest of the path ("metrics" or "reset"), {e} the same with its first letter escaped, {h} the
# proxy's address as the authority of an absolute-form target. The instances
# serve the admin pages for the first group, redirect the second to them (empty, "." and ".."
# segments), and answer 404 for the rest, which the proxy refuses all the same.
ADMIN_SPELLINGS = [
    # routed to the admin pages
    "/admin/{r}", "/%61dmin/{r}", "/%61%64%6d%69%6e/{r}", "/ad%6Din/{r}", "/ad%6din/{r}", "/admin/{e}",
    "/admin/{r}?x=1", "http://{h}/%61dmin/{r}",
    # redirected to them
    "//admin/{r}", "///admin/{r}", "/./admin/{r}", "/.//admin/{r}", "/../admin/{r}", "/admin//{r}",
    "/admin/./{r}", "/app/../admin/{r}", "/app//../admin/{r}", "/app/x/../../admin/{r}",
    "/api/../app/../admin/{r}", "/%61pp/../%61dmin/{r}",
    # letter case, escaped dots and slashes: not admin for the instances, refused all the same
    "/%41dmin/{r}", "/%41DMIN/{r}", "/%61Dmin/{r}", "/ADMIN/{r}", "/%2e/admin/{r}",
    "/app/%2e%2e/admin/{r}", "/app/%2E%2E/admin/{r}", "/admin%2F{r}", "/admin%2f{r}",
]
# Everyone outside the operators' list: public IPv4 and IPv6, and an address on the operators' own
# network that the list leaves out (a NAT or a load balancer in front would have such an address).
PUBLIC_SOURCES = [("IPv4", HUB_PUBLIC, LB_PUBLIC), ("IPv6", HUB_PUBLIC6, LB_PUBLIC6),
                  ("unlisted 10.0.0.0/8", HUB_UNLISTED, LB_OPERATOR)]


def escape_first(s):
    return "%%%02x%s" % (ord(s[0]), s[1:])


def post_after_continue(host, source, path, framed_body):
    """POST with "Expect: 100-continue" and a chunked body sent only once "100 Continue" came;
    returns the final answer's status and the rest of what was received."""
    s = socket.create_connection((host, HTTPS_PORT), timeout=15, source_address=(source, 0))
    s = certificate()["tls"].wrap_socket(s, server_hostname=host)
    try:
        s.sendall(b"POST %s HTTP/1.1\r\nHost: quorpy\r\nConnection: close\r\nExpect: 100-continue\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n" % path.encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                raise IOError("closed before an interim answer: %r" % data)
            data += chunk
        interim, _, data = data.partition(b"\r\n\r\n")
        if not interim.startswith(b"HTTP/1.1 100 "):
            raise AssertionError("answered before the body: %r" % interim)
        s.sendall(framed_body)
        data = ops.read_to_close(s, data)
    finally:
        s.close()
    return int(data.split(b" ", 2)[1]), data


class ProxyRules(ClusterTest):
    def counts(self):
        return [self.cluster.visits(i) for i in range(INSTANCES)]

    def test_admin_refused_outside_operators_whatever_the_spelling(self):
        for n in range(2 * INSTANCES):
            _, src, lb = PUBLIC_SOURCES[n % 2]
            self.assertEqual(https(lb, "GET", "/app/", source=src)[0], 200)
        before = self.counts()
        self.assertTrue(all(n > 0 for n in before), before)
        wrong = []
        for spelling in ADMIN_SPELLINGS:
            for method, rest in (("GET", "metrics"), ("POST", "reset")):
                for family, src, lb in PUBLIC_SOURCES:
                    path = spelling.format(r=rest, e=escape_first(rest), h="[%s]" % lb if ":" in lb else lb)
                    status, _, body = https(lb, method, path, source=src)
                    if status != 403:
                        wrong.append("%s %s from %s: %d %r" % (method, path, family, status, body[:60]))
        self.assertEqual(wrong, [])
        # nothing reached an instance's count: neither a reset nor a request under /app/
        self.assertEqual(self.counts(), before)

        # the operators' network passes, in any spelling, and the reset works through the proxy
        for path in ("/admin/metrics", "/%61dmin/metrics"):
            st, headers, body = https(LB_OPERATOR, "GET", path, source=HUB_OPERATOR)
            self.assertIsNone(metrics_page(st, headers, body), path)
        self.assertEqual(self.counts(), before)
        self.assertEqual(https(LB_OPERATOR, "POST", "/admin/reset", source=HUB_OPERATOR)[0], 200)
        after = self.counts()
        self.assertEqual(sorted(zip(after, before))[0][0], 0, (before, after))
        self.assertEqual([a for a, b in zip(after, before) if a != b], [0], (before, after))
        # ::1 is an operator too, on the IPv6 bind
        self.assertEqual(self.from_proxy_host("::1", HTTPS_PORT, "GET", "/admin/metrics"), 200)

    def test_other_paths_are_forwarded_as_they_came(self):
        """Paths near /admin/ but outside it, and paths the instances clean or reject: the answer
        through the proxy is the instance's own, the same as without the proxy."""
        for path in ("/adminx", "/administrator/metrics", "/app", "/api//healthz", "/api/./healthz",
                     "/api/%68ealthz", "/api/healthz?admin/", "/x/admin", "/%zz/../admin/metrics",
                     "/stats", "/metrics"):
            direct = ops.http(INSTANCE_ADDR[0], 8080, "GET", path)
            for family, src, lb in PUBLIC_SOURCES:
                got = https(lb, "GET", path, source=src)
                self.assertEqual((got[0], got[1].get("location"), got[2]),
                                 (direct[0], direct[1].get("location"), direct[2]), (path, family))

    def test_request_bodies_over_4_kib_refused(self):
        def padded(n):
            body = b'{"body": "ok"}'
            return body + b" " * (n - len(body))

        def chunked(body, parts):
            step = -(-len(body) // parts)
            out = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + step]), body[i:i + step]) for i in range(0, len(body), step))
            return out + b"0\r\n\r\n"

        longest = b'{"body": "%s"}' % (b"\\u0041" * 140)
        ok = b'{"cleaned_body":"ok"}\n'
        te = [("Transfer-Encoding", "chunked")]
        # (what, path, headers, body, status, answer body or None)
        cases = [
            ("the longest quorp, every byte escaped", "/api/validate_quorp", [], longest, 200,
             b'{"cleaned_body":"%s"}\n' % (b"A" * 140)),
            ("4096 bytes", "/api/validate_quorp", [], padded(4096), 200, ok),
            ("4096 bytes in 3 chunks", "/api/validate_quorp", te, chunked(padded(4096), 3), 200, ok),
            ("4097 bytes", "/api/validate_quorp", [], padded(4097), 413, None),
            ("4097 bytes in 1 chunk", "/api/validate_quorp", te, chunked(padded(4097), 1), 413, None),
            ("12000 bytes in 5 chunks", "/api/validate_quorp", te, chunked(padded(12000), 5), 413, None),
            ("5000 bytes to the site", "/app/", [], b"x" * 5000, 413, None),
            ("5000 bytes to the site, chunked", "/app/", te, chunked(b"x" * 5000, 2), 413, None),
        ]
        before = self.counts()
        for what, path, headers, body, status, answer in cases:
            for family, src, lb in PUBLIC_SOURCES:
                st, _, got = https(lb, "POST", path, body=body, headers=headers, source=src)
                self.assertEqual(st, status, (what, family, got[:100]))
                if answer is not None:
                    self.assertEqual(got, answer, (what, family))
        # A chunked body that comes after the head: the client waits for "100 Continue" before it
        # sends the body, so the proxy has decided on the head alone and must wait for the body.
        for what, path, body, status in (
                ("1000 bytes", "/api/validate_quorp", padded(1000), 200),
                ("5000 bytes", "/api/validate_quorp", padded(5000), 413),
                ("5000 bytes to the site", "/app/", b"x" * 5000, 413)):
            for family, src, lb in PUBLIC_SOURCES:
                st, got = post_after_continue(lb, src, path, chunked(body, 5))
                self.assertEqual(st, status, ("after 100 Continue", what, family, got[:100]))
        # the refused bodies to the site were never counted: they did not reach an instance
        self.assertEqual(self.counts(), before)

    def test_stats_and_metrics_for_operators_only(self):
        def get(path, src=HUB_OPERATOR, lb=LB_OPERATOR):
            return ops.http(lb, MONITORING_PORT, "GET", path, source=src)

        st, headers, body = get("/stats")
        self.assertEqual((st, headers.get("content-type", "").split(";")[0]), (200, "text/html"))
        self.assertIn(b"Statistics Report", body)
        st, _, body = get("/stats;csv")
        self.assertEqual(st, 200)
        self.assertEqual(len(re.findall(rb"(?m)^quorpy,q\d,", body)), INSTANCES, body[:300])
        st, _, body = get("/metrics")
        self.assertEqual(st, 200)
        self.assertRegex(body, rb'(?m)^haproxy_backend_active_servers\{proxy="quorpy"\} %d$' % INSTANCES)
        self.assertEqual(self.from_proxy_host("::1", MONITORING_PORT, "GET", "/metrics"), 200)
        # elsewhere the connection is closed before any answer
        for family, src, lb in PUBLIC_SOURCES:
            for path in ("/stats", "/metrics"):
                with self.assertRaises(OSError, msg=(family, path)):
                    get(path, src, lb)

    def from_proxy_host(self, addr, port, method, path):
        """The status of one request from HAProxy's own namespace (where ::1 is its loopback); over
        HTTPS on the HTTPS port."""
        tls = "ops.tls_context(%r)" % certificate()["cert"] if port == HTTPS_PORT else "None"
        code = "import ops; print(ops.http(%r, %d, %r, %r, tls=%s)[0])" % (addr, port, method, path, tls)
        r = ops.run(["ip", "netns", "exec", self.cluster.ns("lb"), sys.executable, "-c", code],
                    cwd=os.path.dirname(os.path.abspath(__file__)))
        return int(r.stdout)


class Https(ClusterTest):
    """What clients see of TLS at the proxy: HTTP/2 by ALPN with the same answers as HTTP/1.1, plain
    HTTP redirected, /admin/ still closed, and the site in a real browser."""

    def curl(self, version, method, path, body=None, source=HUB_PUBLIC, host=LB_PUBLIC, headers=()):
        """One request with curl over HTTPS, trusting the test's certificate: (the HTTP version
        curl spoke, status, headers dict lower-cased, body)."""
        head, out = os.path.join(self.cluster.tmp, "curl.head"), os.path.join(self.cluster.tmp, "curl.body")
        cmd = ["curl", "-sS", "--cacert", certificate()["cert"], "--interface", source,
               "--http2" if version == "2" else "--http1.1", "-X", method, "-D", head, "-o", out,
               "-w", "%{http_version}", "https://%s%s" % ("[%s]" % host if ":" in host else host, path)]
        for k, v in headers:
            cmd += ["-H", "%s: %s" % (k, v)]
        if body is not None:
            cmd += ["-H", "Content-Type: application/json", "--data-binary", "@-"]
        # An answer given before the whole body came (413) ends the HTTP/2 stream with a reset,
        # which curl reports as exit status 92, as a rule after it has the complete answer; now
        # and then the reset reaches it while it is still sending, before it has read the answer,
        # and that exchange is tried again.
        for _ in range(5):
            r = ops.run(cmd, input=body or b"", timeout=30, check=False)
            if r.returncode not in (0, 92):
                raise AssertionError("%s: exit status %d\n%s" % (" ".join(cmd), r.returncode, r.stderr.decode()))
            with open(head, "rb") as f:
                blocks = [b for b in f.read().decode("latin-1").split("\r\n\r\n") if b]
            if blocks or r.returncode == 0:
                break
        self.assertTrue(blocks, "%s: no answer\n%s" % (" ".join(cmd), r.stderr.decode()))
        lines = blocks[-1].split("\r\n")  # the final answer, after any interim one
        got = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            got[k.strip().lower()] = v.strip()
        with open(out, "rb") as f:
            return r.stdout.decode(), int(lines[0].split(" ")[1]), got, f.read()

    def test_http2_answers_are_those_of_http11(self):
        too_big = b'{"body": "ok"}' + b" " * 5000
        # (method, path, body, extra headers, source, proxy address, status)
        cases = [
            ("GET", "/app/", None, (), HUB_PUBLIC, LB_PUBLIC, 200),
            ("GET", "/app/assets/logo.png", None, (), HUB_PUBLIC6, LB_PUBLIC6, 200),
            ("GET", "/app/assets/style.css", None, [("Range", "bytes=2-9")], HUB_PUBLIC, LB_PUBLIC, 206),
            ("GET", "/app/assets/app.js", None, [("If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT")],
             HUB_PUBLIC, LB_PUBLIC, 304),
            ("GET", "/app/missing.txt", None, (), HUB_PUBLIC, LB_PUBLIC, 404),
            ("GET", "/app", None, (), HUB_PUBLIC, LB_PUBLIC, 307),
            ("POST", "/api/validate_quorp", b'{"body": "what a Kerfuffle FORNAX fornax!"}', (), HUB_PUBLIC, LB_PUBLIC, 200),
            ("POST", "/api/validate_quorp", too_long(), (), HUB_PUBLIC6, LB_PUBLIC6, 400),
            ("POST", "/api/validate_quorp", b"{", (), HUB_PUBLIC, LB_PUBLIC, 400),
            ("POST", "/api/validate_quorp", too_big, (), HUB_PUBLIC, LB_PUBLIC, 413),
            ("GET", "/api/healthz", None, (), HUB_PUBLIC, LB_PUBLIC, 200),
            ("GET", "/admin/metrics", None, (), HUB_PUBLIC, LB_PUBLIC, 403),
            ("GET", "/%61dmin/metrics", None, (), HUB_PUBLIC6, LB_PUBLIC6, 403),
            ("POST", "/admin/reset", b"", (), HUB_UNLISTED, LB_OPERATOR, 403),
            ("GET", "/admin/metrics", None, (), HUB_OPERATOR, LB_OPERATOR, 200),
        ]
        compared = ("content-type", "content-length", "content-range", "last-modified", "location",
                    "x-content-type-options")
        wrong = []
        for method, path, body, headers, src, lb, status in cases:
            answers = {}
            for version in ("2", "1.1"):
                spoke, st, got, data = self.curl(version, method, path, body, src, lb, headers)
                if spoke != version or st != status:
                    wrong.append("%s %s over %s: HTTP/%s %d" % (method, path, version, spoke, st))
                # the admin page's count is the instance's, which differs from one to the next
                answers[version] = (st, {k: got.get(k) for k in compared}, VISITS.sub(b"(count)", data))
            if answers["2"] != answers["1.1"]:
                wrong.append("%s %s: %r over HTTP/2, %r over HTTP/1.1" % (method, path, answers["2"], answers["1.1"]))
        self.assertEqual(wrong, [])
        # and the answers are the site's and the API's own
        self.assertEqual(self.curl("2", "GET", "/app/")[3], site_file("index.html"))
        self.assertEqual(self.curl("2", "GET", "/app/assets/style.css", headers=[("Range", "bytes=2-9")])[3],
                         site_file("assets/style.css")[2:10])
        self.assertEqual(self.curl("2", "POST", "/api/validate_quorp", b'{"body": "a kerfuffle"}')[3],
                         b'{"cleaned_body":"a ****"}\n')

    def test_plain_http_is_redirected_to_https(self):
        before = [self.cluster.visits(i) for i in range(INSTANCES)]
        for method, path in (("GET", "/app/assets/style.css?v=1"), ("POST", "/api/validate_quorp"),
                             ("GET", "/app/"), ("POST", "/admin/reset"), ("GET", "/%61dmin/metrics")):
            for family, src, lb in PUBLIC_SOURCES + [("operator", HUB_OPERATOR, LB_OPERATOR)]:
                authority = "[%s]" % lb if ":" in lb else lb
                st, headers, _ = ops.http(lb, 80, method, path, source=src, body=b'{"body": "x"}' if method == "POST" else b"")
                self.assertEqual((st, headers.get("location")), (308, "https://%s%s" % (authority, path)),
                                 (method, path, family))
        # none of it reached an instance: no visit counted, no count reset
        self.assertEqual([self.cluster.visits(i) for i in range(INSTANCES)], before)

    def test_browser_loads_the_page_over_https(self):
        sys.path.insert(0, os.path.join(ops.SOURCE_DIR, "tests"))
        from cdp import Browser, find_chromium
        if not find_chromium():
            self.skipTest("chromium is not installed")
        c = self.cluster
        before = sum(c.visits(i) for i in range(INSTANCES))
        browser = Browser()
        try:
            # The test's certificate is its own; the connection is TLS all the same.
            browser.call("Security.setIgnoreCertificateErrors", ignore=True)
            browser.navigate("https://%s/app/" % LB_PUBLIC)
            self.assertEqual(browser.evaluate("location.protocol"), "https:")
            self.assertEqual(browser.evaluate("performance.getEntriesByType('navigation')[0].nextHopProtocol"), "h2")
            self.assertEqual(browser.evaluate("document.title"), "Quorpy")
            self.assertEqual(browser.evaluate("document.body.dataset.ready"), "yes")
            self.assertEqual(browser.evaluate("getComputedStyle(document.querySelector('h1')).color"),
                             "rgb(91, 60, 196)")
            self.assertEqual(browser.evaluate("document.querySelector('img').naturalWidth"), 96)
            self.assertEqual(browser.evaluate("performance.getEntriesByType('resource')"
                                              ".map(e => e.nextHopProtocol).filter(p => p != 'h2').length"), 0)
            shot = os.path.join(c.tmp, "browser-https.png")
            browser.screenshot(shot)
            with open(shot, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
            browser.evaluate("document.getElementById('quorp').value = 'what a kerfuffle';"
                             "document.querySelector('button').click()")
            end = time.monotonic() + 10
            text = ""
            while not text and time.monotonic() < end:
                text = browser.evaluate("document.getElementById('result').textContent")
                time.sleep(0.05)
            self.assertEqual(text, "Cleaned: what a ****")
        finally:
            browser.close()
        # the page and its three assets, each counted once on the instance that served it
        self.assertEqual(sum(c.visits(i) for i in range(INSTANCES)) - before, 4)


class ConfigurationCheck(unittest.TestCase):
    """The shipped configuration with a certificate or list of operators that is missing or wrong:
    "haproxy -c" fails and names the file and the reason."""

    def setUp(self):
        for tool in ("haproxy", "openssl", "setpriv"):
            if shutil.which(tool) is None:
                self.skipTest("no %s" % tool)
        self.tmp = tempfile.mkdtemp(prefix="quorpy-config-%d-" % os.getpid())
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def check(self, pem, operators):
        with open(CONFIG) as f:
            text = f.read()
        text = re.sub(r"(?m)^(\s*stats socket )\S+", r"\g<1>" + os.path.join(self.tmp, "admin.sock"), text)
        text = replace_in_settings(text, SHIPPED_CERT, pem, 2)
        text = replace_in_settings(text, SHIPPED_OPERATORS, operators, 2)
        cfg = os.path.join(self.tmp, "haproxy.cfg")
        with open(cfg, "w") as f:
            f.write(text)
        # as root without the power to override permission bits, as for a file that root cannot read
        r = ops.run(["setpriv", "--bounding-set=-dac_override,-dac_read_search", "haproxy", "-c", "-f", cfg], check=False)
        return r.returncode, r.stdout.decode() + r.stderr.decode()

    def test_missing_or_unreadable_files_fail_the_check(self):
        cert = certificate()
        pem = os.path.join(self.tmp, "quorpy.pem")

        def copy(src, mode=0o600):
            def make():
                shutil.copy(src, pem)
                os.chmod(pem, mode)
            return make

        def write(data):
            def make():
                with open(pem, "wb") as f:
                    f.write(data)
            return make

        # (what, how the certificate file is made, list of operators, the message, or None for a pass)
        cases = [
            ("certificate and key", copy(cert["pem"]), OPERATORS, None),
            ("no certificate file", lambda: None, OPERATORS,
             "unable to stat SSL certificate from file '%s' : No such file or directory" % pem),
            ("not a certificate", write(b"quorpy\n"), OPERATORS, "unable to load certificate from file '%s'" % pem),
            ("the certificate without its key", copy(cert["cert"]), OPERATORS, "No Private Key found in '%s.key'" % pem),
            ("unreadable", copy(cert["pem"], 0), OPERATORS, "cannot open the file '%s'" % pem),
            ("no list of operators", copy(cert["pem"]), os.path.join(self.tmp, "missing.acl"),
             "failed to open pattern file <%s>" % os.path.join(self.tmp, "missing.acl")),
        ]
        for what, make, operators, message in cases:
            if os.path.exists(pem):
                os.remove(pem)
            make()
            rc, out = self.check(pem, operators)
            if message is None:
                self.assertEqual(rc, 0, (what, out))
            else:
                self.assertNotEqual(rc, 0, what)
                self.assertIn(message, out, what)


class Readiness(ClusterTest):
    """An instance whose site directory cannot be served leaves the pool through the health checks
    on its metrics listener (GET /ready), and comes back when the site does."""

    def ready(self, i):
        st, _, body = ops.http(INSTANCE_ADDR[i], METRICS_PORT, "GET", "/ready")
        return st, body

    def through_proxy(self, n):
        for _ in range(n):
            st, _, body = https(LB_PUBLIC, "GET", "/app/")
            self.assertEqual((st, body), (200, site_file("index.html")))

    def test_unreadable_site_leaves_the_pool_and_returns(self):
        c = self.cluster
        self.assertEqual(self.ready(1), (200, b"ready\n"))
        # the health checks have asked /ready and /api/healthz every second since the start: no visit
        self.assertEqual([c.visits(i) for i in range(INSTANCES)], [0] * INSTANCES)

        failed_before = int(c.server_stat(1)["chkfail"])
        os.chmod(c.sites[1], 0)
        t0 = time.monotonic()
        row = c.wait_server_status(1, "DOWN", timeout=10)
        out_after = time.monotonic() - t0
        failed = int(row["chkfail"]) - failed_before
        self.assertLessEqual(failed, 3, row)
        self.assertEqual(self.ready(1), (503, b"site directory: open: Permission denied\n"))
        # what its clients would have had
        self.assertEqual(ops.http(INSTANCE_ADDR[1], 8080, "GET", "/app/")[0], 403)
        counts = [c.visits(i) for i in range(INSTANCES)]
        self.through_proxy(12)
        after = [c.visits(i) for i in range(INSTANCES)]
        self.assertEqual((after[1], after[0] + after[2]), (counts[1], counts[0] + counts[2] + 12))

        os.chmod(c.sites[1], 0o755)
        t0 = time.monotonic()
        c.wait_server_status(1, "UP", timeout=10)
        back_after = time.monotonic() - t0
        self.assertEqual(self.ready(1), (200, b"ready\n"))
        self.through_proxy(12)
        self.assertGreater(c.visits(1), after[1])
        print("\nreadiness: mode 000 took q2 out after %d failed checks in %.2f s, mode 755 put it back in %.2f s"
              % (failed, out_after, back_after), flush=True)

    def test_removed_site_directory_leaves_the_pool_until_restarted(self):
        """The site removed and made again under the same path: the process still holds the
        removed directory, which lists as empty. It is out of the pool until it is started again."""
        c = self.cluster
        shutil.rmtree(c.sites[2])
        shutil.copytree(SITE, c.sites[2])
        c.wait_server_status(2, "DOWN", timeout=10)
        st, body = self.ready(2)
        self.assertEqual(st, 503)
        self.assertTrue(body.startswith(b"site directory: deleted") and body.count(b"\n") == 1, body)
        st, _, listing = ops.http(INSTANCE_ADDR[2], 8080, "GET", "/app/")
        self.assertEqual(st, 200)
        self.assertNotIn(b"<a href", listing)  # the empty listing its clients would have had
        self.through_proxy(6)
        self.assertEqual(c.stop_instance(2), 0)
        c.start_instance(2)
        c.wait_server_status(2, "UP", timeout=10)
        self.assertEqual(self.ready(2), (200, b"ready\n"))


class Rules(ClusterTest):
    """The shipped recording rules and alerts in the real Prometheus: every one loaded, evaluated
    and healthy, with values that follow the load, and the instance-down alert for a stopped one."""

    def rules(self):
        url = "http://%s:%d/api/v1/rules" % PROMETHEUS_API
        with urllib.request.urlopen(url, timeout=10) as r:
            answer = json.load(r)
        assert answer["status"] == "success", answer
        return [rule for g in answer["data"]["groups"] for rule in g["rules"]]

    def test_shipped_rules_load_and_evaluate(self):
        c = self.cluster
        c.start_prometheus()
        with open(RULES) as f:
            shipped = re.findall(r"(?m)^\s*- (?:record|alert): (\S+)$", f.read())
        self.assertGreaterEqual(len(shipped), 8)
        c.scraped_since(time.time())  # the counters seen before the load, so that rates see it
        for n in range(60):
            path = ("/app/", "/app/missing.txt", "/api/healthz")[n % 3]
            self.assertEqual(https(LB_PUBLIC, "GET", path)[0], 404 if "missing" in path else 200)
        c.scraped_since(time.time())
        end = time.monotonic() + 20
        while True:
            loaded = self.rules()
            done = [r for r in loaded if r["health"] == "ok" and not r["lastEvaluation"].startswith("0001-")]
            values = {m["instance"]: v for m, v in c.query("instance:quorpy_requests:rate5m")}
            if len(done) == len(shipped) and set(values) == {"q1", "q2", "q3"}:
                break
            if time.monotonic() > end:
                raise AssertionError("rules not evaluated: %r\n%s" % (loaded, c.logs()))
            time.sleep(0.1)
        self.assertEqual(sorted(r["name"] for r in loaded), sorted(shipped))
        self.assertTrue(all(v > 0 for v in values.values()), values)
        # 404s are no errors: every instance's error rate and ratio is 0
        self.assertEqual({m["instance"]: v for m, v in c.query("instance:quorpy_requests_errors:rate5m")},
                         {"q1": 0, "q2": 0, "q3": 0})
        self.assertEqual({m["instance"] for m, v in c.query("instance:quorpy_requests_error_ratio:rate5m") if v == 0},
                         {"q1", "q2", "q3"})
        fds = {m["instance"]: v for m, v in c.query("instance:process_fds:ratio")}
        self.assertEqual(set(fds), {"q1", "q2", "q3"})
        self.assertTrue(all(0 < v < 0.8 for v in fds.values()), fds)
        p99 = {m["route"]: v for m, v in c.query("route:quorpy_request_duration_seconds:p99_5m") if not math.isnan(v)}
        self.assertIn("/app/", p99)
        self.assertTrue(all(0 < v < 0.5 for v in p99.values()), p99)
        self.assertEqual(c.query("ALERTS"), [])

        # a stopped instance: not scraped, and its alert pending (it fires after a minute)
        self.assertEqual(c.stop_instance(1), 0)
        end = time.monotonic() + 20
        while True:
            alerts = [(m["alertname"], m["instance"], m["alertstate"]) for m, _ in c.query("ALERTS")]
            if alerts:
                break
            if time.monotonic() > end:
                raise AssertionError("no alert for the stopped instance\n%s" % c.logs())
            time.sleep(0.1)
        self.assertEqual(alerts, [("QuorpyInstanceDown", "q2", "pending")])


if __name__ == "__main__":
    unittest.main()
