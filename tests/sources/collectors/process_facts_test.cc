#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "sources/collectors/process_facts.h"
#include "support/test_server.h"

namespace {

// A proc-like tree: boot time, process 42 (odd command name, parent 7) and 7.
struct FakeProc {
  testsupport::TempDir dir;
  FakeProc() {
    dir.Write("stat", "cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n");
    ::mkdir(dir.File("42").c_str(), 0755);
    ::mkdir(dir.File("7").c_str(), 0755);
    // Fields after the name: state, ppid, then 17 more, then start time (250 ticks).
    dir.Write("42/stat", "42 (my (odd) proc) S 7 42 42 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 250 1000 10\n");
    dir.Write("7/stat", "7 (parent) S 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 100 1000 10\n");
    dir.Write("42/cmdline", std::string("/bin/tool\0-x\0\0two words\0", 24));
    (void)::symlink("/usr/bin/tool", dir.File("42/exe").c_str());
    (void)::symlink("/srv/work", dir.File("42/cwd").c_str());
  }
};

TEST(ProcFS, ReadsTheFactsOfAProcess) {
  FakeProc p;
  auto fs = collectors::NewProcFS(p.dir.path());
  EXPECT_FALSE(fs->Open(42));
  EXPECT_EQ(*fs->CommandLine(42), "/bin/tool -x two words");
  EXPECT_EQ(*fs->Executable(42), "/usr/bin/tool");
  EXPECT_EQ(*fs->WorkingDirectory(42), "/srv/work");
  EXPECT_EQ(*fs->ParentPID(42), 7);
  const long hz = ::sysconf(_SC_CLK_TCK);
  EXPECT_EQ(*fs->CreateTimeMillis(42), int64_t{1700000000} * 1000 + 250 * 1000 / hz);
}

TEST(ProcFS, FailuresAreReported) {
  FakeProc p;
  auto fs = collectors::NewProcFS(p.dir.path());
  EXPECT_TRUE(fs->Open(99));
  EXPECT_TRUE(fs->Open(0));
  EXPECT_FALSE(fs->CommandLine(99).ok());
  EXPECT_FALSE(fs->Executable(7).ok()) << "no exe link";
  // The parent of 7 is 1, which does not exist here.
  EXPECT_FALSE(fs->ParentPID(7).ok());
  p.dir.Write("stat", "cpu 1\n");  // no boot time
  EXPECT_FALSE(fs->CreateTimeMillis(42).ok());
}

}  // namespace
