"""The static site under /app/, its visit count and the admin page, over the wire."""

import ctypes
import errno
import fcntl
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import termios
import threading
import time
import tempfile
import unittest

from harness import HEALTHY, PORT, Conn, Service, get, healthz, raw_exchange, wait_until

TEMPLATE = "\n\t<html>\n\t  <body>\n\t\t  <h1>Welcome, Quorpy Admin</h1>\n\t\t\t<p>Quorpy has been visited %d times!</p>\n\t\t</body>\n\t</html>\n\t"
HTML = "text/html; charset=utf-8"
LISTING_HEAD = b'<!doctype html>\n<meta name="viewport" content="width=device-width">\n<pre>\n'


def metrics_page(n):
    return (TEMPLATE % n).encode()


def held(pid, path, deleted=False):
    """The descriptors process pid holds on path; with deleted, those on a path that is gone."""
    n = 0
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except FileNotFoundError:
            continue
        n += target == (path + " (deleted)" if deleted else path)
    return n


def kept_open(svc, conn, path, target):
    """Asks for the first byte of target on conn, and then for the health check, whose answer comes
    once nothing is sent from the file any more: the descriptors the service then holds on path,
    which are the ones its threads keep open between requests."""
    resp = conn.request("GET", target, headers={"Range": "bytes=0-0"})
    assert resp.status in (200, 206), resp
    assert healthz(conn) == HEALTHY
    return held(svc.proc.pid, path)


def wait_kept_open(svc, conn, path, target):
    """Asks for target on conn until the service keeps the file open between requests, which it
    does once the file's change time lies further back than the filesystem's timestamps resolve
    (up to 3 s where they are whole seconds)."""
    wait_until(lambda: kept_open(svc, conn, path, target) >= 1, what=path + " kept open between requests")


