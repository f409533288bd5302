#!/usr/bin/env python3
"""Fails when two source files of one target define the same name at file scope.

A unity build compiles a target's sources a batch at a time, in one translation unit:
two files of one batch that each define a helper of the same name (a function in one,
a type in the other, or the same constant twice) then fail to compile, and which files
share a batch changes whenever a file is added. This check holds the rule for every
pairing at once, whatever the batches are: within one target, a name at namespace scope
(anonymous namespaces included), or a macro, is defined by one source file only.

Allowed, since they compile together: overloads (functions of one name whose parameter
lists differ), the same type alias to the same type, the same macro body, and a
template's specializations for different arguments.

Usage: check_unity_names.py <build-dir>   (a configured build with the CMake file API
reply of query codemodel-v2; scripts/check-unity-names.sh makes one)
"""
import collections
import json
import os
import re
import subprocess
import sys

SOURCE_SUFFIXES = (".cpp", ".cc", ".cxx")
KINDS = {"function", "variable", "class", "struct", "union", "enum", "typedef", "macro"}
# Test-framework macros that ctags takes for function definitions.
FRAMEWORK = re.compile(r"^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P|TYPED_TEST_SUITE|INSTANTIATE_\w+|"
                       r"REGISTER_TYPED_TEST_SUITE_P|BENCHMARK\w*|MATCHER\w*|ACTION\w*|DEFINE_FLAG_\w+|"
                       r"DECLARE_FLAG_\w+|DEFINE_\w+|DECLARE_\w+|FRIEND_TEST)$")
ANONYMOUS = re.compile(r"__anon[0-9a-f]+")
INSTANTIATION = re.compile(r"^/\^\s*(extern\s+)?template\s+(class|struct)\s")
# A using-directive at file scope reaches the files after it in the batch; literal
# operators are the harmless kind.
USING_DIRECTIVE = re.compile(r"^using\s+namespace\s+(?!std::(\w+_)?literals\b)[\w:]+\s*;")


def targets(build_dir):
    """Yields (target name, [source paths relative to the source tree])."""
    reply = os.path.join(build_dir, ".cmake", "api", "v1", "reply")
    index = max(f for f in os.listdir(reply) if f.startswith("index-"))
    with open(os.path.join(reply, index)) as f:
        model_file = next(o["jsonFile"] for o in json.load(f)["objects"] if o["kind"] == "codemodel")
    with open(os.path.join(reply, model_file)) as f:
        model = json.load(f)
    source_root = model["paths"]["source"]
    for config in model["configurations"][:1]:
        for ref in config["targets"]:
            with open(os.path.join(reply, ref["jsonFile"])) as f:
                target = json.load(f)
            sources = []
            for source in target.get("sources", []):
                path = source["path"]
                # A source with a compile group of its own is compiled alone, not in a batch.
                if source.get("isGenerated") or "compileGroupIndex" in source or not path.endswith(SOURCE_SUFFIXES):
                    continue
                if os.path.isabs(path):
                    path = os.path.relpath(path, source_root)
                if path.startswith(".."):
                    continue
                sources.append(path)
            if len(sources) > 1:
                yield target["name"], sources
    return source_root


def file_scope_definitions(source_root, paths):
    """Maps each path to its namespace-scope definitions: (qualified name, kind, detail, line)."""
    result = collections.defaultdict(list)
    command = ["ctags", "--languages=C++", "--language-force=C++", "--output-format=json",
               "--fields=+KsZpSn", "--fields-C++=+{specialization}{macrodef}", "--extras=-q", "-o", "-"]
    output = subprocess.run(command + sorted(paths), cwd=source_root, check=True, capture_output=True,
                            text=True).stdout
    for line in output.splitlines():
        tag = json.loads(line)
        if tag.get("_type") != "tag" or tag.get("kind") not in KINDS:
            continue
        name = tag["name"]
        if FRAMEWORK.match(name) or name.startswith("__anon"):
            continue
        # An explicit instantiation names a template defined elsewhere.
        if INSTANTIATION.match(tag.get("pattern", "")):
            continue
        scope_kind = tag.get("scopeKind")
        if scope_kind not in (None, "namespace"):
            continue
        if tag["kind"] == "macro":
            # Include guards and the like name a macro with no body.
            detail = tag.get("macrodef", "").strip()
            if not detail:
                continue
        elif tag["kind"] == "function":
            detail = tag.get("signature", "")
        elif tag["kind"] == "typedef":
            detail = tag.get("typeref", "")
        else:
            detail = tag.get("specialization", "")
        scope = ANONYMOUS.sub("(anonymous)", tag.get("scope", ""))
        qualified = f"{scope}::{name}" if scope else name
        result[tag["path"]].append((qualified, tag["kind"], detail, tag.get("line", 0)))
    return result


def clashes(definitions, sources):
    """The first pair of definitions, per name, that two files of one target cannot compile together."""
    by_name = collections.defaultdict(list)
    for path in sources:
        for qualified, kind, detail, line in definitions.get(path, []):
            by_name[qualified].append((path, kind, detail, line))
    for qualified, places in sorted(by_name.items()):
        pair = next(((a, b) for i, a in enumerate(places) for b in places[i + 1:]
                     if a[0] != b[0] and not compatible(a, b)), None)
        if pair:
            yield qualified, *pair


def compatible(a, b):
    _, kind_a, detail_a, _ = a
    _, kind_b, detail_b, _ = b
    if kind_a != kind_b:
        return False
    if kind_a == "function":
        return detail_a != detail_b
    if kind_a in ("typedef", "macro"):
        return detail_a == detail_b
    # Specializations of one template for different arguments.
    return bool(detail_a) and bool(detail_b) and detail_a != detail_b


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    build_dir = sys.argv[1]
    all_targets = list(targets(build_dir))
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        source_root = next(l.split("=", 1)[1].strip() for l in f if l.startswith("CMAKE_HOME_DIRECTORY:"))
    paths = {p for _, sources in all_targets for p in sources}
    definitions = file_scope_definitions(source_root, paths)
    found = 0
    shared = {p for _, sources in all_targets for p in sources}
    for path in sorted(shared):
        with open(os.path.join(source_root, path), errors="replace") as f:
            for number, line in enumerate(f, 1):
                if USING_DIRECTIVE.match(line):
                    found += 1
                    print(f"{path}:{number}: a using-directive at file scope: {line.strip()}")
    for name, sources in all_targets:
        for qualified, a, b in clashes(definitions, sources):
            found += 1
            print(f"{name}: {qualified} ({a[1]}) in {a[0]}:{a[3]} and ({b[1]}) in {b[0]}:{b[3]}")
    if found:
        print(f"{found} file-scope names that can meet another file's in a unity batch: rename one, "
              "move the helper into a namespace named after its file, or scope the using-directive",
              file=sys.stderr)
        return 1
    print(f"no file-scope name defined twice in a target ({len(all_targets)} targets, {len(paths)} files)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
