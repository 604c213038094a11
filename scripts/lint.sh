#!/usr/bin/env bash
# The static checks of the test command, each over the project's own C++ files (those git tracks):
#   format   clang-format 14 against .clang-format, changing nothing
#   headers  every header compiled on its own and included twice (target header_check of the check
#            build)
#   tidy     clang-tidy 14 with .clang-tidy over every source file in the check build's
#            compile_commands.json
# Any finding fails the run. Run alone: scripts/lint.sh [format|headers|tidy]... (default: all three).
# QUORPY_JOBS sets the parallelism (default: nproc). A file that passed clang-tidy is not checked
# again until what it preprocesses to (comments kept), its compile command, a .clang-tidy, this script
# or the tool changes: passes are remembered in build-check/lint/tidy-passed/.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${QUORPY_JOBS:-$(nproc)}
checks=("$@")
[ "${#checks[@]}" -gt 0 ] || checks=(format headers tidy)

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

# Checks one file of the list that lint_tidy writes: "directory<US>preprocess command<US>file".
tidy_one() {
  local dir preprocess f key out
  IFS=$'\x1f' read -r dir preprocess f <<<"$1"
  key=$( (echo "$QUORPY_TIDY_CONFIG $preprocess"; cd "$dir" && eval "$preprocess") 2>&1 | sha256sum)
  local stamp=$QUORPY_TIDY_PASSED/${key%% *}
  [ -e "$stamp" ] && return 0
  # Without optimisation or debug information, which change nothing that is checked but cost time to
  # parse; without clang's sign-conversion warnings, as in the clang builds.
  if out=$(clang-tidy-14 -p "$QUORPY_TIDY_DB" --quiet --extra-arg=-Wno-sign-conversion --extra-arg=-Wno-unknown-warning-option --extra-arg=-O0 \
    --extra-arg=-g0 "$f" 2>&1); then
    touch "$stamp"
  else
    printf '%s\n' "$out" >&2
    return 1
  fi
}

lint_tidy() {
  step "clang-tidy 14"
  configure_check
  local db=$PWD/build-check/lint/tidy-db
  mkdir -p "$db" build-check/lint/tidy-passed
  git ls-files -- '*.cpp' >"$db/tracked"
  # One compile command per tracked source file: a file built into several targets with the same
  # flags (the fuzz replay driver) is checked once.
  python3 - build-check/compile_commands.json "$db" <<'PY'
import json, os, shlex, sys
src, db = sys.argv[1:]
root = os.getcwd()
keep = {os.path.join(root, line.strip()) for line in open(os.path.join(db, "tracked")) if line.strip()}
chosen = {}
for entry in json.load(open(src)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path in keep and path not in chosen:
        chosen[path] = entry
json.dump([chosen[p] for p in sorted(chosen)], open(os.path.join(db, "compile_commands.json"), "w"), indent=1)
for path in sorted(keep - set(chosen)):
    print("not in the check build, so not checked:", os.path.relpath(path, root))
# Per file: its directory, its command made into one that preprocesses it keeping comments (so that a
# NOLINT added or removed counts as a change), and the file.
with open(os.path.join(db, "files"), "w") as out:
    for path in sorted(chosen):
        args, pre = shlex.split(chosen[path]["command"]), []
        while args:
            a = args.pop(0)
            if a == "-o":
                args.pop(0)
            elif a != "-c":
                pre.append(a)
        out.write("\x1f".join([chosen[path]["directory"], shlex.join(pre + ["-E", "-C"]), path]) + "\n")
PY
  # What a pass depends on besides the file: the tool, how this script runs it and every .clang-tidy of
  # the tree.
  local config
  config=$( (clang-tidy-14 --version; cat scripts/lint.sh; git ls-files -z --cached --others --exclude-standard -- '.clang-tidy' '*/.clang-tidy' | sort -z | xargs -0 -r cat) | sha256sum)
  export QUORPY_TIDY_CONFIG=${config%% *} QUORPY_TIDY_DB=$db QUORPY_TIDY_PASSED=$PWD/build-check/lint/tidy-passed
  export -f tidy_one
  xargs -r -d '\n' -P "$jobs" -n 1 bash -c 'tidy_one "$1"' _ <"$db/files"
}

for c in "${checks[@]}"; do
  case "$c" in
    format) lint_format ;;
    headers) lint_headers ;;
    tidy) lint_tidy ;;
    *)
      echo "unknown check: $c (format, headers, tidy)" >&2
      exit 2
      ;;
  esac
done
