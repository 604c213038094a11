"""The Debian package and its systemd unit: what the package holds, its control data, and an
installation on this machine (removed again afterwards) where the files land where the unit
expects them and the installed service runs the way the unit starts it."""

import fcntl
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

import ops

PACKAGE = "quorpy"
UNIT_PATH = "/usr/lib/systemd/system/quorpy.service"

# Every file the package installs, with its mode. Directories are checked apart.
EXPECTED_FILES = {
    "/usr/bin/quorpy": 0o755,
    "/usr/lib/systemd/system/quorpy.service": 0o644,
    "/etc/default/quorpy": 0o644,
    "/usr/share/quorpy/site/index.html": 0o644,
    "/usr/share/quorpy/site/assets/app.js": 0o644,
    "/usr/share/quorpy/site/assets/logo.png": 0o644,
    "/usr/share/quorpy/site/assets/style.css": 0o644,
    "/usr/share/doc/quorpy/README.md": 0o644,
    "/usr/share/doc/quorpy/examples/haproxy.cfg": 0o644,
}


def parse_unit(text):
    """Unit file as {section: {key: [values]}}; comments and blank lines dropped."""
    sections, current = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        m = re.fullmatch(r"\[(\w+)\]", line)
        if m:
            current = sections.setdefault(m.group(1), {})
            continue
        k, sep, v = line.partition("=")
        assert sep and current is not None, "bad unit line %r" % line
        current.setdefault(k.strip(), []).append(v.strip())
    return sections


def seconds(text):
    """A systemd time span such as 15, 15s, 1min 30s, in seconds."""
    units = {"": 1, "s": 1, "sec": 1, "m": 60, "min": 60, "ms": 0.001}
    total = 0.0
    for num, unit in re.findall(r"(\d+)\s*([a-z]*)", text):
        total += int(num) * units[unit]
    return total


def build_package(out_dir):
    config = os.path.join(ops.BUILD_DIR, "CPackConfig.cmake")
    ops.run(["cpack", "-G", "DEB", "--config", config, "-B", out_dir])
    debs = [f for f in os.listdir(out_dir) if f.endswith(".deb")]
    assert len(debs) == 1, debs
    return os.path.join(out_dir, debs[0])


