#!/usr/bin/env bash
# Builds the service and starts it on the sample site in site/ (port 8080, every interface).
# Installs only what building, running and packaging it (cpack -G DEB, which needs dpkg-dev) need;
# Ctrl-C stops it gracefully.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --run
cmake --preset release -DQUORPY_BUILD_TESTS=OFF >/dev/null
ninja -C build quorpy
cd site
echo "Serving $(pwd) on http://localhost:8080/app/ (Ctrl-C to stop)" >&2
exec ../build/quorpy
