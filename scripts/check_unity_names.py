#!/usr/bin/env python3
"""Fails when two source files of one target define the same name at file scope.

A unity build compiles a target's sources a batch at a time, in one translation unit:
two files of one batch that each define a helper of the same name (a function in one,
a type in the other, or the same constant twice) then fail to compile, and which files
share a batch changes whenever a file is added. This check holds the rule for every
pairing at once, whatever the batches are: within one target, a name at namespace scope
(anonymous namespaces included, whose names the enclosing namespace finds too; the
enumerators of unscoped enumerations; the class each test case defines), or a macro, is
defined by one source file only, and no other file names a macro's name.

Allowed, since they compile together: overloads (functions of one name whose parameter
types differ; two external functions of one signature are the linker's to reject), the
same type alias to the same type, one using-declaration or namespace alias of one
entity, the same macro body, a macro its file takes back with #undef, and a template's
specializations for different arguments.

Usage: check_unity_names.py <build-dir>   (a configured build with the CMake file API
reply of query codemodel-v2; scripts/check-unity-names.sh makes one)
"""
import collections
import json
import os
import re
import shutil
import subprocess
import sys

from cmake_file_api import codemodel_targets

SOURCE_SUFFIXES = (".cpp", ".cc", ".cxx")
# "name" is a using-declaration, "alias" a namespace alias.
KINDS = {"function", "variable", "class", "struct", "union", "enum", "enumerator", "typedef", "macro", "name",
         "alias"}
# Test-framework macros that ctags takes for function definitions.
FRAMEWORK = re.compile(r"^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P|TYPED_TEST_SUITE|INSTANTIATE_\w+|"
                       r"REGISTER_TYPED_TEST_SUITE_P|BENCHMARK\w*|MATCHER\w*|ACTION\w*|DEFINE_FLAG_\w+|"
                       r"DECLARE_FLAG_\w+|DEFINE_\w+|DECLARE_\w+|FRIEND_TEST)$")
# A case defines the class <suite>_<name>_Test where the macro stands.
TEST_CASE = re.compile(r"^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)$")
ANONYMOUS = re.compile(r"__anon[0-9a-f]+")
INSTANTIATION = re.compile(r"^/\^\s*(extern\s+)?template\s+(class|struct)\s")
NAMESPACE_ALIAS = re.compile(r"namespace\s+(\w+)\s*=\s*(?:::)?([\w:]+)\s*;")
# A using-directive at file scope reaches the files after it in the batch; literal
# operators are the harmless kind.
USING_DIRECTIVE = re.compile(r"^using\s+namespace\s+(?!std::(\w+_)?literals\b)[\w:]+\s*;")


def targets(build_dir):
    """Yields (target name, [source paths relative to the source tree])."""
    paths, all_targets = codemodel_targets(build_dir)
    source_root = paths["source"]
    for target in all_targets:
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


class Definition(collections.namedtuple("Definition", "key shown kind detail local line")):
    """A file-scope name: key is its scope and name with anonymous namespaces left out
    (their names are found from the enclosing namespace too), shown names them; local
    is true where the linker would not see two definitions (internal linkage, inline, a
    template), so only a batch holding both fails."""