class StaticSite(unittest.TestCase):
    """Files kept open between requests are checked by the kernel's change notifications here, and
    by a stat of the path on every request in StaticSiteCheckedByStat: the same answers either way."""

    ENV = {}

    def setUp(self):
        self.svc = Service(env=self.ENV)
        root = self.svc.cwd
        self.root = root
        with open(os.path.join(root, "index.html"), "w") as f:
            f.write("<!doctype html><title>home</title>")
        os.makedirs(os.path.join(root, "docs"))
        os.makedirs(os.path.join(root, "list", "c d"))
        for name, data in (("list/b.txt", "b"), ("list/A.txt", "A"), ("list/.hidden", "h"),
                           ("list/x<y>&z\"'.txt", "x"), ("list/a:b", "colon"),
                           ("docs/readme", "plain text without extension\n"), ("LOGO.PNG", "not really a png"),
                           ("a/b", "file b in a"), ("sniff-html", "  <html><body>x</body></html>"),
                           ("sniff-png", "\x89PNG\r\n\x1a\n0000")):
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="latin-1") as f:
                f.write(data)
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.write(os.urandom(5 * 1024 * 1024))
        self.svc.wait_ready()

    def tearDown(self):
        self.svc.stop()
        self.svc.close()

    def hits(self):
        page = get("GET", "/admin/metrics").body.decode()
        return int(re.search(r"visited (-?\d+) times", page).group(1))

    def test_answers_and_every_request_counts_once(self):
        cases = [
            ("GET", "/app/", 200, {"Content-Type": HTML}, b"<!doctype html><title>home</title>"),
            ("GET", "/app/index.html", 301, {"Location": "./"}, b""),
            ("GET", "/app/docs/index.html?x=1", 301, {"Location": "./?x=1"}, b""),
            ("GET", "/app/docs", 301, {"Location": "docs/"}, b""),
            ("GET", "/app/LOGO.PNG/", 301, {"Location": "../LOGO.PNG"}, b""),
            ("GET", "/app/missing", 404, {"Content-Type": "text/plain; charset=utf-8"}, b"404 page not found\n"),
            ("GET", "/app/LOGO.PNG", 200, {"Content-Type": "image/png", "Accept-Ranges": "bytes"}, b"not really a png"),
            ("GET", "/app/docs/readme", 200, {"Content-Type": "text/plain; charset=utf-8"}, b"plain text without extension\n"),
            ("GET", "/app/sniff-html", 200, {"Content-Type": HTML}, None),
            ("GET", "/app/sniff-png", 200, {"Content-Type": "image/png"}, None),
            ("GET", "/app/a%2Fb", 200, {}, b"file b in a"),
            ("GET", "/app/list/.hidden", 200, {}, b"h"),
            ("GET", "/app/x%00y", 404, {}, b"404 page not found\n"),
            ("GET", "/%61pp/LOGO.PNG", 404, {}, b"404 page not found\n"),
            ("POST", "/app/LOGO.PNG", 200, {}, b"not really a png"),
            ("PUT", "/app/LOGO.PNG", 200, {}, b"not really a png"),
            ("DELETE", "/app/LOGO.PNG", 200, {}, b"not really a png"),
            ("OPTIONS", "/app/LOGO.PNG", 200, {}, b"not really a png"),
            ("HEAD", "/app/LOGO.PNG", 200, {"Content-Length": "16"}, b""),
        ]
        with Conn() as c:
            for method, target, status, headers, body in cases:
                with self.subTest(method=method, target=target):
                    resp = c.request(method, target)
                    self.assertEqual(resp.status, status, resp)
                    for k, v in headers.items():
                        self.assertEqual(resp.header(k), v, resp)
                    if body is not None:
                        self.assertEqual(resp.body, body)
        # /app itself is the router's redirect and does not count; the admin routes never count
        self.assertEqual(get("GET", "/app").status, 307)
        get("POST", "/admin/reset")
        get("GET", "/api/healthz")
        self.assertEqual(self.hits(), 0)

    def test_listing_bytes(self):
        resp = get("GET", "/app/list/")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.header("Content-Type"), HTML)
        self.assertIsNotNone(resp.header("Last-Modified"))
        expected = (LISTING_HEAD +
                    b'<a href=".hidden">.hidden</a>\n'
                    b'<a href="A.txt">A.txt</a>\n'
                    b'<a href="./a:b">a:b</a>\n'
                    b'<a href="b.txt">b.txt</a>\n'
                    b'<a href="c%20d/">c d/</a>\n'
                    b'<a href="x%3Cy%3E&z%22%27.txt">x&lt;y&gt;&amp;z&#34;&#39;.txt</a>\n'
                    b"</pre>\n")
        self.assertEqual(resp.body, expected)

    def test_large_listing_and_large_file(self):
        d = os.path.join(self.root, "many")
        os.makedirs(d)
        for i in range(300):
            open(os.path.join(d, "entry-%03d.txt" % i), "w").close()
        resp = get("GET", "/app/many/")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.body.count(b"<a href="), 300)
        self.assertTrue(resp.body.endswith(b"</pre>\n"))
        with open(os.path.join(self.root, "big.bin"), "rb") as f:
            data = f.read()
        resp = get("GET", "/app/big.bin")
        self.assertEqual(resp.header("Content-Length"), str(len(data)))
        self.assertEqual(resp.body, data)

    def test_traversal_never_leaves_the_root(self):
        secret_dir = os.path.dirname(self.root)
        secret = os.path.join(secret_dir, "quorpy-secret-%d" % os.getpid())
        with open(secret, "w") as f:
            f.write("TOP SECRET")
        name = os.path.basename(secret).encode()
        try:
            targets = [b"/app/../" + name, b"/app/%2e%2e/" + name, b"/app/..%2f" + name, b"/app/%2e%2e%2f" + name,
                       b"/app//../" + name, b"/app/./../" + name, b"/app/..\\" + name, b"/app/%2e%2e%5c" + name,
                       b"/app/a/..%2f..%2f" + name, b"/app/%252e%252e/" + name, b"/app/....//" + name]
            for t in targets:
                with self.subTest(target=t):
                    out, _ = raw_exchange(b"GET " + t + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    self.assertNotIn(b"TOP SECRET", out)
        finally:
            os.remove(secret)

    def test_file_changes_are_seen_at_once(self):
        path = os.path.join(self.root, "changing.txt")
        for content in (b"one", b"two, longer", b"3"):
            with open(path, "wb") as f:
                f.write(content)
            self.assertEqual(get("GET", "/app/changing.txt").body, content)
        os.remove(path)
        self.assertEqual(get("GET", "/app/changing.txt").status, 404)

    def check_changes(self, cases):
        """For each (name, change, status, body): once the file is kept open and served to eight
        connections, change(name) is made, and every connection's next answer is status and body."""
        conns = [Conn() for _ in range(8)]
        try:
            for name, change, status, body in cases:
                with self.subTest(name):
                    wait_kept_open(self.svc, conns[0], os.path.join(self.root, name), "/app/" + name)
                    for c in conns * 2:
                        self.assertEqual(c.request("GET", "/app/" + name).body, b"original")
                    change(name)
                    for c in conns:
                        resp = c.request("GET", "/app/" + name)
                        self.assertEqual((resp.status, resp.body), (status, body))
        finally:
            for c in conns:
                c.close()

    def test_files_kept_open_between_requests_follow_changes(self):
        # Files old enough to be kept open by the server; each is asked for on several connections
        # (which the server spreads over its threads), changed, and asked for again.
        def write(name, data):
            with open(os.path.join(self.root, name), "wb") as f:
                f.write(data)
            os.utime(os.path.join(self.root, name), (784111777, 784111777))

        def rename_over(name):
            write("tmp.new", b"NEWBYTES")
            os.rename(os.path.join(self.root, "tmp.new"), os.path.join(self.root, name))

        def into_dir(name):
            os.remove(os.path.join(self.root, name))
            os.mkdir(os.path.join(self.root, name))

        cases = [
            ("in-place.txt", lambda n: write(n, b"REWRITE!"), 200, b"REWRITE!"),
            ("renamed.txt", rename_over, 200, b"NEWBYTES"),
            ("deleted.txt", lambda n: os.remove(os.path.join(self.root, n)), 404, b"404 page not found\n"),
            ("now-a-dir.txt", into_dir, 301, b""),
        ]
        for name, _, _, _ in cases:
            write(name, b"original")
        self.check_changes(cases)

    def held_conn(self):
        """A connection whose receive queue takes several answers whole while nothing reads it."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        sock.settimeout(10)
        sock.connect(("127.0.0.1", PORT))
        conn = Conn.__new__(Conn)
        conn.sock, conn.buf, conn.taken = sock, b"", []
        return conn

    def test_answers_in_the_receive_queue_keep_their_bytes_when_the_file_is_cut(self):
        # The answers lie whole and unread in the client's receive queue when the file is cut to one
        # byte: they hold the bytes it had, never zeros. Small bodies go out read, larger ones from
        # the file's mapping when it is kept open, else read in pieces.
        cases = [  # name, size, pipelined requests, kept open between requests first
            ("buffered.bin", 1000, 6, True),
            ("small.bin", 9000, 6, True),
            ("small-fresh.bin", 9000, 6, False),
            ("large.bin", 40000, 1, True),
            ("large-fresh.bin", 40000, 1, False),
            ("larger.bin", 100000, 2, True),
        ]
        for name, size, count, keep in cases:
            with self.subTest(name):
                path = os.path.join(self.root, name)
                with open(path, "wb") as f:
                    f.write(b"A" * size)
                target = "/app/" + name
                with Conn() as c:
                    if keep:
                        os.utime(path, (784111777, 784111777))
                        wait_kept_open(self.svc, c, path, target)
                    answer_size = len(c.request("GET", target).raw)
                if not keep:  # written again just now, so that it is not kept open
                    with open(path, "wb") as f:
                        f.write(b"A" * size)
                conn = self.held_conn()
                try:
                    conn.send(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target).encode() * count)

                    def queued():
                        buf = bytearray(4)
                        fcntl.ioctl(conn.sock.fileno(), termios.FIONREAD, buf)
                        return int.from_bytes(buf, sys.byteorder)
                    wait_until(lambda: queued() >= count * answer_size,
                               what=lambda: "%d answers queued (%d of %d bytes)" % (count, queued(), count * answer_size))
                    os.truncate(path, 1)
                    for _ in range(count):
                        resp = conn.read_response()
                        self.assertEqual((resp.status, resp.header("Content-Length")), (200, str(size)))
                        self.assertEqual(resp.body.count(b"\0"), 0)
                        self.assertEqual(resp.body, b"A" * size)
                finally:
                    conn.close()
                self.assertEqual(get("GET", target).body, b"A")

    def test_answers_racing_truncations_and_rewrites_hold_only_the_files_bytes(self):
        # Files of every way of sending are cut, grown in place and rewritten from nothing while
        # clients ask for them; the files only ever hold "B", so an answer that holds anything else
        # (zeros above all) holds bytes the file never held. An answer may be cut short instead.
        sizes = {"race-small.bin": 9000, "race-large.bin": 40000, "race-larger.bin": 100000}
        for name, size in sizes.items():
            path = os.path.join(self.root, name)
            with open(path, "wb") as f:
                f.write(b"B" * size)
            os.utime(path, (784111777, 784111777))
        with Conn() as c:
            for name in sizes:
                wait_kept_open(self.svc, c, os.path.join(self.root, name), "/app/" + name)
        stop = threading.Event()
        errors, whole, cut = [], [0], [0]

        def reader(seed):
            rng = random.Random(seed)
            conn = None
            while not stop.is_set():
                try:
                    if conn is None:
                        conn = Conn()
                    names = [rng.choice(list(sizes)) for _ in range(rng.choice((1, 3)))]
                    conn.send(b"".join(b"GET /app/%s HTTP/1.1\r\nHost: x\r\n\r\n" % n.encode() for n in names))
                    for _ in names:
                        resp = conn.read_response()
                        if resp.status != 200 or resp.body.strip(b"B"):
                            errors.append("%d, %d bytes: %d zeros, %r..." % (
                                resp.status, len(resp.body), resp.body.count(b"\0"), resp.body.strip(b"B")[:16]))
                        whole[0] += 1
                except (EOFError, ConnectionResetError):
                    cut[0] += 1
                    conn.close()
                    conn = None
            if conn is not None:
                conn.close()

        threads = [threading.Thread(target=reader, args=(i,)) for i in range(6)]
        for t in threads:
            t.start()
        rng = random.Random(7)
        deadline = time.monotonic() + 5
        try:
            for i in range(600):
                if time.monotonic() > deadline:
                    break
                name = rng.choice(list(sizes))
                path, size = os.path.join(self.root, name), sizes[name]
                if i % 3 == 0:  # never longer than it is, which would add zeros
                    os.truncate(path, rng.randrange(os.path.getsize(path) + 1))
                elif i % 3 == 1:
                    with open(path, "r+b") as f:  # in place, growing it back
                        f.write(b"B" * size)
                else:
                    with open(path, "wb") as f:  # from nothing
                        f.write(b"B" * size)
                time.sleep(0.002)
        finally:
            stop.set()
            for t in threads:
                t.join()
        self.assertEqual(errors[:5], [])
        self.assertGreater(whole[0], 0)

    def test_metrics_page_bytes_reset_and_concurrent_counting(self):
        resp = get("GET", "/admin/metrics")
        self.assertEqual((resp.status, resp.header("Content-Type"), resp.body), (200, HTML, metrics_page(0)))
        self.assertEqual(len(resp.body), 117)
        for _ in range(3):
            get("GET", "/app/LOGO.PNG")
        self.assertEqual(get("GET", "/admin/metrics").body, metrics_page(3))
        self.assertEqual(get("GET", "/admin/metrics").body, metrics_page(3))
        head = get("HEAD", "/admin/metrics")
        self.assertEqual((head.status, head.body, head.header("Content-Length")), (200, b"", str(len(metrics_page(3)))))
        reset = get("POST", "/admin/reset", body=b"ignored body")
        self.assertEqual((reset.status, reset.header("Content-Type"), reset.body), (200, "text/plain; charset=utf-8", b"OK"))
        self.assertEqual(get("POST", "/admin/reset").body, b"OK")
        self.assertEqual(get("GET", "/admin/metrics").body, metrics_page(0))

        def worker():
            with Conn() as c:
                for _ in range(50):
                    c.request("GET", "/app/missing")
        threads = [threading.Thread(target=worker) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(self.hits(), 400)

    @unittest.skipIf(os.geteuid() == 0, "permissions do not deny a read to root")
    def test_unreadable_file_is_forbidden(self):
        path = os.path.join(self.root, "locked.txt")
        with open(path, "w") as f:
            f.write("x")
        os.chmod(path, 0)
        resp = get("GET", "/app/locked.txt")
        self.assertEqual((resp.status, resp.body), (403, b"403 Forbidden\n"))

    def test_changes_notification_alone_must_catch(self):
        # Changes that leave the cached file's own metadata alone (a directory on its path renamed),
        # or reach its inode by another name (a hard link outside the path's directories).
        def write(rel, data):
            path = os.path.join(self.root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, (784111777, 784111777))

        def rename(a, b):
            os.rename(os.path.join(self.root, a), os.path.join(self.root, b))

        def swap_dir(_):
            write("swap-in/file.txt", b"SWAPPED!")
            rename("swapped", "swapped-old")
            rename("swap-in", "swapped")

        cases = [
            ("moved/file.txt", lambda _: rename("moved", "moved-away"), 404, b"404 page not found\n"),
            ("up/down/file.txt", lambda _: rename("up", "up-away"), 404, b"404 page not found\n"),
            ("swapped/file.txt", swap_dir, 200, b"SWAPPED!"),
            ("linked/file.txt", lambda _: write("elsewhere/hard-link", b"THROUGH!"), 200, b"THROUGH!"),
        ]
        for name, _, _, _ in cases:
            write(name, b"original")
        os.makedirs(os.path.join(self.root, "elsewhere"))
        os.link(os.path.join(self.root, "linked/file.txt"), os.path.join(self.root, "elsewhere/hard-link"))
        self.check_changes(cases)

    def test_a_change_just_before_a_request_during_busy_turns_is_seen(self):
        # Clients keep every thread busy with the file; each change is followed at once by a request
        # on a connection of its own, which lands in the middle of those turns and must see it. The
        # change swaps the directory the file is in for another, made long enough ago that its file
        # is kept open at once: only the directory's own change tells the old file from the new.
        versions = 200
        for v in range(versions + 1):
            os.makedirs(os.path.join(self.root, "v%d" % v))
            with open(os.path.join(self.root, "v%d" % v, "busy.txt"), "wb") as f:
                f.write(b"version %d" % v)
        os.rename(os.path.join(self.root, "v0"), os.path.join(self.root, "cur"))
        path = os.path.join(self.root, "cur", "busy.txt")
        with Conn() as c:
            wait_kept_open(self.svc, c, path, "/app/cur/busy.txt")
        stop = threading.Event()
        errors = []

        def hammer():
            try:
                with Conn() as c:
                    while not stop.is_set():
                        # 404 between the two renames of a swap
                        if c.request("GET", "/app/cur/busy.txt").status not in (200, 404):
                            errors.append("neither 200 nor 404")
            except Exception as e:  # reported below
                errors.append(repr(e))

        threads = [threading.Thread(target=hammer) for _ in range(6)]
        for t in threads:
            t.start()
        conns = [Conn() for _ in range(4)]
        try:
            for v in range(1, versions + 1):
                os.rename(os.path.join(self.root, "cur"), os.path.join(self.root, "old%d" % v))
                os.rename(os.path.join(self.root, "v%d" % v), os.path.join(self.root, "cur"))
                resp = conns[v % len(conns)].request("GET", "/app/cur/busy.txt")
                self.assertEqual(resp.body, b"version %d" % v)
        finally:
            for c in conns:
                c.close()
            stop.set()
            for t in threads:
                t.join()
        self.assertEqual(errors, [])


class StaticSiteCheckedByStat(StaticSite):
    ENV = {"FILE_CHANGES": "stat"}


_CLONE_NEWNS = 0x00020000
_MS_REC = 0x4000
_MS_PRIVATE = 0x40000


def _mount_private_tmpfs(path, size):
    """Mounts a tmpfs of its own at path, in a mount namespace private to this test process (and the
    services it starts), so that its free space tells what the files on it hold. False where refused."""
    libc = ctypes.CDLL(None, use_errno=True)
    if not getattr(_mount_private_tmpfs, "unshared", False):
        if libc.unshare(_CLONE_NEWNS) != 0 or libc.mount(b"none", b"/", None, _MS_REC | _MS_PRIVATE, None) != 0:
            return False
        _mount_private_tmpfs.unshared = True
    return libc.mount(b"tmpfs", path.encode(), b"tmpfs", 0, ("size=%d,mode=0755" % size).encode()) == 0


def _fetch_discarding(target):
    """GETs target on a connection of its own and reads the whole answer without keeping the body:
    (status, body length)."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(65536)
            if not chunk:
                raise EOFError("connection closed in the head")
            head += chunk
        head, rest = head.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        length = next(int(l.split(":", 1)[1]) for l in lines if l.lower().startswith("content-length:"))
        got = len(rest)
        buf = bytearray(1 << 20)
        while got < length:
            n = s.recv_into(buf)
            if n == 0:
                raise EOFError("connection closed in the body")
            got += n
        return int(lines[0].split(" ")[1]), got


class FilesKeptOpenAreLetGo(unittest.TestCase):
    """The service keeps files open between requests, one descriptor per thread; once a file is
    deleted or replaced, it lets go of it by itself, with no further request: the space comes back."""

    SIZE = 50 * 1024 * 1024
    ENV = {}

    def setUp(self):
        self.site = tempfile.mkdtemp()
        os.chmod(self.site, 0o755)
        self.tmpfs = _mount_private_tmpfs(self.site, 4 * self.SIZE)
        self.svc = Service(cwd=self.site, env=self.ENV)
        self.svc.wait_ready()

    def tearDown(self):
        self.svc.stop()
        self.svc.close()
        if self.tmpfs:
            # The kernel may drop an exited process's file mappings a moment after it is reaped,
            # and the mount is busy until then.
            libc = ctypes.CDLL(None, use_errno=True)
            deadline = time.monotonic() + 5
            while libc.umount2(self.site.encode(), 0) != 0 and ctypes.get_errno() == errno.EBUSY \
                    and time.monotonic() < deadline:
                time.sleep(0.01)
        shutil.rmtree(self.site)

    def used(self):
        st = os.statvfs(self.site)
        return (st.f_blocks - st.f_bfree) * st.f_frsize

    def held(self, path, deleted=False):
        return held(self.svc.proc.pid, path, deleted)

    def wait_kept_open(self, path):
        with Conn() as c:
            wait_kept_open(self.svc, c, path, "/app/" + os.path.basename(path))

    def write(self, name, size):
        path = os.path.join(self.site, name)
        with open(path, "wb") as f:
            for _ in range(size // (1 << 20)):
                f.write(os.urandom(1 << 20))
        return path

    def serve_on_every_thread(self, name, size):
        for _ in range(2 * (os.cpu_count() or 1)):  # connections go to the threads in turn
            self.assertEqual(_fetch_discarding("/app/" + name), (200, size))

    def wait_until_let_go(self, path, empty_used):
        """Waits until no descriptor holds the gone file and, on the tmpfs, the space is back: the
        file is let go once unused for a second, so this fails only when it is never let go."""
        def let_go():
            space_back = not self.tmpfs or self.used() - empty_used < self.SIZE // 10
            return self.held(path, deleted=True) == 0 and space_back
        wait_until(let_go, what=lambda: "%s let go (%d descriptors on it, %d bytes used, %d before it was made)"
                   % (path, self.held(path, deleted=True), self.used(), empty_used))

    def test_a_deleted_file_is_let_go_without_a_request(self):
        empty_used = self.used()
        path = self.write("video.bin", self.SIZE)
        self.wait_kept_open(path)
        self.serve_on_every_thread("video.bin", self.SIZE)
        self.assertGreaterEqual(self.held(path), 1, "the file is kept open between requests")
        if self.tmpfs:
            self.assertGreaterEqual(self.used() - empty_used, self.SIZE)

        os.remove(path)
        self.assertGreaterEqual(self.held(path, deleted=True), 1)
        self.wait_until_let_go(path, empty_used)

    def test_a_file_replaced_by_rename_is_let_go_without_a_request(self):
        empty_used = self.used()
        path = self.write("release.tar", self.SIZE)
        self.wait_kept_open(path)
        self.serve_on_every_thread("release.tar", self.SIZE)
        self.assertGreaterEqual(self.held(path), 1)

        # How deploy tools publish: write a new file beside it, rename it over the old one.
        new = self.write(".release.tar.tmp", 1 << 20)
        os.rename(new, path)
        self.assertGreaterEqual(self.held(path, deleted=True), 1)
        self.wait_until_let_go(path, empty_used)
        self.assertEqual(_fetch_discarding("/app/release.tar"), (200, 1 << 20))

    def test_last_modified_past_9999_is_clamped_and_matches(self):
        if not self.tmpfs:
            self.skipTest("needs a tmpfs, which keeps a modification time past 9999")
        path = os.path.join(self.site, "far.txt")
        with open(path, "w") as f:
            f.write("far")
        far = 316516204800  # 12000-01-01 00:00:00 UTC
        os.utime(path, (far, far))
        shown = "Fri, 31 Dec 9999 23:59:59 GMT"
        with Conn() as c:
            # The first time just after it is written, the second from the file kept open.
            for kept in (False, True):
                if kept:
                    wait_kept_open(self.svc, c, path, "/app/far.txt")
                resp = c.request("GET", "/app/far.txt")
                self.assertEqual((resp.status, resp.header("Last-Modified")), (200, shown))
                resp = c.request("GET", "/app/far.txt", headers={"If-Modified-Since": shown})
                self.assertEqual((resp.status, resp.header("Last-Modified")), (304, shown))
                resp = c.request("GET", "/app/far.txt", headers={"Range": "bytes=0-0", "If-Range": shown})
                self.assertEqual((resp.status, resp.body), (206, b"f"))


class FilesKeptOpenAreLetGoCheckedByStat(FilesKeptOpenAreLetGo):
    ENV = {"FILE_CHANGES": "stat"}


if __name__ == "__main__":
    unittest.main()
