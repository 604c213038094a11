"""The Debian package and its systemd unit: what the package holds, its control data, lintian's
verdict, the binary's hardening, the unit's sandbox as systemd-analyze rates it, and installations
on this machine (removed again afterwards): the files land where the unit expects them, the
installed service runs under as much of the unit's sandbox as this machine can give without
systemd and tells a service manager when it is ready, an upgrade restarts it, and purge leaves
nothing behind."""

import fcntl
import gzip
import json
import os
import re
import select
import shutil
import signal
import socket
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
    "/usr/bin/quorpy-site": 0o755,
    "/usr/lib/systemd/system/quorpy.service": 0o644,
    "/etc/default/quorpy": 0o640,  # DB_URL may hold a password
    "/usr/share/quorpy/site/index.html": 0o644,
    "/usr/share/quorpy/site/assets/app.js": 0o644,
    "/usr/share/quorpy/site/assets/logo.png": 0o644,
    "/usr/share/quorpy/site/assets/style.css": 0o644,
    "/usr/share/doc/quorpy/README.md": 0o644,
    "/usr/share/doc/quorpy/copyright": 0o644,
    "/usr/share/doc/quorpy/changelog.gz": 0o644,
    "/usr/share/doc/quorpy/examples/haproxy.cfg": 0o644,
    "/usr/share/doc/quorpy/examples/quorpy-operators.acl": 0o644,
    "/usr/share/doc/quorpy/examples/prometheus/quorpy.yml": 0o644,
    "/usr/share/doc/quorpy/examples/prometheus/quorpy-rules.yml": 0o644,
    "/usr/share/man/man8/quorpy.8.gz": 0o644,
    "/usr/share/man/man8/quorpy-site.8.gz": 0o644,
    "/usr/share/lintian/overrides/quorpy": 0o644,
}

# Each manual page: the sections it must have and words its rendered text must hold.
MANUAL_PAGES = [
    ("quorpy.8.gz", ("NAME", "SYNOPSIS", "DESCRIPTION", "ENVIRONMENT", "SIGNALS", "EXIT STATUS", "LOGS", "FILES"),
     ("DB_URL", "SIGTERM", "SIGHUP", "/etc/default/quorpy", "journalctl", "quorpy-site(8)")),
    ("quorpy-site.8.gz", ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES"),
     ("show servers state", "/run/haproxy/admin.sock", "--backend", "/admin/reset", "lost")),
]

# What the unit's sandbox must hold, as systemd-analyze security names its checks: each must be
# rated as set. The network ones (PrivateNetwork, IPAddressDeny, the address families) cannot be:
# the service serves every address and may reach its database over TCP or a local socket.
SANDBOX_CHECKS = [
    "NoNewPrivileges=", "PrivateTmp=", "PrivateDevices=", "PrivateMounts=", "ProtectHome=",
    "ProtectSystem=", "ProtectProc=", "ProcSubset=", "ProtectKernelTunables=", "ProtectKernelModules=",
    "ProtectKernelLogs=", "ProtectControlGroups=", "ProtectClock=", "ProtectHostname=",
    "RestrictNamespaces=~user", "RestrictNamespaces=~net", "RestrictRealtime=", "RestrictSUIDSGID=",
    "LockPersonality=", "MemoryDenyWriteExecute=", "SystemCallArchitectures=", "RemoveIPC=",
    "KeyringMode=", "UMask=", "RestrictAddressFamilies=~AF_PACKET", "RestrictAddressFamilies=~AF_NETLINK",
    "CapabilityBoundingSet=~CAP_SYS_ADMIN", "CapabilityBoundingSet=~CAP_NET_ADMIN",
    "CapabilityBoundingSet=~CAP_SET(UID|GID|PCAP)", "SupplementaryGroups=", "User=/DynamicUser=",
] + ["SystemCallFilter=~@%s" % g for g in (
    "clock", "cpu-emulation", "debug", "module", "mount", "obsolete", "privileged", "raw-io", "reboot",
    "resources", "swap")]
# systemd-analyze's overall exposure, out of 10, that the unit must not exceed.
MAX_EXPOSURE = 2.0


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


