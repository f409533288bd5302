#!/usr/bin/env python3
"""Fails when the README's source map and scripts/layers.txt disagree: every folder of
the floors file is a row of the map, on its floor, no row names a folder the floors file
does not, and the rows go lowest floor first.

Usage: check_source_map.py [README.md] [layers.txt]
"""
import re
import sys


def floors(path):
    table = {}
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        floor, folder = line.split()[:2]
        table[folder] = int(floor)
    return table


def map_rows(path):
    rows = []
    inside = False
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        if line.startswith("## "):
            inside = line.strip() == "## Source map"
            continue
        match = re.match(r"^\| (\d+) \| `([^`]+)` \|", line) if inside else None
        if match:
            rows.append((number, int(match.group(1)), match.group(2)))
    return rows


def main(argv):
    readme = argv[1] if len(argv) > 1 else "README.md"
    layers = argv[2] if len(argv) > 2 else "scripts/layers.txt"
    table = floors(layers)
    rows = map_rows(readme)
    problems = []
    seen = set()
    last = -1
    for number, floor, folder in rows:
        where = f"{readme}:{number}: `{folder}`"
        if folder not in table:
            problems.append(f"{where} has no floor in {layers}")
        elif floor != table[folder]:
            problems.append(f"{where} is on floor {floor} in the map, on floor {table[folder]} in {layers}")
        if floor < last:
            problems.append(f"{where} comes after floor {last}: the map goes lowest floor first")
        last = max(last, floor)
        seen.add(folder)
    for folder in sorted(set(table) - seen, key=lambda name: (table[name], name)):
        problems.append(f"`{folder}` (floor {table[folder]} in {layers}) is not in the source map of {readme}")
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"source map: {len(rows)} folders on {len(set(table.values()))} floors, as {layers}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
