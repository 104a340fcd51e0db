#!/usr/bin/python3
"""Fails when an include or link edge in src/ runs from a lower layer to a higher one.

Layers, bottom up (a folder may use its own layer and those below it):
  kit -> platform -> config -> event -> delivery -> libaudit, optimization
      -> sources -> cnc -> query -> service -> lifecycle -> program
Inside a layer, components must not form a cycle. Code outside src/libaudit
uses the audit engine only through its one public header.

Usage: scripts/check-layers.py [repo root]
"""
import os
import re
import sys

LAYERS = [
    ("kit", ["src/kit"]),
    ("platform", ["src/platform"]),
    ("config", ["src/config"]),
    ("event", ["src/event"]),
    ("delivery", ["src/delivery"]),
    ("audit-engines", ["src/libaudit", "src/optimization"]),
    ("sources", ["src/sources"]),
    ("cnc", ["src/cnc"]),
    ("query", ["src/query"]),
    ("service", ["src/service"]),
    ("lifecycle", ["src/lifecycle"]),
    ("program", ["src/program", "src/main.cc"]),
]

# Components that others may use only through one header.
PUBLIC_HEADERS = {"src/libaudit": "libaudit/libaudit.h"}

# Folders whose direct children are components of their own.
LAYER_FOLDERS = {"src/kit", "src/platform", "src/delivery", "src/sources", "src/query", "src/lifecycle"}

INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
LIBRARY_RE = re.compile(r"agent_library\(\s*([A-Za-z0-9_]+)(.*?)\)", re.S)
LINK_RE = re.compile(r"target_link_libraries\(\s*([A-Za-z0-9_]+)(.*?)\)", re.S)
TARGET_RE = re.compile(r"\bagent_[A-Za-z0-9_]+\b")


def layer_of(path):
    for rank, (name, prefixes) in enumerate(LAYERS):
        for p in prefixes:
            if path == p or path.startswith(p + "/"):
                return rank, name
    return None, None


def component_of(path):
    """The component a source path belongs to: src/delivery/buffer, src/config, ..."""
    parts = path.split("/")
    if "/".join(parts[:2]) in LAYER_FOLDERS and len(parts) > 3:
        return "/".join(parts[:3])
    return "/".join(parts[:2])


def find_cycle(graph):
    state = {}
    stack = []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for m in sorted(graph.get(n, ())):
            if state.get(m) == 1:
                return stack[stack.index(m):] + [m]
            if m not in state:
                c = visit(m)
                if c:
                    return c
        stack.pop()
        state[n] = 2
        return None

    for n in sorted(graph):
        if n not in state:
            c = visit(n)
            if c:
                return c
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    os.chdir(root)
    faults = []
    comp_graph = {}

    for d, _, files in os.walk("src"):
        for f in sorted(files):
            path = os.path.join(d, f)
            if not f.endswith((".cc", ".h", ".in")):
                continue
            rank, name = layer_of(path)
            if rank is None:
                faults.append(f"{path}: not in any layer")
                continue
            text = open(path, encoding="utf-8", errors="replace").read()
            for inc in INCLUDE_RE.findall(text):
                target = os.path.join("src", inc)
                if not os.path.exists(target):
                    continue  # generated headers and headers of the same folder by bare name
                for folder, public in PUBLIC_HEADERS.items():
                    if target.startswith(folder + "/") and not path.startswith(folder + "/") and inc != public:
                        faults.append(f"{path}: includes {inc}, not the public header {public}")
                trank, tname = layer_of(target)
                if trank is not None and trank > rank:
                    faults.append(f"{path}: includes {inc} ({name} -> {tname}, upward)")
                if trank == rank:
                    a, b = component_of(path), component_of(target)
                    if a != b:
                        comp_graph.setdefault(a, set()).add(b)

    # Link edges: every agent_* target is defined in one folder under src/.
    defined = {}
    uses = []
    for d, _, files in os.walk("src"):
        if "CMakeLists.txt" not in files:
            continue
        path = os.path.join(d, "CMakeLists.txt")
        text = re.sub(r"#[^\n]*", "", open(path, encoding="utf-8").read())
        for m in LIBRARY_RE.finditer(text):
            defined["agent_" + m.group(1)] = d
            uses.append((d, "agent_" + m.group(1), TARGET_RE.findall(m.group(2))))
        for m in LINK_RE.finditer(text):
            uses.append((d, m.group(1), TARGET_RE.findall(m.group(2))))
    for folder, target, deps in uses:
        rank, name = layer_of(folder)
        for dep in deps:
            if dep not in defined:
                continue
            trank, tname = layer_of(defined[dep])
            if rank is not None and trank is not None and trank > rank:
                faults.append(f"{folder}/CMakeLists.txt: {target} links {dep} ({name} -> {tname}, upward)")

    cycle = find_cycle(comp_graph)
    if cycle:
        faults.append("component cycle inside a layer: " + " -> ".join(cycle))

    for line in faults:
        print("layers: " + line)
    if faults:
        print(f"layers: {len(faults)} fault(s)")
        return 1
    print("layers: no upward edge")
    return 0


if __name__ == "__main__":
    sys.exit(main())
