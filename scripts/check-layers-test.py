#!/usr/bin/python3
"""Tests of scripts/check-layers.py's ban list: small sources -> hit or not.

Usage: scripts/check-layers-test.py
"""
import importlib.util
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("check_layers", os.path.join(HERE, "check-layers.py"))
layers = importlib.util.module_from_spec(spec)
spec.loader.exec_module(layers)


def hits(path, text):
    return [(line, ban.name) for line, ban in layers.ban_hits(path, text)]


class BanListTest(unittest.TestCase):
    # (path, source, expected [(line, ban)])
    CASES = [
        # The configuration store: only the program and config read it.
        ("src/cnc/client.cc", "auto& s = config::Store::Process();", [(1, "store-process")]),
        ("src/lifecycle/x.cc", "x(Store::Process ());", [(1, "store-process")]),
        ("src/program/program.cc", "auto& s = config::Store::Process();", []),
        ("src/config/config.cc", "return Store::Process().Get(key);", []),
        ("src/cnc/client.h", "// defaults to Store::Process()\n", []),
        ("src/cnc/client.cc", 'log("Store::Process()");', []),
        # ...ForTest: definitions and declarations fine, calls not.
        ("src/sources/logstail/logstail.cc", "std::string data = EncodeOffsets(OffsetsForTest());",
         [(1, "for-test-call")]),
        ("src/a/a.cc", "void f() {\n  w.KernelWatchesForTest();\n}", [(2, "for-test-call")]),
        ("src/a/a.cc", "return ResetForTest();", [(1, "for-test-call")]),
        ("src/a/a.cc", "if (p->PendingForTest() > 0) {}", [(1, "for-test-call")]),
        ("src/a/a.cc", "x = ns::Type::SetClockForTest(f);", [(1, "for-test-call")]),
        ("src/a/a.h", "inline void g() { SetDirsForTest(d); }", [(1, "for-test-call")]),
        ("src/a/a.cc", "std::map<std::string, int64_t> Watcher::OffsetsForTest() const {", []),
        ("src/a/a.cc", "void SetDirsForTest(const Dirs& d) {", []),
        ("src/a/a.cc", "size_t\nTimer::PendingForTest() const {", []),
        ("src/a/a.cc", "const Clock& logging::ClockForTest() {", []),
        ("src/a/a.h", "  size_t KernelWatchesForTest() const;", []),
        ("src/a/a.cc", "// call OffsetsForTest() in tests only", []),
        # Child processes.
        ("src/lifecycle/install/run_capped.cc", "int rc = ::posix_spawn(&pid, p, &fa, &attr, argv, env);",
         [(1, "process-spawn")]),
        ("src/a/a.cc", "pid_t pid = fork();", [(1, "process-spawn")]),
        ("src/a/a.cc", "posix_spawnp (&pid, p, 0, 0, a, e);", [(1, "process-spawn")]),
        ("src/a/a.cc", "pid_t p = vfork();", [(1, "process-spawn")]),
        ("src/platform/utils/spawn.cc", "int rc = posix_spawn(&pid, path, &fa, &attr, args, env);", []),
        ("src/a/a.cc", 'return Error("fork/exec " + path);', []),
        ("src/libaudit/auparse/syscall_tables.inc", '{"x86_64", 57, "fork"},', []),
        ("src/a/a.cc", "after_fork();  int forks(1);", []),
        # Threads and detach.
        ("src/sources/pcap/collector.cc", "std::thread thread;", [(1, "thread")]),
        ("src/a/a.h", "std::vector<std::jthread> threads_;", [(1, "thread")]),
        ("src/a/a.cc", "std::thread([] {}).detach();", [(1, "thread"), (1, "detach")]),
        ("src/a/a.cc", "runtime::Spawn(fn)\n    .detach();", [(2, "detach")]),
        ("src/a/a.cc", "t->detach();", [(1, "detach")]),
        ("src/a/a.cc", "const size_t n = std::thread::hardware_concurrency();", []),
        ("src/a/a.cc", "std::thread::id last;", []),
        ("src/a/a.cc", "// a std::thread that we .detach() here", []),
        ("src/a/a.cc", "void Detach(); x.detached(); std::threads;", []),
        ("src/kit/runtime/task.cc", "std::thread t(fn); t.detach();", []),
        # strerror, not its thread-safe or library-specific relatives.
        ("src/a/a.cc", "Err(std::strerror(errno));", [(1, "strerror")]),
        ("src/kit/runtime/error.cc", "const char* t = strerror(e);", [(1, "strerror")]),
        ("src/a/a.cc", "strerror_r(e, buf, sizeof buf); curl_easy_strerror(rc);", []),
        # The wall clock.
        ("src/a/a.cc", "auto t = std::chrono::system_clock::now();", [(1, "wall-clock")]),
        ("src/a/a.cc", "auto t = system_clock::now ();", [(1, "wall-clock")]),
        ("src/a/a.cc", "auto t = std::chrono::steady_clock::now();", []),
        ("src/a/a.cc", "std::chrono::system_clock::time_point t;", []),
        # Comments and literals of every shape are skipped; code after them is not.
        ("src/a/a.cc", "/* fork(); */ int x; /* multi\nline fork() */ fork();", [(2, "process-spawn")]),
        ("src/a/a.cc", 'f("say \\"fork()\\" aloud"); fork();', [(1, "process-spawn")]),
        ("src/a/a.cc", 'auto s = R"x(fork() " strerror())x"; fork();', [(1, "process-spawn")]),
        ("src/a/a.cc", "char q = '\"'; fork();", [(1, "process-spawn")]),
        ("src/a/a.cc", "int n = 1'000'000; fork();", [(1, "process-spawn")]),
        ("src/a/a.cc", "char c = '\\''; fork();", [(1, "process-spawn")]),
        # A GoogleTest assertion straight under an if, in tests and benchmarks.
        ("tests/a/a_test.cc", "if (x) EXPECT_EQ(a, b);", [(1, "gtest-braceless-if")]),
        ("tests/a/a_test.cc", "if (f(g(x)) && y)\n    ASSERT_TRUE(z) << w;", [(1, "gtest-braceless-if")]),
        ("bench/a/a_bench.cc", "} else if (k == 0) EXPECT_LT(a, b);", [(1, "gtest-braceless-if")]),
        ("tests/a/a_test.cc", "if (x) {\n  EXPECT_EQ(a, b);\n}", []),
        ("tests/a/a_test.cc", "if (x) y = EXPECT_COUNT; else EXPECT_EQ(a, b);", []),
        ("tests/a/a_test.cc", "if (x) return; // EXPECT_EQ(a, b);", []),
        ("src/a/a.cc", "if (x) EXPECT_EQ(a, b);", []),
        # Files that are not sources are not searched.
        ("src/a/CMakeLists.txt", "fork()", []),
    ]

    def test_table(self):
        for path, text, want in self.CASES:
            with self.subTest(path=path, text=text):
                self.assertEqual(sorted(hits(path, text)), sorted(want))

    def test_strip_keeps_lines_and_code(self):
        text = 'a(); // x\nb("y\\"z"); /* w\n v */ c(\'q\');\nR"(d)"'
        got = layers.strip_code(text)
        self.assertEqual(len(got), len(text))
        self.assertEqual(got.count("\n"), text.count("\n"))
        for kept in ("a();", "b(", "c(", "R"):
            self.assertIn(kept, got)
        for gone in ("x", "y", "z", "w", "v", "q", "d"):
            self.assertNotIn(gone, got.replace("R", ""))