def repack(deb, out_dir, version):
    """The same package under another version: the next release as far as dpkg can tell."""
    tree = os.path.join(out_dir, "tree-" + version)
    ops.run(["dpkg-deb", "-R", deb, tree])
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control) as f:
        text = f.read()
    with open(control, "w") as f:
        f.write(re.sub(r"(?m)^Version: .*$", "Version: " + version, text))
    out = os.path.join(out_dir, "quorpy_%s.deb" % version)
    ops.run(["dpkg-deb", "--root-owner-group", "-b", tree, out])
    return out


def elf(path):
    """What readelf says about a binary: program headers, dynamic section and dynamic symbols."""
    return ops.run(["readelf", "-lWd", "--dyn-syms", path]).stdout.decode()


def security(unit_path):
    """systemd-analyze security --offline=yes: ({check name: set?}, overall exposure within bounds?)."""
    r = ops.run(["systemd-analyze", "security", "--offline=yes", "--json=short", unit_path])
    checks = {c["name"]: c["set"] for c in json.loads(r.stdout)}
    # --threshold is on the 0..100 scale of the exposure times ten; above it the exit status is not 0
    within = ops.run(["systemd-analyze", "security", "--offline=yes", "--threshold=%d" % round(MAX_EXPOSURE * 10),
                      unit_path], check=False)
    return checks, within.returncode == 0, within.stdout.decode()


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
        for lib in ("libc6", "libstdc++6", "libpq5", "libcurl4"):
            self.assertRegex(depends, r"(^|, )%s( |,|$)" % re.escape(lib))
        with open(os.path.join(self.control, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/default/quorpy"])
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(self.control, script)
            self.assertTrue(os.access(path, os.X_OK), script)
            ops.run(["sh", "-n", path])
        # the version is the changelog's
        with gzip.open(os.path.join(self.root, "usr/share/doc/quorpy/changelog.gz"), "rt") as f:
            self.assertEqual(re.match(r"quorpy \(([^)]+)\)", f.readline()).group(1), self.field("Version"))

    def test_lintian_finds_no_error_and_no_warning(self):
        if shutil.which("lintian") is None:
            self.skipTest("no lintian (scripts/deps.sh --test installs it)")
        r = ops.run(["lintian", "--pedantic", "--display-info", self.deb], check=False)
        tags = r.stdout.decode().splitlines()
        self.assertEqual([t for t in tags if re.match(r"[EW]: ", t)], [], r.stdout.decode())
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())

    def test_binaries_are_hardened(self):
        # the packaged (stripped) binaries, as Debian's hardening build flags leave them, each with at
        # least this many functions
        for name, functions in (("quorpy", 100), ("quorpy-site", 50)):
            with self.subTest(name):
                self.check_hardened(os.path.join(self.root, "usr/bin", name), functions)

    def check_hardened(self, path, functions):
        info = elf(path)
        checks = {
            "PIE": r"FLAGS_1\)\s+Flags: .*\bPIE\b",
            "full RELRO: a GNU_RELRO segment": r"GNU_RELRO",
            "full RELRO: BIND_NOW": r"\(FLAGS\)\s+BIND_NOW|Flags: .*\bNOW\b",
            "stack protector": r"__stack_chk_fail@",
            "_FORTIFY_SOURCE: checked copies and formats": r"__\w+_chk@",
            "no executable stack": r"GNU_STACK\s+(\S+\s+){5}RW ",
        }
        for what, pattern in checks.items():
            self.assertRegex(info, pattern, what)
        # -fcf-protection: functions start with endbr64 (the ELF marking needs CET-built start files
        # from the C library too, which Debian 12's are not)
        head = ops.run(["objdump", "-d", "--no-show-raw-insn", path]).stdout
        self.assertGreater(head.count(b"endbr64"), functions)

    def test_manual_pages(self):
        # one page for each command in /usr/bin (lintian also wants one)
        commands = sorted(os.path.basename(p) for p in EXPECTED_FILES if p.startswith("/usr/bin/"))
        self.assertEqual(commands, sorted(name.split(".")[0] for name, _, _ in MANUAL_PAGES))
        for name, sections, words in MANUAL_PAGES:
            path = os.path.join(self.root, "usr/share/man/man8", name)
            with gzip.open(path, "rt") as f:
                text = f.read()
            for section in sections:
                self.assertRegex(text, r"(?m)^\.SH \"?%s\"?$" % section, (name, section))
            # rendered by man, with every warning groff and man can give, and none given
            env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
            r = ops.run(["man", "--warnings=all", "-l", "-Tutf8", path], env=env, check=False)
            self.assertEqual((r.returncode, r.stderr.decode()), (0, ""), name)
            # without the overstrikes of bold and underline, hyphens and minus signs as "-", every run
            # of white space one space (the words below may wrap)
            page = re.sub(r".\x08", "", r.stdout.decode()).replace("\u2010", "-").replace("\u2212", "-")
            page = re.sub(r"\s+", " ", page)
            for word in words:
                self.assertIn(word, page, name)

    def test_cpack_fails_when_dependencies_cannot_be_computed(self):
        # dpkg-shlibdeps hidden (made a file that cannot run) or finding nothing: no package, and
        # cpack's exit status says so. Needs root for a mount namespace of its own.
        ops.require_private_root(self)
        config = os.path.join(ops.BUILD_DIR, "CPackConfig.cmake")
        silent = os.path.join(self.tmp, "silent-dpkg-shlibdeps")
        with open(silent, "w") as f:
            f.write("#!/bin/sh\n[ \"$1\" = --version ] && echo 'Debian dpkg-shlibdeps version 1.21.22.'\nexit 0\n")
        os.chmod(silent, 0o755)
        for name, stand_in in (("missing", "/dev/null"), ("finds nothing", silent)):
            with self.subTest(name):
                out = tempfile.mkdtemp(dir=self.tmp)
                r = ops.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                             'mount --bind "$0" /usr/bin/dpkg-shlibdeps && exec cpack -G DEB --config "$1" -B "$2"',
                             stand_in, config, out], check=False)
                self.assertNotEqual(r.returncode, 0, r.stdout.decode())
                self.assertIn(b"dpkg-shlibdeps", r.stdout + r.stderr)
                self.assertEqual([f for f in os.listdir(out) if f.endswith(".deb")], [])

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
        # ready when the port is bound, not when the process exists
        self.assertEqual(one("Type"), "notify")
        # the service ends on SIGHUP (nothing to reload), which systemd counts as clean: restart anyway
        self.assertIn("SIGHUP", " ".join(svc.get("RestartForceExitStatus", [])).split())
        self.assertEqual(svc["SystemCallFilter"], ["@system-service", "~@privileged @resources"])
        self.assertEqual(one("SystemCallErrorNumber"), "EPERM")
        self.assertEqual((one("ProtectProc"), one("ProcSubset")), ("invisible", "pid"))
        # every path the unit names is in the package
        for path in (one("ExecStart"), one("WorkingDirectory") + "/index.html", one("EnvironmentFile").lstrip("-")):
            self.assertIn(path, EXPECTED_FILES)

    def test_sandbox_as_systemd_analyze_rates_it(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("no systemd-analyze")
        checks, within, report = security(os.path.join(self.root, UNIT_PATH.lstrip("/")))
        self.assertEqual([c for c in SANDBOX_CHECKS if not checks.get(c)], [], report)
        self.assertTrue(within, "exposure above %.1f:\n%s" % (MAX_EXPOSURE, report))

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
                         "opt/quorpy/etc/default/quorpy", "opt/quorpy/share/man/man8/quorpy.8.gz"):
                self.assertTrue(os.path.isfile(os.path.join(dest, path)), path)
            # DB_URL may hold a password: not for every user, whatever the prefix
            env_file = os.path.join(dest, "opt/quorpy/etc/default/quorpy")
            self.assertEqual(oct(stat.S_IMODE(os.stat(env_file).st_mode)), oct(0o640))

