#!/usr/bin/env bash
# Installs what is missing, runs the static checks, then builds and runs every test, each build in
# a tree of its own (CMakePresets.json), none of them build/, which the run command uses:
#   lint   (scripts/lint.sh) the format check against .clang-format, every header compiled on its
#          own, clang-tidy
#   check  every test: unit (with the replayed fuzz corpora), end-to-end, database and browser, and
#          the docs (README examples), package (Debian package) and cluster (rolling restart) tests,
#          which need root and skip without it
#   fuzz   the libFuzzer targets, QUORPY_FUZZ_SECONDS (30) of exploration each
#   dev    unit, end-to-end and database tests under AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan   unit and end-to-end tests under ThreadSanitizer
# End-to-end tests each run in a private network namespace (tests/harness.py), in parallel; the
# docs, package and cluster tests in namespaces of their own (deploy/test/private_net.sh).
# Running it again rebuilds only what changed. QUORPY_JOBS sets the parallelism (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test
jobs=${QUORPY_JOBS:-$(nproc)}
fuzz_seconds=${QUORPY_FUZZ_SECONDS:-30}

step() { printf '\n==== %s (%d s in)\n' "$*" "$SECONDS"; }

run_preset() {
  local preset=$1
  shift
  cmake --preset "$preset" "$@" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  ctest --preset "$preset" -j"$jobs"
}

step "static checks (format, headers, clang-tidy)"
QUORPY_JOBS=$jobs bash scripts/lint.sh

step "build and test (check)"
run_preset check

step "fuzz targets (${fuzz_seconds}s each)"
run_preset fuzz -DQUORPY_FUZZ_SECONDS="$fuzz_seconds"

step "AddressSanitizer + UndefinedBehaviorSanitizer (dev)"
run_preset dev

step "ThreadSanitizer (tsan)"
run_preset tsan

step "all passed"