def file_scope_definitions(source_root, paths):
    """Maps each path to its namespace-scope definitions."""
    result = collections.defaultdict(list)
    if not paths:
        return result
    # Whole lines as patterns: using-declarations and namespace aliases are read from them.
    # Debian's name of universal-ctags, should another ctags own the plain name.
    command = [shutil.which("ctags-universal") or "ctags", "--languages=C++", "--language-force=C++",
               "--output-format=json", "--kinds-C++=+AN", "--fields=+KsZpSn",
               "--fields-C++=+{specialization}{macrodef}{properties}{template}", "--pattern-length-limit=0",
               "--extras=-q", "-o", "-"]
    output = subprocess.run(command + sorted(paths), cwd=source_root, check=True, capture_output=True,
                            text=True).stdout
    tags = [json.loads(line) for line in output.splitlines()]
    tags = [tag for tag in tags if tag.get("_type") == "tag"]
    # Unscoped enumerations at namespace scope put their enumerators in that scope.
    open_enums = {(tag["path"], "::".join(filter(None, (tag.get("scope"), tag["name"])))): tag.get("scope", "")
                  for tag in tags if tag["kind"] == "enum" and tag.get("scopeKind") in (None, "namespace")
                  and "scopedenum" not in tag.get("properties", "")}
    texts = {}

    def text(path):
        if path not in texts:
            with open(os.path.join(source_root, path), errors="replace") as f:
                texts[path] = f.read()
        return texts[path]

    for tag in tags:
        kind, name, scope = tag["kind"], tag["name"], tag.get("scope", "")
        if kind not in KINDS:
            continue
        if kind == "enumerator":
            if tag.get("scopeKind") != "enum" or (tag["path"], scope) not in open_enums:
                continue
            scope = open_enums[(tag["path"], scope)]
        elif tag.get("scopeKind") not in (None, "namespace"):
            continue
        pattern = tag.get("pattern", "")
        local = "__anon" in scope or bool({"static", "inline"} & set(tag.get("properties", "").split(",")))
        if kind == "function" and TEST_CASE.match(name):
            case = [part.strip() for part in tag.get("signature", "").strip("()").split(",")]
            if len(case) != 2:
                continue
            name, kind, detail = f"{case[0]}_{case[1]}_Test", "class", ""
        elif FRAMEWORK.match(name) or name.startswith("__anon"):
            continue
        # An explicit instantiation names a template defined elsewhere.
        elif INSTANTIATION.match(pattern):
            continue
        elif kind == "macro":
            detail = tag.get("macrodef", "").strip()
            body = text(tag["path"])
            # An include guard, or a macro the file takes back, reaches no other file.
            if not detail and re.search(r"#\s*ifndef\s+" + re.escape(name) + r"\b", body):
                continue
            undefined = re.finditer(r"^\s*#\s*undef\s+" + re.escape(name) + r"\b", body, re.M)
            if any(body.count("\n", 0, undef.start()) + 1 > tag.get("line", 0) for undef in undefined):
                continue
        elif kind == "function":
            detail = tag.get("signature", "")
            local = local or "template" in tag
        elif kind == "typedef":
            detail = tag.get("typeref", "")
        elif kind == "alias":
            # ctags names the aliased namespace: the alias is in the pattern.
            alias = next((m for m in NAMESPACE_ALIAS.finditer(pattern) if m.group(2) == name.lstrip(":")), None)
            if not alias:
                continue
            name, detail = alias.group(1), alias.group(2)
        elif kind == "name":
            used = re.search(r"using\s+(?:typename\s+)?(?:::)?([\w:]*::" + re.escape(name) + r")\s*;", pattern)
            detail = used.group(1) if used else ""
        else:
            detail = tag.get("specialization", "")
        key_scope = "::".join(part for part in scope.split("::") if part and not part.startswith("__anon"))
        shown_scope = ANONYMOUS.sub("(anonymous)", scope)
        result[tag["path"]].append(Definition(f"{key_scope}::{name}" if key_scope else name,
                                              f"{shown_scope}::{name}" if shown_scope else name,
                                              kind, detail, local, tag.get("line", 0)))
    return result


def clashes(definitions, sources):
    """The first pair of definitions, per name, that two files of one target cannot compile together."""
    by_name = collections.defaultdict(list)
    for path in sources:
        for definition in definitions.get(path, []):
            by_name[definition.key].append((path, definition))
    for key, places in sorted(by_name.items()):
        pair = next(((a, b) for i, a in enumerate(places) for b in places[i + 1:]
                     if a[0] != b[0] and not compatible(a[1], b[1])), None)
        # A macro replaces the name wherever it stands in the files after it, in any scope.
        bare = key.rsplit("::", 1)[-1]
        if not pair and bare != key:
            pair = next(((a, b) for a in by_name.get(bare, []) if a[1].kind == "macro"
                         for b in places if a[0] != b[0]), None)
        if pair:
            yield pair


# Words of a parameter's type that a parameter name cannot be; a qualifier needs a type
# after it.
QUALIFIERS = {"const", "volatile", "struct", "class", "enum", "typename"}
TYPE_WORDS = QUALIFIERS | {"unsigned", "signed", "long", "short", "int", "char", "bool", "float", "double", "void",
                           "auto"}


def parameter_types(signature):
    """The parameter types of a signature, without names and default arguments."""
    types, depth, current = [], 0, ""
    for char in signature.strip()[1:-1] + ",":
        if char in "<([{":
            depth += 1
        elif char in ">)]}":
            depth -= 1
        if char == "," and depth == 0:
            words = re.findall(r"\w+|::|\.\.\.|[^\s\w]", current)
            if "=" in words:
                words = words[:words.index("=")]
            if len(words) > 1 and re.match(r"[A-Za-z_]", words[-1]) and words[-1] not in TYPE_WORDS \
                    and not set(words[:-1]) <= QUALIFIERS:
                words = words[:-1]
            types.append(" ".join(words))
            current = ""
        else:
            current += char
    return [] if types in ([""], ["void"]) else types


def compatible(a, b):
    if a.kind != b.kind:
        return False
    if a.kind == "function":
        # Two helpers of one signature meet in a batch; the linker rejects two of one
        # external function, and takes overloads.
        return not (a.local or b.local) or parameter_types(a.detail) != parameter_types(b.detail)
    if a.kind in ("typedef", "macro", "name", "alias"):
        return a.detail == b.detail
    # Specializations of one template for different arguments.
    return a.kind != "enumerator" and bool(a.detail) and bool(b.detail) and a.detail != b.detail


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
        for (path_a, a), (path_b, b) in clashes(definitions, sources):
            found += 1
            print(f"{name}: {a.shown} ({a.kind}) in {path_a}:{a.line} and {b.shown} ({b.kind}) in {path_b}:{b.line}")
    if found:
        print(f"{found} file-scope names that can meet another file's in a unity batch: rename one, "
              "move the helper into a namespace named after its file, or scope the using-directive",
              file=sys.stderr)
        return 1
    print(f"no file-scope name defined twice in a target ({len(all_targets)} targets, {len(paths)} files)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
