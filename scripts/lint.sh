#!/usr/bin/env bash
# The static checks of the test command, each over the project's own C++ files (those git tracks):
#   format   clang-format 14 against .clang-format, changing nothing
#   headers  every header compiled on its own and included twice (target header_check of the check
#            build)
#   tidy     clang-tidy 14 with .clang-tidy over every tracked source file, which the check build
#            must compile, and over every tracked header that those include
#   tree     the build's hand-kept lists against the tracked files (scripts/check_tree.py)
# Any finding fails the run. Run alone: scripts/lint.sh [format|headers|tidy|tree]... (default: all).
# QUORPY_JOBS sets the parallelism (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${QUORPY_JOBS:-$(nproc)}
checks=("$@")
[ "${#checks[@]}" -gt 0 ] || checks=(tree format headers tidy)

step() { printf '\n==== lint: %s\n' "$*"; }

# The check build's configuration, brought up to date (so compile_commands.json lists every file).
configure_check() {
  if [ -f build-check/build.ninja ]; then
    ninja -C build-check build.ninja >/dev/null
  else
    cmake --preset check >/dev/null
  fi
}

lint_format() {
  step "format (clang-format 14)"
  git ls-files -z -- '*.h' '*.cpp' | xargs -0 -r -P "$jobs" -n 16 clang-format-14 --dry-run --Werror
}

lint_headers() {
  step "every header on its own"
  configure_check
  cmake --build --preset check -j"$jobs" --target header_check
}

lint_tidy() {
  step "clang-tidy 14"
  configure_check
  # One compile command per tracked source file: a file built into several targets with the same
  # flags (the fuzz replay driver) is checked once, and the header_check files of the build tree are
  # left to the headers they include.
  local db=build-check/lint/tidy-db
  mkdir -p "$db"
  git ls-files -- '*.cpp' | python3 -c '
import json, os, sys
src, db = sys.argv[1:]
root = os.getcwd()
keep = {os.path.join(root, line.strip()) for line in sys.stdin if line.strip()}
chosen = {}
for entry in json.load(open(src)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path in keep and path not in chosen:
        chosen[path] = entry
json.dump([chosen[p] for p in sorted(chosen)], open(os.path.join(db, "compile_commands.json"), "w"), indent=1)
missing = sorted(keep - set(chosen))
for path in missing:
    print("tracked but not compiled by the check build, so not checked:", os.path.relpath(path, root))
sys.exit(1 if missing else 0)
' build-check/compile_commands.json "$db"
  # The headers checked are the tracked ones, wherever they are: a filter made from the tree, not a
  # list of directories that a new one could miss.
  local headers
  headers=$(git ls-files -- '*.h' | python3 -c '
import os, re, sys
root = os.getcwd()
print("^(" + "|".join(re.escape(os.path.join(root, l.strip())) for l in sys.stdin if l.strip()) + ")$")
')
  # Without optimisation or debug information, which change nothing that is checked but cost time to
  # parse; without clang's sign-conversion warnings, as in the clang builds. The tool prints each
  # command it runs, and a count of the compiler warnings left out for each file, all in colour; only
  # the findings are kept, in plain text. It fails when clang-tidy fails on any file: every finding is
  # an error (.clang-tidy).
  run-clang-tidy-14 -p "$db" -j "$jobs" -quiet -header-filter="$headers" -extra-arg=-Wno-sign-conversion \
    -extra-arg=-Wno-unknown-warning-option -extra-arg=-O0 -extra-arg=-g0 2>&1 |
    sed -E -e 's/\x1b\[[0-9;]*m//g' -e '/^clang-tidy-14 .* -p=/d' -e '/^[0-9]+ warnings? generated\.$/d'
}

for c in "${checks[@]}"; do
  case "$c" in
    format) lint_format ;;
    headers) lint_headers ;;
    tidy) lint_tidy ;;
    tree)
      step "the build's lists against the tree"
      python3 scripts/check_tree.py
      ;;
    *)
      echo "unknown check: $c (tree, format, headers, tidy)" >&2
      exit 2
      ;;
  esac
done