# The unit's sandbox as far as this machine allows without systemd as its service manager: a mount
# namespace of the service's own where /proc shows only its own processes and their directories, /tmp
# is private, home directories are hidden, /dev holds only the pseudo-devices and the system is
# read-only; then an unprivileged user without capabilities or a way to gain privileges, and the
# unit's umask and descriptor limit. The process is the one started (no process namespace, in
# which it would be an init that ignores SIGHUP). The system-call filter and the address-family
# restriction need systemd's own execution.
SANDBOX = r"""
set -e
site=$1
shift
mount -t proc -o nosuid,nodev,noexec,hidepid=invisible,subset=pid proc /proc
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp
for d in /home /root /run/user; do [ -d "$d" ] && mount -t tmpfs -o mode=0755,ro tmpfs "$d"; done
dev=$(mktemp -d /tmp/dev.XXXXXX)
mount -t tmpfs -o mode=0755,nosuid,noexec tmpfs "$dev"
for n in null zero full random urandom; do touch "$dev/$n"; mount --bind "/dev/$n" "$dev/$n"; done
mount --move "$dev" /dev
rmdir "$dev"
for m in / /usr /etc /var /run /srv /opt "$site"; do
  mountpoint -q "$m" 2>/dev/null && mount -o bind,remount,ro "$m"
done
umask 0077
ulimit -n 65536 || true
cd "$site"
exec setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs --inh-caps=-all --bounding-set=-all "$@"
"""