class TreeTest(unittest.TestCase):
    """The whole check on a small tree: allowances, temporary ones and stale ones."""

    def run_check(self, files, allow):
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            os.makedirs(os.path.join(root, "scripts"), exist_ok=True)
            with open(os.path.join(root, layers.ALLOW_FILE), "w") as f:
                f.write(allow)
            cwd = os.getcwd()
            os.chdir(root)
            try:
                faults = []
                layers.check_bans(faults)
                return faults
            finally:
                os.chdir(cwd)

    def test_allowances(self):
        real = set(layers.ALLOWANCES)
        cases = [
            # (files, allow file, faults expected: substrings, one per fault)
            ({"src/a/a.cc": "fork();\n"}, "", ["src/a/a.cc:1: process-spawn: child processes start"]),
            ({"src/a/a.cc": "fork();\n"}, "# note\nsrc/a/a.cc process-spawn  # going away\n", []),
            ({"src/a/a.cc": "fork();\n"}, "src/a/a.cc thread\n",
             ["src/a/a.cc:1: process-spawn", "src/a/a.cc: thread: allowed but no longer used"]),
            ({"src/a/a.cc": "int x;\n"}, "src/a/a.cc process-spawn\n",
             ["src/a/a.cc: process-spawn: allowed but no longer used"]),
        ]
        for files, allow, want in cases:
            with self.subTest(files=files, allow=allow):
                faults = [f for f in self.run_check(files, allow) if (f.split(":")[0], f.split(": ")[1]) not in real]
                self.assertEqual(len(faults), len(want), faults)
                for w, f in zip(want, faults):
                    self.assertIn(w, f)

    def test_permanent_allowance(self):
        path, ban = next(k for k in layers.ALLOWANCES if k[1] == "wall-clock")
        faults = self.run_check({path: "auto t = std::chrono::system_clock::now();\n"}, "")
        self.assertFalse([f for f in faults if f.startswith(path + ":")], faults)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=1)
