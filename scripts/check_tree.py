#!/usr/bin/env python3
"""The lists of the build that are written by hand, checked against the files git tracks, so that a
new directory, test or fuzz target cannot be left out of them unseen. Prints each finding and exits
1 when there is any:
  - every tracked CMakeLists.txt is reached through add_subdirectory from the top one;
  - test programs are registered only through quorpy_add_test (cmake/Testing.cmake), which leaves
    them out when tests are off, so that the run command's build configures whatever a directory
    holds;
  - every fuzz/<name>_fuzz.cpp is in fuzz/CMakeLists.txt's list of targets and in the fuzz build
    preset of CMakePresets.json, and nothing else is;
  - every top-level directory of the tree, and every header of base/, is named in the README's
    layout table.
Run from anywhere: python3 scripts/check_tree.py"""

import json
import os
import re
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
# The files that may call GoogleTest's CMake commands: the helper itself, and the database fixture
# that it calls for the suites that need the server.
TEST_REGISTRARS = {"cmake/Testing.cmake", "tests/pg/fixture.cmake"}


def tracked():
    out = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, check=True, stdout=subprocess.PIPE).stdout
    return [p for p in out.decode().split("\0") if p and os.path.exists(os.path.join(ROOT, p))]


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def uncommented(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def reached_cmake_dirs():
    """The directories that CMake enters, from the top CMakeLists.txt through add_subdirectory."""
    seen, todo = set(), [""]
    while todo:
        d = todo.pop()
        if d in seen:
            continue
        seen.add(d)
        path = os.path.join(d, "CMakeLists.txt")
        if not os.path.exists(os.path.join(ROOT, path)):
            continue
        for sub in re.findall(r"add_subdirectory\(\s*([^\s)]+)", uncommented(read(path))):
            todo.append(os.path.normpath(os.path.join(d, sub)))
    return seen


def main():
    files = tracked()
    findings = []

    reached = reached_cmake_dirs()
    for f in files:
        if os.path.basename(f) == "CMakeLists.txt":
            d = os.path.dirname(f)
            if d not in reached:
                findings.append(f"{f}: no add_subdirectory reaches it, so CMake never reads it")

    for f in files:
        if (os.path.basename(f) == "CMakeLists.txt" or f.endswith(".cmake")) and f not in TEST_REGISTRARS:
            for n, line in enumerate(uncommented(read(f)).splitlines(), 1):
                if re.search(r"\bgtest_discover_tests\s*\(|\bGTest::gtest_main\b", line):
                    findings.append(f"{f}:{n}: a test program registered by hand; use quorpy_add_test")

    fuzz_sources = sorted(os.path.basename(f)[: -len("_fuzz.cpp")] for f in files
                          if f.startswith("fuzz/") and f.endswith("_fuzz.cpp"))
    listed = re.search(r"set\(quorpy_fuzz_targets(.*?)\)", uncommented(read("fuzz/CMakeLists.txt")), re.S)
    listed = sorted(re.findall(r"(\w+):", listed.group(1))) if listed else []
    preset = [p for p in json.loads(read("CMakePresets.json"))["buildPresets"] if p["name"] == "fuzz"]
    preset = sorted(t[: -len("_fuzz")] for t in (preset[0].get("targets", []) if preset else []))
    if listed != fuzz_sources:
        findings.append(f"fuzz/CMakeLists.txt lists the targets {listed}; fuzz/ holds {fuzz_sources}")
    if preset != fuzz_sources:
        findings.append(f"CMakePresets.json's fuzz build preset builds {preset}; fuzz/ holds {fuzz_sources}")

    readme = read("README.md")
    layout = re.search(r"^## Layout\n(.*?)(?=^## )", readme, re.S | re.M)
    layout_text = layout.group(1) if layout else ""
    named = set(re.findall(r"`([^`]+)`", layout_text))
    tops = sorted({f.split("/", 1)[0] for f in files if "/" in f and not f.startswith(".")})
    for top in tops:
        if not any(n == top + "/" or n.startswith(top + "/") for n in named):
            findings.append(f"README.md: the layout table does not name {top}/")

    # base/ is a set of small helpers with no file head to find them by but their names.
    for f in files:
        if f.startswith("base/") and f.endswith(".h") and f.count("/") == 1 and f"`{f[5:]}`" not in layout_text:
            findings.append(f"README.md: the layout table's base/ row does not name {f[5:]}")

    for line in findings:
        print(line)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
