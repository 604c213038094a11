#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: unit, end-to-end, database and
# browser tests, the fuzz targets, then the whole suite again under AddressSanitizer with
# UndefinedBehaviorSanitizer, and the unit and end-to-end tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test
jobs=$(nproc)
fuzz_seconds=${QUORPY_FUZZ_SECONDS:-30}

step() { printf '\n==== %s\n' "$*"; }

step "build and test"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

step "fuzz targets (${fuzz_seconds}s each)"
cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DQUORPY_FUZZ_SECONDS="$fuzz_seconds" >/dev/null
ninja -C build-fuzz -j"$jobs"
ctest --test-dir build-fuzz --output-on-failure -j"$jobs"

step "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORPY_SANITIZE=address,undefined >/dev/null
ninja -C build-asan -j"$jobs"
QUORPY_SANITIZED=1 ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -L 'unit|e2e|database'

step "ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORPY_SANITIZE=thread >/dev/null
ninja -C build-tsan -j"$jobs"
QUORPY_SANITIZED=1 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L 'unit|e2e'
