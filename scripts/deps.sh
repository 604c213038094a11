#!/usr/bin/env bash
# Installs the Debian 12 packages that the build and the tests need; does nothing when all are there.
set -euo pipefail

# dpkg-dev: cpack's Debian generator computes the package's Depends with its dpkg-shlibdeps, and
# fails without it.
packages=(
  g++ cmake ninja-build pkg-config dpkg-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libpq-dev libcurl4-openssl-dev postgresql
  clang-14 libclang-rt-14-dev
  python3 curl tzdata procps util-linux iproute2
)
if [ "${1:-}" = "--run" ]; then  # building and running the service alone (scripts/run.sh)
  packages=(g++ cmake ninja-build pkg-config dpkg-dev libpq-dev libcurl4-openssl-dev tzdata)
fi
if [ "${1:-}" = "--test" ]; then
  # The package test: lintian on the package, systemd-analyze on its unit, man for its manual page;
  # the static checks: clang-format and clang-tidy; promtool for the metrics page and Prometheus itself
  # for the cluster test, with openssl for its certificate and curl (with HTTP/2) as a client.
  packages+=(chromium haproxy lintian systemd man-db clang-format-14 clang-tidy-14 prometheus openssl)
fi
if [ "${1:-}" = "--bench" ]; then
  packages+=(nginx-light wrk linux-perf h2o strace valgrind apache2-utils)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
