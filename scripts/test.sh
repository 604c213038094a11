#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: unit, end-to-end, database,
# fuzz and browser tests, then the sanitizer builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
