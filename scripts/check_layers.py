#!/usr/bin/env python3
"""Fails on an include of src/ that goes against the layers of the build.

Each folder of src/ stands on a floor (scripts/layers.txt: the deepest line that names
the folder or one above it). Each CMake target of src/ declares the targets it links
(the file API's codemodel). An `#include "…"` of a file of src/, resolved as the
compiler resolves it (the including file's folder, then its target's include paths), to
a header of src/ or a header the build generates, fails when
  - the header's folder stands on a higher floor than the including file's ("up a floor"),
  - the header is of another target, which the including file's target does not link,
    directly or through others ("undeclared"),
  - and, among those, the use closes a cycle: the header's target reaches the
    including file's through what the targets link and include ("cycle").
A member function defined out of its class, at the start of a line of a file of src/
(`R Class::Name(`), fails when the class is defined in a header the file includes,
directly or through others, whose folder stands on a lower floor than the file's
("defined above"): what a lower floor declares is defined there, or it calls up
unseen. So does a function of namespace scope (outside an anonymous namespace, its
name unqualified) that the file defines and a header it reaches declares, when every
such header stands on a lower floor.
A header is of the target that compiles the source of its name, unless a lower target
of its folder includes it (a header a lower library's sources use is theirs, whichever
library above defines what it declares); a header without such a source is of the
lowest target of its folder, or of the nearest folder above that has one; a generated
header is of the target that generates it.

The exceptions of today are listed in the allow-list (scripts/layers-allow.txt), one
include, or the definitions of one file for the class of one header, a line with its
reason: "<file> -> <header>: <reason>", paths below src/. A line that no longer matches
a failing include or definition fails too: the list only shrinks.

Usage: check_layers.py <build-dir> [<layers file> [<allow-list>]]   (a configured build
with the CMake file API reply of query codemodel-v2; scripts/check-layers.sh makes one;
the two files default to those beside this script)
"""
import collections
import os
import re
import sys

from cmake_file_api import codemodel_targets

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
# A class or struct defined (not only declared), at the start of a line or indented.
CLASS = re.compile(r'^\s*(?:template\s*<.*>\s*)?(?:class|struct)\s+(\w+)(?:\s+final)?\s*(?::(?!:)[^;]*)?(?:\{.*)?$')
NAMESPACE = re.compile(r'^\s*namespace\s+([\w:]+)')
# A definition out of its class: at the start of a line, a qualified name, then "(".
DEFINITION = re.compile(r'^(?![\s#/])[^=;(){}]*?((?:\w+(?:<[^<>()]*>)?::)+)(~?\w+)\s*\(')
SUFFIXES = (".h", ".hpp", ".hh", ".cpp", ".cc", ".cxx", ".inc", ".in")
SOURCE_SUFFIXES = (".cpp", ".cc", ".cxx")
HERE = os.path.dirname(os.path.abspath(__file__))

# A raw string literal's opening: R"delimiter(.
RAW = re.compile(r'R"([^()\\\s]{0,16})\(')
# Words before "(" that name no function.
KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "decltype", "alignof", "static_assert",
            "catch", "noexcept", "operator", "defined", "alignas"}


