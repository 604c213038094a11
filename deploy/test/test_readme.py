"""The README's promises: its run command, run as written from the checkout, builds the service and
serves the sample site until Ctrl-C; and its "Try it" examples, run in order against the service on
the sample site, answer as shown, except for the times in Date and Last-Modified."""

import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import ops

README = os.path.join(ops.SOURCE_DIR, "README.md")
TIMES = re.compile(r"(?m)^(Date|Last-Modified): .*$")


def examples(text):
    """(command, expected output) pairs of the console blocks, in order. A command is a line
    starting with "$ ", continued by lines ending in a backslash."""
    out = []
    for block in re.findall(r"```console\n(.*?)```", text, re.S):
        lines = block.split("\n")[:-1]
        i = 0
        while i < len(lines):
            assert lines[i].startswith("$ "), lines[i]
            cmd = lines[i][2:]
            while cmd.endswith("\\"):
                i += 1
                cmd = cmd[:-1] + lines[i]
            i += 1
            expected = []
            while i < len(lines) and not lines[i].startswith("$ "):
                expected.append(lines[i] + "\n")
                i += 1
            out.append((cmd, "".join(expected)))
    return out


def setup_commands(text):
    """The commands of the README's set-up section, in order: the lines of its sh blocks."""
    section = re.search(r"^## Set-up\n(.*?)(?=^## )", text, re.S | re.M).group(1)
    return [line for block in re.findall(r"```sh\n(.*?)```", section, re.S) for line in block.splitlines() if line]


class RunCommand(unittest.TestCase):
    """The first set-up command, started as a user starts it (from the checkout, with a shell of its
    own) and stopped as a user stops it (Ctrl-C, a SIGINT to its process group). The build it makes
    is the checkout's own build/, as for a user: on a fresh clone this builds the service; run again,
    it rebuilds nothing."""

    START = "Server started and listening on :8080"
    # On 2 cores a fresh clone's build without tests takes about a minute.
    BUILD_TIMEOUT = 600

    def setUp(self):
        ops.require_private_root(self)
        with open(README) as f:
            self.commands = setup_commands(f.read())

    def start(self):
        """The run command, started; returns the process and the lists its output lines go to."""
        proc = subprocess.Popen(["bash", "-c", self.commands[0]], cwd=ops.SOURCE_DIR,
                                env={"PATH": os.environ["PATH"]}, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        out, err = [], []
        def read(stream, lines):
            for line in stream:
                lines.append(line.decode(errors="replace").rstrip("\n"))

        for stream, lines in ((proc.stdout, out), (proc.stderr, err)):
            threading.Thread(target=read, args=(stream, lines), daemon=True).start()
        return proc, out, err

    def wait_started(self, proc, err):
        end = time.monotonic() + self.BUILD_TIMEOUT
        while not any(line.endswith(self.START) for line in err):
            if proc.poll() is not None:
                time.sleep(0.2)  # let the reader take the last lines
                self.fail("the run command ended with status %d before its start line:\n%s" % (proc.returncode, "\n".join(err[-40:])))
            self.assertLess(time.monotonic(), end, "no start line in %d s" % self.BUILD_TIMEOUT)
            time.sleep(0.05)
        ops.wait_port("127.0.0.1", 8080, proc=proc)

    def stop(self, proc, err):
        os.killpg(proc.pid, signal.SIGINT)
        status = proc.wait(timeout=15)
        time.sleep(0.2)
        messages = [line.split(" ", 2)[2] for line in err if re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", line)]
        return status, messages

    def test_builds_serves_the_sample_site_and_stops_on_ctrl_c(self):
        self.assertEqual(self.commands, ["./scripts/run.sh", "./scripts/test.sh"])
        with open(os.path.join(ops.SOURCE_DIR, "site", "index.html"), "rb") as f:
            index = f.read()
        for run in ("first", "again"):
            with self.subTest(run=run):
                proc, out, err = self.start()
                try:
                    self.wait_started(proc, err)
                    self.assertEqual(ops.http("127.0.0.1", 8080, "GET", "/api/healthz")[::2], (200, b"OK"))
                    status, headers, body = ops.http("127.0.0.1", 8080, "GET", "/app/")
                    self.assertEqual((status, headers["content-type"], body), (200, "text/html; charset=utf-8", index))
                finally:
                    status, messages = self.stop(proc, err)
                self.assertEqual(status, 0, "\n".join(err[-20:]))
                self.assertEqual(messages[0], self.START)
                self.assertIn("Graceful shutdown complete", messages)
                self.assertLessEqual(set(messages[1:]), {"Graceful shutdown complete", "Stopped serving new connections"})
                if run == "again":
                    # Nothing changed since the first run: nothing is built again.
                    self.assertIn("ninja: no work to do.", out)


class TryIt(unittest.TestCase):
    def setUp(self):
        ops.require_private_root(self)

    def test_examples_answer_as_shown(self):
        with open(README) as f:
            cases = examples(f.read())
        self.assertGreaterEqual(len(cases), 12)
        for route in ("/app/", "/admin/metrics", "/admin/reset", "/api/validate_quorp", "/api/healthz"):
            self.assertTrue(any(route in cmd for cmd, _ in cases), route)
        with tempfile.TemporaryFile() as log:
            proc = subprocess.Popen([ops.BIN], cwd=os.path.join(ops.SOURCE_DIR, "site"),
                                    env={"PATH": os.environ["PATH"]}, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=log)
            try:
                ops.wait_port("127.0.0.1", 8080, proc=proc)
                for cmd, expected in cases:
                    got = subprocess.run(["bash", "-c", cmd], stdout=subprocess.PIPE, timeout=10).stdout.decode()
                    got = got.replace("\r\n", "\n")
                    self.assertEqual(TIMES.sub(r"\1: ...", got), TIMES.sub(r"\1: ...", expected), cmd)
            finally:
                proc.terminate()
                self.assertEqual(proc.wait(timeout=15), 0)


if __name__ == "__main__":
    unittest.main()
