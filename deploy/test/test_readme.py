"""The README's "Try it" examples, run in order against the service on the sample site: each
command's output must be what the README shows, except for the times in Date and Last-Modified."""

import os
import re
import subprocess
import tempfile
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