class Package(unittest.TestCase):
    """Built once; the tests read it without installing it."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quorpy-package-")
        cls.deb = build_package(cls.tmp)
        cls.root = os.path.join(cls.tmp, "root")
        ops.run(["dpkg-deb", "-x", cls.deb, cls.root])
        cls.control = os.path.join(cls.tmp, "control")
        ops.run(["dpkg-deb", "-e", cls.deb, cls.control])
        with open(os.path.join(cls.root, UNIT_PATH.lstrip("/"))) as f:
            cls.unit = parse_unit(f.read())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name):
        return ops.run(["dpkg-deb", "-f", self.deb, name]).stdout.decode().strip()

    def test_control_data(self):
        self.assertEqual(self.field("Package"), PACKAGE)
        self.assertEqual(self.field("Architecture"), ops.run(["dpkg", "--print-architecture"]).stdout.decode().strip())
        self.assertRegex(self.field("Version"), r"^\d+\.\d+\.\d+$")
        depends = self.field("Depends")
        # the shared libraries the binary links, found by dpkg-shlibdeps
        for lib in ("libc6", "libstdc++6", "libpq5"):
            self.assertRegex(depends, r"(^|, )%s( |,|$)" % re.escape(lib))
        with open(os.path.join(self.control, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/default/quorpy"])
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(self.control, script)
            self.assertTrue(os.access(path, os.X_OK), script)
            ops.run(["sh", "-n", path])

    def test_contents(self):
        listing = ops.run(["dpkg-deb", "-c", self.deb]).stdout.decode().splitlines()
        files = {}
        for line in listing:
            mode, owner, _size, _date, _time, name = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            name = name[1:]  # "./usr/..." -> "/usr/..."
            if mode.startswith("d"):
                self.assertEqual(mode, "drwxr-xr-x", line)
            else:
                self.assertEqual(mode[0], "-", line)
                files[name] = mode
        self.assertEqual(set(files), set(EXPECTED_FILES))
        for name, want in EXPECTED_FILES.items():
            got = stat.S_IMODE(os.lstat(os.path.join(self.root, name.lstrip("/"))).st_mode)
            self.assertEqual(oct(got), oct(want), name)
        # the sample site is the repository's, byte for byte
        for rel in ("index.html", "assets/logo.png"):
            with open(os.path.join(ops.SOURCE_DIR, "site", rel), "rb") as a, \
                 open(os.path.join(self.root, "usr/share/quorpy/site", rel), "rb") as b:
                self.assertEqual(a.read(), b.read(), rel)
        # stripped, and still the service
        self.assertNotIn(b".debug_info", ops.run(["objdump", "-h", os.path.join(self.root, "usr/bin/quorpy")]).stdout)

    def test_unit_settings(self):
        svc = self.unit["Service"]
        one = lambda k: svc[k][-1]
        self.assertEqual(one("ExecStart"), "/usr/bin/quorpy")
        self.assertEqual(one("WorkingDirectory"), "/usr/share/quorpy/site")
        self.assertEqual(one("EnvironmentFile"), "-/etc/default/quorpy")
        self.assertEqual(one("KillSignal"), "SIGTERM")
        # above the service's own 10-second shutdown deadline
        self.assertGreater(seconds(one("TimeoutStopSec")), 10)
        self.assertEqual(one("Restart"), "on-failure")
        self.assertTrue(svc.get("DynamicUser", ["no"])[-1] == "yes" or "User" in svc)
        self.assertEqual(one("ProtectSystem"), "strict")
        self.assertEqual(one("NoNewPrivileges"), "yes")
        self.assertEqual(one("PrivateTmp"), "yes")
        self.assertEqual(self.unit["Install"]["WantedBy"], ["multi-user.target"])
        # every path the unit names is in the package
        for path in (one("ExecStart"), one("WorkingDirectory") + "/index.html", one("EnvironmentFile").lstrip("-")):
            self.assertIn(path, EXPECTED_FILES)

    def test_environment_file_sets_nothing_by_default(self):
        # DB_URL is optional: the shipped file only documents it.
        with open(os.path.join(self.root, "etc/default/quorpy")) as f:
            lines = [l for l in f.read().splitlines() if l.strip() and not l.lstrip().startswith("#")]
        self.assertEqual(lines, [])


class CmakeInstall(unittest.TestCase):
    def test_unit_follows_the_install_prefix(self):
        with tempfile.TemporaryDirectory() as dest:
            env = dict(os.environ, DESTDIR=dest)
            ops.run(["cmake", "--install", ops.BUILD_DIR, "--prefix", "/opt/quorpy"], env=env)
            with open(os.path.join(dest, "opt/quorpy/lib/systemd/system/quorpy.service")) as f:
                svc = parse_unit(f.read())["Service"]
            self.assertEqual(svc["ExecStart"], ["/opt/quorpy/bin/quorpy"])
            self.assertEqual(svc["WorkingDirectory"], ["/opt/quorpy/share/quorpy/site"])
            self.assertEqual(svc["EnvironmentFile"], ["-/opt/quorpy/etc/default/quorpy"])
            for path in ("opt/quorpy/bin/quorpy", "opt/quorpy/share/quorpy/site/index.html",
                         "opt/quorpy/etc/default/quorpy"):
                self.assertTrue(os.path.isfile(os.path.join(dest, path)), path)


class Installed(unittest.TestCase):
    """dpkg -i on this machine, then dpkg --purge; one run at a time (a lock file)."""

    def setUp(self):
        ops.require_private_root(self)
        if shutil.which("dpkg") is None:
            self.skipTest("no dpkg")
        self.lock = open("/run/lock/quorpy-package-test.lock", "w")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        self.addCleanup(self.lock.close)
        status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", PACKAGE],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
        if b"installed" in status:
            self.skipTest("a quorpy package is installed on this machine already; not touching it")
        self.tmp = tempfile.mkdtemp(prefix="quorpy-install-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.deb = build_package(self.tmp)

    @staticmethod
    def dpkg(*args, check=True):
        """dpkg, waiting up to a minute while another installation holds its lock."""
        for _ in range(120):
            r = ops.run(["dpkg"] + list(args), check=False)
            if r.returncode == 0 or b"lock" not in r.stderr:
                break
            time.sleep(0.5)
        if check and r.returncode != 0:
            raise AssertionError("dpkg %s: %s" % (" ".join(args), r.stderr.decode(errors="replace")))
        return r

    def purge(self):
        self.dpkg("--purge", PACKAGE, check=False)

    def test_install_run_and_remove(self):
        self.addCleanup(self.purge)
        self.dpkg("-i", self.deb)
        with open(UNIT_PATH) as f:
            svc = parse_unit(f.read())["Service"]
        exe, workdir = svc["ExecStart"][-1], svc["WorkingDirectory"][-1]
        envfile = svc["EnvironmentFile"][-1].lstrip("-")

        # the files are where the unit looks for them, readable by an unprivileged user
        self.assertTrue(os.access(exe, os.X_OK))
        for path in (os.path.join(workdir, "index.html"), os.path.join(workdir, "assets", "style.css"), envfile):
            self.assertTrue(os.path.isfile(path), path)
            self.assertTrue(os.stat(path).st_mode & stat.S_IROTH, path)
        listed = ops.run(["dpkg", "-L", PACKAGE]).stdout.decode().split("\n")
        for path in EXPECTED_FILES:
            self.assertIn(path, listed)

        if shutil.which("systemd-analyze"):
            r = subprocess.run(["systemd-analyze", "verify", UNIT_PATH], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            self.assertEqual((r.returncode, r.stdout.decode()), (0, ""))

        # Started the way the unit starts it: an unprivileged user, the site as working directory,
        # the environment file's settings (here with a DB_URL that reaches no database).
        env = {"PATH": "/usr/bin:/bin", "DB_URL": "postgres://quorpy@127.0.0.1:1/quorpy?connect_timeout=1"}
        proc = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                 "--no-new-privs", exe], cwd=workdir, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            ops.wait_port("127.0.0.1", 8080, proc=proc)
            status, headers, body = ops.http("127.0.0.1", 8080, "GET", "/app/")
            self.assertEqual(status, 200)
            with open(os.path.join(ops.SOURCE_DIR, "site", "index.html"), "rb") as f:
                self.assertEqual(body, f.read())
            self.assertEqual(ops.http("127.0.0.1", 8080, "GET", "/api/healthz")[2], b"OK")
            self.assertIn(b"visited 1 times!", ops.http("127.0.0.1", 8080, "GET", "/admin/metrics")[2])
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=15), 0)
            self.assertIn(b"Graceful shutdown complete", proc.stderr.read())
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stderr.close()

        self.dpkg("--purge", PACKAGE)
        for path in EXPECTED_FILES:
            self.assertFalse(os.path.lexists(path), path)
        self.assertFalse(os.path.exists("/usr/share/quorpy"))


if __name__ == "__main__":
    unittest.main()