def blank(text):
    """The text with comments, literals and preprocessor lines blanked, newlines kept."""
    out, i, n = [], 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c == "#":
            j = i
            while j < n and (text[j] != "\n" or text[j - 1] == "\\"):
                j += 1
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
            continue
        if c == "\n":
            at_line_start = True
            out.append(c)
            i += 1
            continue
        if not c.isspace():
            at_line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and RAW.match(text, i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = RAW.match(text, i)
            end = text.find(")" + m.group(1) + '"', m.end())
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + re.sub(r"[^\n]", " ", text[i + 1:j - 1]) + c if j - i >= 2 else c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def free_functions(text):
    """(declared, defined): the functions of namespace scope outside anonymous namespaces,
    unqualified, that the text declares ({name}) and defines ([(line, name)])."""
    text = blank(text)
    declared, defined = set(), []
    stack = []  # "ns", "anon" or "other" per open brace
    start = 0   # where the statement at hand began
    depth = 0   # parentheses of the statement at hand
    for i, c in enumerate(text):
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
        elif c in "{;}" and depth <= 0:
            statement = text[start:i]
            head = " ".join(statement.split())
            exported = all(kind == "ns" for kind in stack)
            if c == "{":
                if re.search(r"\bnamespace\s*$", head):
                    stack.append("anon")
                elif re.search(r"\bnamespace\s+[\w:]+\s*$", head) or re.search(r'\bextern\s*""\s*$', head):
                    stack.append("ns")
                else:
                    stack.append("other")
                    name = function_name(head)
                    if exported and name:
                        defined.append((text.count("\n", 0, start + len(statement) - len(statement.lstrip())) + 1, name))
            elif c == ";":
                name = function_name(head)
                if exported and name:
                    declared.add(name)
            elif stack:
                stack.pop()
            start, depth = i + 1, 0
    return declared, defined


def function_name(head):
    """The name a declaration or a definition head gives a free function, or None."""
    if not head or "=" in head.split("(", 1)[0] or re.match(r"(?:using|typedef|friend|return|class|struct|union|enum|template\s*<[^>]*>\s*(?:class|struct))\b", head):
        return None
    paren = head.find("(")
    if paren <= 0:
        return None
    before = head[:paren].rstrip()
    m = re.search(r"(?:^|[\s*&>])(~?[A-Za-z_]\w*)$", before)
    if not m or m.start(1) == 0 and " " not in before:
        return None
    name = m.group(1)
    if before[:m.start(1)].rstrip().endswith("::") or name in KEYWORDS or name.isupper() or name.startswith("operator"):
        return None
    if not re.search(r"[\w>*&]\s*[*&]*\s*$", before[:m.start(1)]):
        return None
    return name


class Target:
    def __init__(self, name, kind, deps, sources, generated, includes):
        self.name, self.kind, self.deps = name, kind, deps
        self.sources, self.generated, self.includes = sources, generated, includes
        self.closure = set()


def read_codemodel(build_dir):
    """Returns (source root, build root, {name: Target}) for the targets with sources in src/."""
    paths, all_targets = codemodel_targets(build_dir)
    source_root, build_root = paths["source"], paths["build"]
    src = os.path.join(source_root, "src")
    raw = []
    for target in all_targets:
        if target["type"] not in ("STATIC_LIBRARY", "SHARED_LIBRARY", "OBJECT_LIBRARY", "MODULE_LIBRARY",
                                  "EXECUTABLE"):
            continue
        sources, generated = [], []
        for source in target.get("sources", []):
            path = os.path.normpath(os.path.join(source_root, source["path"]))
            if source.get("isGenerated"):
                generated.append(path)
            elif path.startswith(src + os.sep) and path.endswith(SOURCE_SUFFIXES):
                sources.append(path)
        includes = []
        for group in target.get("compileGroups", []):
            for entry in group.get("includes", []):
                if entry["path"] not in includes:
                    includes.append(os.path.normpath(entry["path"]))
        if sources or generated:
            raw.append((target, sources, generated, includes))
    ids = {t["id"]: t["name"] for t, _, _, _ in raw}
    targets = {}
    for target, sources, generated, includes in raw:
        deps = {ids[d["id"]] for d in target.get("dependencies", []) if d["id"] in ids}
        targets[target["name"]] = Target(target["name"], target["type"], deps, sources, generated, includes)
    for target in targets.values():
        seen, todo = set(), list(target.deps)
        while todo:
            name = todo.pop()
            if name not in seen:
                seen.add(name)
                todo.extend(targets[name].deps)
        target.closure = seen
    return source_root, build_root, targets


def read_floors(path):
    """{folder below src/: (floor, line number)}; a malformed line is an error."""
    floors = {}
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            words = line.split(None, 2)
            if len(words) < 3 or not words[0].isdigit():
                raise SystemExit(f"{path}:{number}: expected '<floor> <folder> <reason>'")
            if words[1].strip("/") in floors:
                raise SystemExit(f"{path}:{number}: {words[1]} has a line already")
            floors[words[1].strip("/")] = (int(words[0]), number)
    return floors


def read_allowed(path):
    """[(file, header, reason, line number)]."""
    allowed = []
    if not os.path.exists(path):
        return allowed
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            m = re.match(r"^(\S+)\s*->\s*(\S+?):\s*(.*)$", line)
            if not m or not m.group(3):
                raise SystemExit(f"{path}:{number}: expected '<file> -> <header>: <reason>'")
            allowed.append((m.group(1), m.group(2), m.group(3), number))
    return allowed


def floor_of(floors, folder):
    """The floor of the deepest line naming the folder or one above it, or None."""
    parts = folder.split("/") if folder else []
    for end in range(len(parts), 0, -1):
        line = floors.get("/".join(parts[:end]))
        if line:
            return line[0]
    return None


class Tree:
    """The files of src/, the targets that compile them and the target each belongs to."""

    def __init__(self, build_dir):
        self.source_root, self.build_root, self.targets = read_codemodel(build_dir)
        self.src = os.path.join(self.source_root, "src")
        self.built_src = os.path.join(self.build_root, "src")
        self.generated = {path: name for name, t in self.targets.items() for path in t.generated}
        self.files = sorted(os.path.join(folder, n) for folder, _, names in os.walk(self.src)
                            for n in names if n.endswith(SUFFIXES))
        self.compiled_by = {}
        for name, target in self.targets.items():
            for path in target.sources:
                self.compiled_by[path] = self.lower(self.compiled_by.get(path), name)
        self.by_folder = {}
        for path, name in self.compiled_by.items():
            folder = os.path.dirname(path)
            self.by_folder[folder] = self.lower(self.by_folder.get(folder), name)
        self.includes, self.classes, self.definitions, self.namespaces = {}, {}, {}, set()
        self.functions = {}
        for path in self.files:
            with open(path, errors="replace") as f:
                lines = f.read().splitlines()
            self.includes[path] = [(n, m.group(1)) for n, line in enumerate(lines, 1)
                                   for m in [INCLUDE.match(line)] if m]
            self.classes[path] = {m.group(1) for line in lines for m in [CLASS.match(line)]
                                  if m and not line.rstrip().endswith(";")}
            self.definitions[path] = [(n, m.group(1), m.group(2)) for n, line in enumerate(lines, 1)
                                      for m in [DEFINITION.match(line)] if m]
            self.functions[path] = free_functions("\n".join(lines))
            for line in lines:
                m = NAMESPACE.match(line)
                if m:
                    self.namespaces.update(m.group(1).split("::"))
        # The lowest target of a folder whose sources include a header of it: that
        # header is the lower target's, whichever target above compiles the source of
        # its name.
        self.includers = {}
        for path, name in self.compiled_by.items():
            for _, written in self.includes.get(path, []):
                header = self.resolve(path, written, name)
                if header and os.path.dirname(header) == os.path.dirname(path):
                    self.includers[header] = self.lower(self.includers.get(header), name)

    def reached(self, path):
        """The headers of src/ and the build that the file includes, directly or not."""
        owner = self.target_of(path)
        seen, todo = set(), [path]
        while todo:
            current = todo.pop()
            for _, written in self.includes.get(current, []):
                header = self.resolve(current, written, owner)
                if header and header not in seen:
                    seen.add(header)
                    todo.append(header)
        return seen

    def lower(self, a, b):
        """Of two targets the one the other links (else the one that links fewer)."""
        if a is None or b in self.targets[a].closure:
            return b
        if a in self.targets[b].closure:
            return a
        return min(a, b, key=lambda n: (len(self.targets[n].closure), n))

    def shown(self, path):
        """The path below src/ of the tree or, generated, of the build."""
        for root in (self.src, self.built_src):
            if path.startswith(root + os.sep):
                return os.path.relpath(path, root)
        return path

    def resolve(self, path, written, owner):
        """The file an include names, as the compiler finds it, or None."""
        search = [os.path.dirname(path)] + (self.targets[owner].includes if owner else [self.src, self.built_src])
        for root in search:
            candidate = os.path.normpath(os.path.join(root, written))
            if candidate in self.generated or os.path.isfile(candidate):
                return candidate
        # A header the configure step writes from a template of the tree.
        if os.path.isfile(os.path.join(self.src, written + ".in")):
            return os.path.join(self.built_src, written)
        return None

    def target_of(self, path):
        if path in self.generated:
            return self.generated[path]
        if path in self.compiled_by:
            return self.compiled_by[path]
        stem = os.path.splitext(path)[0]
        named = next((self.compiled_by[stem + s] for s in SOURCE_SUFFIXES if stem + s in self.compiled_by), None)
        if named:
            return self.lower(named, self.includers[path]) if path in self.includers else named
        folder = os.path.dirname(path)
        if folder.startswith(self.built_src):
            folder = os.path.join(self.src, os.path.relpath(folder, self.built_src))
        while folder.startswith(self.src):
            if folder in self.by_folder:
                return self.by_folder[folder]
            folder = os.path.dirname(folder)
        return None


Include = collections.namedtuple("Include", "file line header owner used up undeclared")


def check(tree, floors, allowed, layers_name, allow_name):
    """Prints the figures; returns the faults."""
    targets = tree.targets
    faults = []

    def floor(path):
        return floor_of(floors, os.path.dirname(path))

    for folder in sorted({os.path.dirname(tree.shown(p)) for p in tree.files}):
        if floor_of(floors, folder) is None:
            faults.append(f"src/{folder or '.'}: no floor in {layers_name}: give the folder a line")

    records, unresolved, defined_above = [], [], []
    uses = collections.defaultdict(set)
    for path in tree.files:
        owner = tree.target_of(path)
        for line, written in tree.includes[path]:
            header = tree.resolve(path, written, owner)
            if header is None:
                unresolved.append(f"src/{tree.shown(path)}:{line}: \"{written}\"")
                continue
            if tree.shown(header) == header:
                continue  # outside src/ and the build's src/
            used = tree.target_of(header)
            file, shown = tree.shown(path), tree.shown(header)
            here, there = floor(file), floor(shown)
            up = here is not None and there is not None and there > here
            other = bool(owner and used and used != owner)
            if other:
                uses[owner].add(used)
            records.append(Include(file, line, shown, owner, used, up, other and used not in targets[owner].closure))

    # What the targets link and include; an undeclared use closes a cycle where its
    # target leads back to the including one.
    graph = {name: set(t.deps) | uses[name] for name, t in targets.items()}

    def chain(start, goal):
        previous, todo = {start: None}, collections.deque([start])
        while todo:
            node = todo.popleft()
            if node == goal:
                steps = []
                while node is not None:
                    steps.append(node)
                    node = previous[node]
                return steps[::-1]
            for after in sorted(graph[node]):
                if after not in previous:
                    previous[after] = node
                    todo.append(after)
        return None

    pairs = sorted({(r.owner, r.used) for r in records if r.undeclared})
    cycles = {}
    for owner, used in pairs:
        back = chain(used, owner)
        if back:
            cycles[(owner, used)] = [owner] + back

    # Member functions defined above the floor of the header that defines their class.
    for path in tree.files:
        if not tree.definitions[path]:
            continue
        file, reached = tree.shown(path), None
        here = floor(file)
        for line, qualifier, name in tree.definitions[path]:
            scopes = [re.sub(r"<.*", "", part) for part in qualifier.split("::") if part]
            scopes = [part for part in scopes if part not in tree.namespaces]
            if not scopes or scopes[0] in tree.classes[path]:
                continue
            if reached is None:
                reached = sorted(tree.reached(path))
            homes = [tree.shown(h) for h in reached if scopes[0] in tree.classes.get(h, ())]
            floors_of = [floor(h) for h in homes]
            if homes and here is not None and all(f is not None and f < here for f in floors_of):
                header = homes[0]
                defined_above.append((file, line, header, "::".join(scopes + [name]), floor(header), here))

    # Free functions of namespace scope defined above the floor of the header that
    # declares them.
    for path in tree.files:
        _, defined = tree.functions[path]
        if not defined:
            continue
        file, here = tree.shown(path), floor(tree.shown(path))
        reached = sorted(tree.reached(path))
        for line, name in defined:
            homes = [tree.shown(h) for h in reached if name in tree.functions.get(h, (set(), []))[0]]
            floors_of = [floor(h) for h in homes]
            if homes and here is not None and all(f is not None and f < here for f in floors_of):
                defined_above.append((file, line, homes[0], name, floor(homes[0]), here))

    allow_keys = collections.Counter((a[0], a[1]) for a in allowed)
    matched = set()
    for r in records:
        reasons = []
        if r.up:
            reasons.append(f"up from floor {floor(r.file)} to {floor(r.header)}")
        if r.undeclared:
            reasons.append(f"{r.owner} does not link {r.used}")
            if (r.owner, r.used) in cycles:
                reasons.append("closes the cycle " + " -> ".join(cycles[(r.owner, r.used)]))
        if not reasons:
            continue
        if (r.file, r.header) in allow_keys:
            matched.add((r.file, r.header))
            continue
        faults.append(f"src/{r.file}:{r.line}: includes {r.header}: " + "; ".join(reasons))
    for file, line, header, name, low, high in defined_above:
        if (file, header) in allow_keys:
            matched.add((file, header))
            continue
        faults.append(f"src/{file}:{line}: defines {name}, declared in {header}: defined on floor {high}, "
                      f"above its declaration on floor {low}")
    for file, header, _, number in allowed:
        if (file, header) not in matched:
            faults.append(f"{allow_name}:{number}: {file} -> {header} no longer goes against the layers: "
                          "remove the line")
        elif allow_keys[(file, header)] > 1:
            faults.append(f"{allow_name}:{number}: {file} -> {header} is listed more than once")

    libraries = sum(1 for t in targets.values() if t.kind != "EXECUTABLE")
    folders = {tree.shown(p).split("/")[0] for p in tree.files if "/" in tree.shown(p)}
    up = sum(1 for r in records if r.up)
    undeclared = [r for r in records if r.undeclared]
    print(f"includes checked: {len(records)}, in {len(tree.files)} files of src/ ({len(folders)} folders, "
          f"{len(floors)} folder lines on {len({f for f, _ in floors.values()})} floors; {libraries} libraries, "
          f"{len(targets) - libraries} executables)")
    print(f"includes that go up a floor: {up}")
    print(f"functions defined above the floor that declares them: {len(defined_above)}")
    for (file, header), count in sorted(collections.Counter((d[0], d[2]) for d in defined_above).items()):
        print(f"  {file} -> {header} ({count})")
    print(f"undeclared library uses: {len(pairs)} pairs of libraries, in {len(undeclared)} includes")
    for owner, used in pairs:
        count = sum(1 for r in undeclared if (r.owner, r.used) == (owner, used))
        cycle = cycles.get((owner, used))
        print(f"  {owner} -> {used} ({count})" + (", closes " + " -> ".join(cycle) if cycle else ""))
    print(f"library cycles: {len({frozenset(c) for c in cycles.values()})}, closed by {len(cycles)} of those pairs")
    print(f"allow-list: {len(allowed)} lines")
    if unresolved:
        print(f"quoted includes that name no file, not checked: {len(unresolved)}")
        for entry in unresolved:
            print(f"  {entry}")
    return faults


def main():
    if not 2 <= len(sys.argv) <= 4:
        print(__doc__, file=sys.stderr)
        return 2
    layers_path = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "layers.txt")
    allow_path = sys.argv[3] if len(sys.argv) > 3 else os.path.join(HERE, "layers-allow.txt")
    tree = Tree(sys.argv[1])
    faults = check(tree, read_floors(layers_path), read_allowed(allow_path),
                   os.path.relpath(layers_path, tree.source_root), os.path.relpath(allow_path, tree.source_root))
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"{len(faults)} faults of the layers: include from below, link the library, define a function "
              "on the floor that declares it, or, for an exception of today, give the include or definition its reason "
              "in the allow-list", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
