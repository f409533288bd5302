#!/usr/bin/env python3
"""Lists the calls of the roads' process-wide instances (the GetInstance of the queue
managers, the queue keys, the batch time-outs, the pipeline manager, the runners, the sink,
the roads and the disk buffer) in the files of src/ other than the application's, the
entry's and the roads' own, which own them and hand them on; a pipeline or a plug-in takes
them from its context, a class from its constructor. A definition (the entry point itself,
at the start of its line) and a comment are not calls.

The calls of today are listed in the allow-list (scripts/road-singletons-allow.txt), one
file and class a line with its count and its reason: "<file>: <Class> <count>: <reason>",
paths below src/. A file and class with more calls than its line allows fails, and so does
a line that allows more than the file has: the list only shrinks.

Usage: check_road_singletons.py [<src dir> [<allow-list>]]   (defaults: src/ and the
allow-list beside this script)
"""

import collections
import os
import re
import sys

ROADS = ("ProcessQueueManager", "SenderQueueManager", "ExactlyOnceQueueManager", "QueueKeyManager",
         "TimeoutFlushManager", "CollectionPipelineManager", "FlusherRunner", "ProcessorRunner", "HttpSink",
         "ProcessingRoad", "SendingRoad", "DiskBufferWriter")
CALL = re.compile(r"\b(" + "|".join(ROADS) + r")::GetInstance\(\)")
DEFINITION = re.compile(r"^(?:static\s+)?(\w+)\s*\*\s*(\w+)::GetInstance\(\)\s*\{")
# The owners: the application, the entry, the roads' own files and the agent's services.
OWNERS = ("application/", "ferrow/", "runner/ProcessingRoad.", "runner/SendingRoad.", "collection_pipeline/PipelineServices.")
SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
LINE = re.compile(r"^(\S+): (\w+) (\d+): (\S.*)$")
HERE = os.path.dirname(os.path.abspath(__file__))


def calls(src):
    """(file below src, line, class) of each call outside the owners."""
    found = []
    for root, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith(SUFFIXES):
                continue
            path = os.path.join(root, name)
            file = os.path.relpath(path, src)
            if file.startswith(OWNERS):
                continue
            with open(path, errors="replace") as f:
                for number, line in enumerate(f, 1):
                    if DEFINITION.match(line):
                        continue
                    code = line.split("//", 1)[0]
                    found.extend((file, number, m.group(1)) for m in CALL.finditer(code))
    return found


def read_allowed(path):
    allowed, faults = {}, []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            m = LINE.match(line)
            if not m or m.group(2) not in ROADS:
                faults.append(f"{path}:{number}: expected '<file>: <Class> <count>: <reason>' of a road's class")
                continue
            allowed[(m.group(1), m.group(2))] = (int(m.group(3)), number)
    return allowed, faults


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "src")
    allow = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "road-singletons-allow.txt")
    found = calls(src)
    allowed, faults = read_allowed(allow)
    counts = collections.Counter((file, cls) for file, _, cls in found)
    for key, count in sorted(counts.items()):
        limit = allowed.get(key, (0, None))[0]
        if count > limit:
            lines = ", ".join(str(n) for f, n, c in found if (f, c) == key)
            faults.append(f"src/{key[0]}:{lines}: {key[1]}::GetInstance() called {count} times, "
                          f"{limit} allowed: take it from the context or the constructor")
    for key, (limit, number) in sorted(allowed.items(), key=lambda item: item[1][1]):
        if counts.get(key, 0) < limit:
            faults.append(f"{allow}:{number}: {key[0]} calls {key[1]}::GetInstance() {counts.get(key, 0)} times, "
                          f"fewer than the {limit} listed: lower the count or remove the line")
    rooms = collections.Counter(file.split("/", 1)[0] for file, _, _ in found)
    print(f"road-singleton calls outside the application, the entry and the roads: {len(found)}, "
          f"in {len({file for file, _, _ in found})} files")
    for room, count in sorted(rooms.items(), key=lambda item: (-item[1], item[0])):
        print(f"  {room}: {count}")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
