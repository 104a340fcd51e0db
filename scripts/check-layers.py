#!/usr/bin/python3
"""Fails when an include or link edge in src/ runs from a lower layer to a
higher one, or when code in src/ uses a banned construct outside its place.

Layers, bottom up (a folder may use its own layer and those below it):
  kit -> platform -> config -> event -> delivery -> libaudit, optimization
      -> sources -> cnc -> query -> service -> lifecycle -> program
Inside a layer, components must not form a cycle. Code outside src/libaudit
uses the audit engine only through its one public header.

The ban list (BANS below) names each construct, where it is allowed and why;
a hit prints the reason. Comments and string literals are not searched.
Single files may be allowed a ban: ALLOWANCES below, each with its reason,
and scripts/check-layers-allow.txt for hits that are on their way out.

Usage: scripts/check-layers.py [repo root]
"""
import fnmatch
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


# ---- ban list


class Ban:
    def __init__(self, name, pattern, allowed, reason, files=("*.cc", "*.h", "*.inc"), check=None, roots=("src",)):
        self.name = name
        self.pattern = re.compile(pattern)
        self.allowed = allowed  # path prefixes (folders end in "/") where the construct belongs
        self.reason = reason
        self.files = files
        self.check = check  # (code, match) -> bool: whether a match is a hit
        self.roots = roots  # the folders searched

    def applies_to(self, path):
        if not any(path.startswith(r + "/") for r in self.roots):
            return False
        if not any(fnmatch.fnmatch(os.path.basename(path), f) for f in self.files):
            return False
        return not any(path == a or (a.endswith("/") and path.startswith(a)) for a in self.allowed)


KEYWORDS_BEFORE_CALL = {"return", "co_return", "co_await", "co_yield", "throw", "else", "do", "case", "new", "delete"}


def is_call(code, m):
    """Whether the name matched at m.start(1) is called rather than declared or
    defined: a declaration has a type before the (qualified) name."""
    i = m.start(1)
    # Step back over qualifiers: Watcher::, ns::Watcher::.
    while True:
        j = i
        while j > 0 and code[j - 1] in " \t\n":
            j -= 1
        if code[max(0, j - 2):j] != "::":
            break
        j -= 2
        while j > 0 and code[j - 1] in " \t\n":
            j -= 1
        k = j
        while k > 0 and (code[k - 1].isalnum() or code[k - 1] == "_"):
            k -= 1
        if k == j:
            break
        i = k
    j = i
    while j > 0 and code[j - 1] in " \t\n":
        j -= 1
    if j == 0:
        return False
    c = code[j - 1]
    if c.isalnum() or c == "_":
        k = j
        while k > 0 and (code[k - 1].isalnum() or code[k - 1] == "_"):
            k -= 1
        return code[k:j] in KEYWORDS_BEFORE_CALL
    if code[max(0, j - 2):j] == "->":
        return True
    # A type that ends in >, * or & (std::map<...>, const T&) comes before a declaration.
    return c not in ">*&"


GTEST_ASSERTION_RE = re.compile(r"\s*(?:EXPECT|ASSERT)_[A-Z0-9_]+\s*\(")


def gtest_under_braceless_if(code, m):
    """Whether the `if (` matched is followed, after its condition, by a
    GoogleTest assertion with no brace between: the macro expands to an if
    and an else of its own, which GCC's -Wdangling-else rejects."""
    depth, i = 1, m.end()
    while i < len(code) and depth:
        depth += {"(": 1, ")": -1}.get(code[i], 0)
        i += 1
    return depth == 0 and GTEST_ASSERTION_RE.match(code, i) is not None


BANS = [
    Ban("store-process", r"\bStore::Process\s*\(", ["src/program/", "src/config/"],
        "the program is the one reader of the configuration: take a settings value it builds"),
    Ban("for-test-call", r"\b([A-Za-z_][A-Za-z0-9_]*ForTest)\s*\(", [],
        "entry points named ...ForTest are for tests; production code never calls one", check=is_call),
    Ban("process-spawn", r"\b(?:posix_spawnp?|v?fork)\s*\(", ["src/platform/utils/spawn.cc"],
        "child processes start through the spawn helper (utils::Spawn): process group, signals reset, open-file limit, output caps"),
    Ban("thread", r"\bstd::j?thread\b(?!\s*::)", ["src/kit/"],
        "long-lived threads belong to the runtime kit's supervisor (runtime::Supervisor, TaskGroup)"),
    Ban("detach", r"(?:\.|->)\s*detach\s*\(\s*\)", ["src/kit/"],
        "a detached thread is never joined: start it on the runtime kit's supervisor"),
    Ban("strerror", r"\bstrerror\s*\(", [],
        "strerror is not thread-safe: use runtime::ErrnoError or runtime::ErrnoText"),
    Ban("wall-clock", r"\bsystem_clock::now\s*\(", [],
        "read the wall clock through the component's injected clock, so tests can set the time"),
    Ban("gtest-braceless-if", r"\bif\s*(?:constexpr\s*)?\(", [],
        "brace a GoogleTest assertion under an if: its macro holds an if and an else (GCC: -Wdangling-else)",
        check=gtest_under_braceless_if, roots=("tests", "bench")),
]

