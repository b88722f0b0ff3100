#!/usr/bin/env python3
"""Checks the layers of src/ against their order, lowest first:

    platform  <  table  <  census  <  control  <  the exported boundary (src/*.cc, src/*.h)

A file may include its own layer's headers, any lower layer's and the
exported interface (sorvik.h), never a higher layer's. Above the platform no
file includes an operating-system header: only the C++ standard library's.
Prints every arrow that points up, and the include graph between layers.
"""
import collections
import os
import re
import sys

ORDER = ["platform", "table", "census", "control", "boundary"]
STANDARD = re.compile(r"^(c[a-z]+|[a-z_]+)$")  # <cstring>, <atomic>: no '.h', no directory

def layer_of(relative):
    parts = relative.split("/")
    return parts[0] if len(parts) > 1 else "boundary"

def main(source):
    graph = collections.Counter()
    faults = []
    for directory, _, files in os.walk(source):
        for name in sorted(files):
            if not name.endswith((".h", ".cc")):
                continue
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, source)
            layer = layer_of(relative)
            text = open(path, encoding="utf-8").read()
            for header in re.findall(r'^#include "([^"]+)"', text, re.M):
                if header == "sorvik.h":
                    continue
                target = layer_of(header)
                if target not in ORDER:
                    faults.append(f"{relative}: includes \"{header}\", which is in no layer")
                    continue
                if target != layer:
                    graph[(layer, target)] += 1
                if ORDER.index(target) > ORDER.index(layer):
                    faults.append(f"{relative}: {layer} includes \"{header}\" of {target}, a higher layer")
            if layer != "platform":
                for header in re.findall(r"^#include <([^>]+)>", text, re.M):
                    if not STANDARD.match(header):
                        faults.append(f"{relative}: includes <{header}>, which only the platform may")
    for (a, b), count in sorted(graph.items(), key=lambda e: (ORDER.index(e[0][0]), ORDER.index(e[0][1]))):
        print(f"{a} -> {b} ({count})")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0

if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
