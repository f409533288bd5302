#!/usr/bin/env bash
# Compiles source files on their own, as no unity batch does: a file that builds only
# because a file before it in its batch brought an include or a name fails here, before
# a file added to its target moves it into another batch.
# Usage: scripts/check-alone.sh [--all | --since <revision> | <files>...]
#   (none)             the .cpp files changed since HEAD (work tree and index), or those of
#                      the last commit when there are none, and the .cpp files that include
#                      a changed header directly
#   --since <revision> the same for what changed since that revision
#   --all              every source file of the build
# A changed file no target of this build compiles (a fuzz target's: the build has no
# QUENLO_FUZZ) is named and left out; each fuzz target is one file, compiled alone anyway.
# BUILD_DIR (default build-alone): a build directory configured without unity batches;
# only the generated headers are built in it. JOBS=n: files checked side by side.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${BUILD_DIR:-build-alone}"
JOBS="${JOBS:-$(nproc)}"

changed_since() {
  { git diff --name-only "$1" --; git ls-files --others --exclude-standard; } | sort -u
}

files=()
case "${1:-}" in
  --all) ;;
  --since) mapfile -t files < <(changed_since "$2") ;;
  "")
    mapfile -t files < <(changed_since HEAD)
    if [ ${#files[@]} -eq 0 ]; then
      mapfile -t files < <(changed_since HEAD~1)
    fi
    ;;
  *) files=("$@") ;;
esac

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUENLO_UNITY_BUILD=OFF >/dev/null
fi
# The build files anew where a source was added (globs), then the schemas' generated
# headers, which sources include: their protoc commands alone, since building them with
# ninja would first build the libraries their targets link, and stop at any file there
# that does not compile.
ninja -C "$BUILD_DIR" build.ninja >/dev/null
mapfile -t generated < <(ninja -C "$BUILD_DIR" -t targets all | sed -n 's/^\([^/][^:]*\.pb\.h\): .*/\1/p')
ninja -C "$BUILD_DIR" -t commands -s "${generated[@]}" | bash -e

# The compile command of every source to check, each with its precompiled header left out
# (it would hide a missing standard or test-framework include) and no object written.
python3 - "$BUILD_DIR" "$PWD" "${1:-}" "${files[@]}" >"$BUILD_DIR/alone-commands" <<'EOF'
import json, os, re, shlex, subprocess, sys
build, root, mode, changed = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
commands = {}
for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
    path = os.path.relpath(entry["file"], root)
    if not path.startswith(("src/", "test/", "bench/", "fuzz/")):
        continue
    words = shlex.split(entry["command"])
    kept, skip = [], False
    for word in words:
        if skip:
            skip = False
            continue
        if word in ("-o", "-include"):
            skip = True
            continue
        if word in ("-c", "-Winvalid-pch"):
            continue
        kept.append(word)
    commands[path] = (entry["directory"], kept[:-1] + ["-fsyntax-only", kept[-1]])
if mode == "--all":
    chosen = set(commands)
else:
    sources = {f for f in changed if f in commands}
    for path in sorted(f for f in changed if f.endswith(".cpp") and f not in commands):
        print(f"{path}: not compiled by this build, left out", file=sys.stderr)
    headers = [f for f in changed if f.endswith(".h")]
    texts = {}
    for path in commands:
        with open(os.path.join(root, path), errors="replace") as f:
            texts[path] = f.read()
    # A header is included by its path in the tree, or below src/, or by its bare name
    # from its own folder.
    for header in headers:
        names = [header, header[len("src/"):]] if header.startswith("src/") else [header]
        pattern = re.compile(r'#include "(' + "|".join(map(re.escape, names)) + r')"')
        near = re.compile(r'#include "' + re.escape(os.path.basename(header)) + r'"')
        for path, text in texts.items():
            if pattern.search(text) or (os.path.dirname(path) == os.path.dirname(header) and near.search(text)):
                sources.add(path)
    chosen = sources
for path in sorted(chosen):
    directory, words = commands[path]
    print(path + "\t" + directory + "\t" + shlex.join(words))
EOF

count="$(wc -l <"$BUILD_DIR/alone-commands")"
if [ "$count" -eq 0 ]; then
  echo "no source file to check"
  exit 0
fi
echo "compiling $count source files on their own ($JOBS at a time)"
failed=0
# Each line: the file, the directory to compile in, the command.
tr '\n' '\0' <"$BUILD_DIR/alone-commands" |
  xargs -0 -P "$JOBS" -n 1 bash -c 'IFS=$'"'"'\t'"'"' read -r file dir cmd <<<"$1"
    if ! out="$(cd "$dir" && eval "$cmd" 2>&1)"; then
      printf "%s does not compile on its own:\n%s\n" "$file" "$out"; exit 1
    fi' _ || failed=1
if [ "$failed" -ne 0 ]; then
  echo "some files compile only in their unity batch: add the includes and declarations they use" >&2
  exit 1
fi
echo "every file compiles on its own"