# Single files allowed a ban for good, each with its reason.
ALLOWANCES = {
    ("src/platform/logging/log.cc", "wall-clock"): "the logger's clock (SetClockForTest replaces it)",
    ("src/platform/logging/rotating.cc", "wall-clock"): "default of the rotating writer's clock option",
    ("src/platform/utils/cache/cache.h", "wall-clock"): "default of the cache's clock option",
    ("src/sources/aggregator/aggregator.cc", "wall-clock"): "default of the aggregator's now option",
    ("src/sources/collectors/process_tracker.cc", "wall-clock"): "default of the tracker's injected clock",
    ("src/event/pool.cc", "wall-clock"): "an event's @timestamp is the time it is made",
    ("src/sources/monitoring/stats.cc", "wall-clock"): "an event's @timestamp is the time it is made",
    ("src/delivery/monitoring/watcher.cc", "wall-clock"): "an event's @timestamp is the time it is made",
    ("src/sources/compliance/collector.cc", "wall-clock"): "a report's last_seen is the time it is gathered",
    ("src/sources/tail/tail.cc", "wall-clock"): "a line's time is when it was read",
    ("src/cnc/sender.cc", "wall-clock"): "the result's timestamp on the wire (cnc::Clock is steady, for waits)",
    ("src/cnc/poller.cc", "wall-clock"): "the poll's timestamp on the wire (cnc::Clock is steady, for waits)",
    ("src/cnc/crypto.cc", "wall-clock"): "a nonce starts with the current Unix time",
    ("src/delivery/buffer/spool.cc", "wall-clock"): "spool file names carry the time they were made",
    ("src/query/vql/functions.cc", "wall-clock"): "now() and humanize(time=) answer with the current time",
    ("src/program/modes.cc", "wall-clock"): "the program's start time, read once",
    ("src/sources/audit/collector.cc", "wall-clock"): "trace lines give a record's age against the kernel's stamp",
}

ALLOW_FILE = "scripts/check-layers-allow.txt"


def read_allow_file(path):
    """Lines "<file> <ban>" (# starts a comment): hits being removed, allowed until then."""
    out = set()
    if not os.path.exists(path):
        return out
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                file, ban = line.split()
                out.add((file, ban))
    return out


def strip_code(text):
    """The text with comments and the contents of string and character
    literals blanked out; newlines and so line numbers stay."""
    out = []
    i, n = 0, len(text)

    def blank(s):
        return re.sub(r"[^\n]", " ", s)

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(blank(text[i:j]))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(blank(text[i:j]))
            i = j
        elif c == '"' or c == "'":
            # A digit separator (1'000) is no literal.
            if c == "'":
                k = i
                while k > 0 and (text[k - 1].isalnum() or text[k - 1] in "_.'"):
                    k -= 1
                if k < i and text[k].isdigit():
                    out.append(c)
                    i += 1
                    continue
            m = re.match(r'R"([^()\\ ]{0,16})\(', text[i - 1:i + 20]) if c == '"' and i > 0 and text[i - 1] == "R" else None
            if m:
                end = text.find(")" + m.group(1) + '"', i)
                end = n if end < 0 else end + len(m.group(1)) + 2
            else:
                end = i + 1
                while end < n and text[end] != c and text[end] != "\n":
                    end += 2 if text[end] == "\\" else 1
                end = min(end + 1, n)
            out.append(c + blank(text[i + 1:end - 1]) + (text[end - 1] if end - 1 > i else ""))
            i = end
        else:
            out.append(c)
            i += 1
    return "".join(out)


def ban_hits(path, text, bans=None):
    """(line, ban) for each banned construct in one file's text."""
    hits = []
    code = None
    for ban in bans if bans is not None else BANS:
        if not ban.applies_to(path):
            continue
        if code is None:
            code = strip_code(text)
        for m in ban.pattern.finditer(code):
            if ban.check and not ban.check(code, m):
                continue
            hits.append((code.count("\n", 0, m.start()) + 1, ban))
    return hits


def check_bans(faults):
    temporary = read_allow_file(ALLOW_FILE)
    used = set()
    roots = sorted({r for ban in BANS for r in ban.roots})
    for d, _, files in (w for r in roots for w in os.walk(r)):
        for f in sorted(files):
            path = os.path.join(d, f)
            with open(path, encoding="utf-8", errors="replace") as src:
                text = src.read()
            for line, ban in ban_hits(path, text):
                if (path, ban.name) in ALLOWANCES:
                    used.add((path, ban.name))
                    continue
                if (path, ban.name) in temporary:
                    used.add((path, ban.name))
                    continue
                faults.append(f"{path}:{line}: {ban.name}: {ban.reason}")
    # An allowance that no longer matches anything is stale: drop it.
    for key in sorted(set(ALLOWANCES) | temporary):
        if key not in used:
            faults.append(f"{key[0]}: {key[1]}: allowed but no longer used; remove the allowance")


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

    check_bans(faults)

    for line in faults:
        print("layers: " + line)
    if faults:
        print(f"layers: {len(faults)} fault(s)")
        return 1
    print("layers: no upward edge, no banned construct")
    return 0


if __name__ == "__main__":
    sys.exit(main())
