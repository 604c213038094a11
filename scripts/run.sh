#!/usr/bin/env bash
# Builds the service and starts it on the sample site in site/ (port 8080).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build quorpy
cd site
exec ../build/quorpy