def sandboxed(exe, workdir, env):
    """Starts exe as the unit would (see SANDBOX); stderr is piped."""
    return subprocess.Popen(["unshare", "--mount", "--propagation", "private",
                             "sh", "-c", SANDBOX, "sandbox", workdir, exe],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class NotifyListener:
    """A service manager's notification socket: a datagram socket in a directory of its own that
    the unprivileged service may write to."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "notify")
        os.chmod(directory, 0o755)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        os.chmod(self.path, 0o777)

    def receive(self, timeout=10.0):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        return self.sock.recv(4096) if ready else None

    def close(self):
        self.sock.close()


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
    def dpkg(*args, check=True, prefix=()):
        """dpkg, waiting up to a minute while another installation holds its lock."""
        for _ in range(120):
            r = ops.run(list(prefix) + ["dpkg"] + list(args), check=False)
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

        # the files are where the unit looks for them, the site readable by an unprivileged user, the
        # environment file (which systemd reads as root) by no other user
        self.assertTrue(os.access(exe, os.X_OK))
        for path in (os.path.join(workdir, "index.html"), os.path.join(workdir, "assets", "style.css")):
            self.assertTrue(os.path.isfile(path), path)
            self.assertTrue(os.stat(path).st_mode & stat.S_IROTH, path)
        self.assertTrue(os.path.isfile(envfile), envfile)
        st = os.stat(envfile)
        self.assertEqual((oct(stat.S_IMODE(st.st_mode)), st.st_uid, st.st_gid), (oct(0o640), 0, 0), envfile)
        listed = ops.run(["dpkg", "-L", PACKAGE]).stdout.decode().split("\n")
        for path in EXPECTED_FILES:
            self.assertIn(path, listed)
        # the operator's command runs where it is installed, and names the socket it reads
        self.assertIn(b"/run/haproxy/admin.sock", ops.run(["/usr/bin/quorpy-site", "--help"]).stdout)

        if shutil.which("systemd-analyze"):
            r = subprocess.run(["systemd-analyze", "verify", UNIT_PATH], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            self.assertEqual((r.returncode, r.stdout.decode()), (0, ""))

        # Started the way the unit starts it: under its sandbox (see SANDBOX), the site as working
        # directory, the environment file's settings (here with a DB_URL that reaches no database)
        # and a service manager's notification socket.
        # (under /run, as systemd's is: the sandbox's /tmp is its own)
        notify_dir = tempfile.mkdtemp(prefix="quorpy-notify-", dir="/run")
        self.addCleanup(shutil.rmtree, notify_dir, True)
        notify = NotifyListener(notify_dir)
        self.addCleanup(notify.close)
        env = {"PATH": "/usr/bin:/bin", "DB_URL": "postgres://quorpy@127.0.0.1:1/quorpy?connect_timeout=1",
               "NOTIFY_SOCKET": notify.path}
        proc = sandboxed(exe, workdir, env)
        try:
            # ready means bound: the port answers at once, no waiting for it
            self.assertEqual(notify.receive(), b"READY=1", proc.poll())
            socket.create_connection(("127.0.0.1", 8080), timeout=5).close()
            status, headers, body = ops.http("127.0.0.1", 8080, "GET", "/app/")
            self.assertEqual(status, 200)
            with open(os.path.join(ops.SOURCE_DIR, "site", "index.html"), "rb") as f:
                self.assertEqual(body, f.read())
            self.assertEqual(ops.http("127.0.0.1", 8080, "GET", "/api/healthz")[2], b"OK")
            self.assertIn(b"visited 1 times!", ops.http("127.0.0.1", 8080, "GET", "/admin/metrics")[2])
            self.assertEqual(ops.http("127.0.0.1", 8080, "POST", "/api/validate_quorp", b'{"body":"hi"}')[0], 200)
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=15), 0)
            self.assertIn(b"Graceful shutdown complete", proc.stderr.read())
            self.assertIsNone(notify.receive(timeout=0))  # one notification, and only when ready
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stderr.close()

        # SIGHUP still ends it by the signal (the unit's RestartForceExitStatus=SIGHUP starts it
        # again); without NOTIFY_SOCKET it starts just the same.
        del env["NOTIFY_SOCKET"]
        proc = sandboxed(exe, workdir, env)
        try:
            ops.wait_port("127.0.0.1", 8080, proc=proc)
            proc.send_signal(signal.SIGHUP)
            self.assertEqual(proc.wait(timeout=15), -signal.SIGHUP)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stderr.close()

        self.dpkg("--purge", PACKAGE)
        for path in EXPECTED_FILES:
            self.assertFalse(os.path.lexists(path), path)
        self.assertFalse(os.path.exists("/usr/share/quorpy"))

    def test_upgrade_restarts_and_purge_leaves_nothing(self):
        # With a service manager (here: /run/systemd/system in a mount namespace of dpkg's own, and
        # stand-ins for systemctl and deb-systemd-invoke that log their arguments) and without one.
        # The operator enables the unit in between, as the README says; deb-systemd-helper, which
        # the scripts use to track and purge the enable symlink, is the real one.
        v1 = self.deb
        v2 = repack(v1, self.tmp, "99.0.0")
        stubs = os.path.join(self.tmp, "stubs")
        os.mkdir(stubs)
        calls = os.path.join(self.tmp, "calls")
        for tool in ("systemctl", "deb-systemd-invoke"):
            with open(os.path.join(stubs, tool), "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >> %s\n' % (tool, calls))
            os.chmod(os.path.join(stubs, tool), 0o755)
        manager = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                   'mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system && PATH="$0:$PATH" exec "$@"',
                   stubs]
        wants = "/etc/systemd/system/multi-user.target.wants/quorpy.service"
        before = leftovers()

        for name, prefix in (("with a service manager", manager), ("without one", [])):
            with self.subTest(name):
                def step(*args):
                    open(calls, "w").close()
                    self.dpkg(*args, prefix=prefix)
                    with open(calls) as f:
                        return f.read().splitlines()
                self.addCleanup(self.purge)
                managed = bool(prefix)
                reload = ["systemctl --system daemon-reload"] if managed else []

                # a first installation starts nothing
                self.assertEqual(step("-i", v1), reload)
                ops.run(["systemctl", "enable", "quorpy.service"])
                self.assertTrue(os.path.islink(wants))
                # an upgrade restarts the service if it runs, and does not stop it beforehand
                restart = ["deb-systemd-invoke try-restart quorpy.service"] if managed else []
                self.assertEqual(step("-i", v2), reload + restart)
                self.assertEqual(ops.run(["dpkg-query", "-W", "-f=${Version}", PACKAGE]).stdout, b"99.0.0")
                # removal stops it before its files go
                stop = ["deb-systemd-invoke stop quorpy.service"] if managed else []
                self.assertEqual(step("-r", PACKAGE), stop + reload)
                step("--purge", PACKAGE)
                self.assertFalse(os.path.lexists(wants))
                self.assertEqual(leftovers() - before, set())


def leftovers():
    """Every path named for the service under the places a package, systemd and deb-systemd-helper
    write to."""
    found = set()
    for top in ("/etc", "/usr/bin", "/usr/lib/systemd", "/usr/share", "/var/lib/systemd", "/var/lib/dpkg/info"):
        for dirpath, dirnames, filenames in os.walk(top):
            for n in dirnames + filenames:
                if "quorpy" in n:
                    found.add(os.path.join(dirpath, n))
    return found


if __name__ == "__main__":
    unittest.main()
