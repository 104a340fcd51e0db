#include "platform/utils/hash/hash.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.h"
#include "support/test_child.h"
#include "support/test_server.h"

namespace utils {
namespace {

using testsupport::TempDir;

// A limit far above what the tests' files hold: every call names its limit.
constexpr uint64_t kLimit = uint64_t{1} << 30;

class HashTest : public ::testing::Test {
 protected:
  TempDir dir;
};

struct KnownDigest {
  std::string content;
  std::string md5, sha1, sha256;
};

TEST_F(HashTest, KnownDigestsOfFileContent) {
  const std::vector<KnownDigest> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Spans many read blocks.
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::string path = dir.Write("f" + std::to_string(i), c.content);
    auto h = CalculateFileHashes(path, {}, kLimit);
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(h->MD5, c.md5) << "case " << i;
    EXPECT_EQ(h->SHA1, c.sha1) << "case " << i;
    EXPECT_EQ(h->SHA256, c.sha256) << "case " << i;
    EXPECT_EQ(HashBytes(c.content), *h) << "case " << i;
  }
}

// The file's bytes through plain read(2) to end of file, whatever size
// stat reports.
std::string ReadToEnd(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    return out;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ADD_FAILURE() << "read " << path << ": " << std::strerror(errno);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A digest through OpenSSL's one-shot call, apart from the code under test.
std::string OneShotDigest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &len, md, nullptr), 1);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", out[i]);
    hex += two;
  }
  return hex;
}

// procfs reports a size of 0 for files whose content is made as they are
// read: the digests are those of the bytes there, not of an empty file, and
// the limit applies to the bytes read.
TEST_F(HashTest, FilesAreReadToTheirEndWithinTheLimit) {
  struct stat version_st {};
  ASSERT_EQ(::stat("/proc/version", &version_st), 0);
  ASSERT_EQ(version_st.st_size, 0) << "the case needs a file whose size reads as 0";
  const uint64_t version_len = ReadToEnd("/proc/version").size();
  ASSERT_GT(version_len, 0u);
  const std::string few_kib = dir.Write("few-kib", std::string(5000, 'k') + "end");
  const std::string empty = dir.Write("empty", "");
  struct Case {
    std::string name;
    std::string path;
    uint64_t max_size;
    bool too_large;
  } cases[] = {
      {"procfs file, no limit", "/proc/version", UINT64_MAX, false},
      {"procfs file, limit its exact length", "/proc/version", version_len, false},
      {"procfs file, one byte past the limit", "/proc/version", version_len - 1, true},
      {"empty file", empty, UINT64_MAX, false},
      {"empty file, limit 0", empty, 0, false},
      {"regular file", few_kib, UINT64_MAX, false},
      {"regular file, limit its exact size", few_kib, 5003, false},
      {"regular file, one byte past the limit", few_kib, 5002, true},
      // Reads of a multiple of 8 bytes only: past the limit, "too large"
      // all the same, not the read's EINVAL.
      {"record-sized reads, past a limit of no whole record", "/proc/self/pagemap", 100, true},
      {"record-sized reads, past a limit of whole records", "/proc/self/pagemap", 4096, true},
  };
  for (const auto& c : cases) {
    struct stat opened {};
    auto h = CalculateFileHashes(c.path, {}, c.max_size, &opened);
    EXPECT_NE(opened.st_ino, 0u) << c.name;
    if (c.too_large) {
      ASSERT_FALSE(h.ok()) << c.name << ": digests of a file past the limit";
      EXPECT_TRUE(h.error().Is(ErrFileTooLarge())) << c.name << ": " << h.error().message();
      continue;
    }
    ASSERT_TRUE(h.ok()) << c.name << ": " << h.error().message();
    const std::string bytes = ReadToEnd(c.path);
    EXPECT_EQ(h->MD5, OneShotDigest(EVP_md5(), bytes)) << c.name;
    EXPECT_EQ(h->SHA1, OneShotDigest(EVP_sha1(), bytes)) << c.name;
    EXPECT_EQ(h->SHA256, OneShotDigest(EVP_sha256(), bytes)) << c.name;
  }
}

TEST_F(HashTest, DirectoryIsRefusedWithItsOwnError) {
  auto h = CalculateFileHashes(dir.path(), {}, kLimit);
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(h.error().Is(ErrPathIsDirectory()));
  EXPECT_EQ(h.error().message(), "path is a directory");
}

TEST_F(HashTest, NonRegularFilesReturnAtOnceWithDistinctError) {
  // A FIFO with no writer would block a plain open forever; /dev/zero would
  // never reach end of file; a socket cannot be read as a file.
  std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string sock = dir.File("sock");
  int sfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  for (const std::string& p : {fifo, std::string("/dev/zero"), std::string("/dev/null")}) {
    auto h = CalculateFileHashes(p, {}, kLimit);
    ASSERT_FALSE(h.ok()) << p;
    EXPECT_TRUE(h.error().Is(ErrNotRegularFile())) << p << ": " << h.error().message();
    EXPECT_FALSE(h.error().Is(ErrPathIsDirectory())) << p;
  }
  // A socket cannot even be opened as a file: an error, not digests.
  EXPECT_FALSE(CalculateFileHashes(sock, {}, kLimit).ok());
  ::close(sfd);
}

constexpr const char* kConsumingRead = "reading the file could take data from other readers of the host";

// The bytes of the kernel log no reader of /proc/kmsg has taken yet
// (syslog(2) SIZE_UNREAD: looking at it takes nothing), -1 when unknown.
long KmsgUnread() { return ::klogctl(9, nullptr, 0); }

// Whether a process other than this one holds /proc/kmsg open (klogd,
// rsyslog), whose reads would make the unread size drop on their own.
bool OtherKmsgReader() {
  const std::string self = std::to_string(::getpid());
  bool found = false;
  DIR* procs = ::opendir("/proc");
  if (procs == nullptr) return true;
  while (dirent* p = ::readdir(procs)) {
    if (p->d_name[0] < '1' || p->d_name[0] > '9' || p->d_name == self) continue;
    const std::string fds_dir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = ::opendir(fds_dir.c_str());
    if (fds == nullptr) continue;
    while (dirent* f = ::readdir(fds)) {
      char target[64];
      ssize_t n = ::readlink((fds_dir + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == "/proc/kmsg") found = true;
    }
    ::closedir(fds);
  }
  ::closedir(procs);
  return found;
}

// A read of /proc/kmsg takes the kernel's log from klogd or rsyslog: it is
// refused on the open descriptor, by whatever path it is reached, before
// any read (the unread part of the log keeps its size).
TEST_F(HashTest, KernelLogIsRefusedBeforeAnyRead) {
  {
    // Opening takes CAP_SYSLOG and reads nothing.
    int fd = ::open("/proc/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "cannot open /proc/kmsg: " << std::strerror(errno);
    ::close(fd);
  }
  const std::string link = dir.File("log");
  ASSERT_EQ(::symlink("/proc/kmsg", link.c_str()), 0);
  const long unread_before = KmsgUnread();
  for (const std::string& p : {std::string("/proc/kmsg"), std::string("/proc/self/root/proc/kmsg"), link}) {
    struct stat opened {};
    auto h = CalculateFileHashes(p, {}, kLimit, &opened);
    ASSERT_FALSE(h.ok()) << p << ": digests of the kernel log";
    EXPECT_TRUE(h.error().Is(ErrConsumingRead())) << p << ": " << h.error().message();
    EXPECT_EQ(h.error().message(), p + ": " + kConsumingRead);
    EXPECT_NE(opened.st_ino, 0u) << p << ": refused on the open descriptor";
  }
  const long unread_after = KmsgUnread();
  if (unread_before > 0 && !OtherKmsgReader()) {
    EXPECT_GE(unread_after, unread_before) << "the kernel log was read";
  }
}

// One line telling what hashing the path gave: digests, the refusal, or
// another error.
std::string Outcome(const std::string& path) {
  auto h = CalculateFileHashes(path, {}, kLimit);
  if (h.ok()) return path + "\tdigests\n";
  return path + "\t" + (h.error().Is(ErrConsumingRead()) ? "refused" : "error") + "\t" + h.error().message() + "\n";
}

// The same through mounts of this process's own (a private mount namespace
// in a child): another procfs instance (another device, as a container's
// /proc), /proc/kmsg bound over a file, and tracefs and debugfs, whose
// trace_pipe files consume the trace ring buffer. procfs files that only
// describe are still read.
TEST_F(HashTest, ConsumingReadsAreRefusedThroughOtherMounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for mounts";
  for (const char* d : {"proc", "tracing", "debug"}) ASSERT_EQ(::mkdir(dir.File(d).c_str(), 0700), 0) << d;
  const std::string bound = dir.Write("bound", "");
  ASSERT_EQ(::symlink(dir.File("tracing/trace_pipe").c_str(), dir.File("pipe-link").c_str()), 0);
  const std::vector<std::string> refused = {
      dir.File("proc/kmsg"),
      bound,
      dir.File("tracing/trace_pipe"),
      dir.File("tracing/per_cpu/cpu0/trace_pipe"),
      dir.File("tracing/per_cpu/cpu0/trace_pipe_raw"),
      dir.File("pipe-link"),
      dir.File("debug/tracing/trace_pipe"),
  };
  const std::string version = dir.File("proc/version");

  auto run = testsupport::RunForked([&] {
    bool ok = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    ok = ok && ::mount("proc", dir.File("proc").c_str(), "proc", 0, nullptr) == 0;
    ok = ok && ::mount("nodev", dir.File("tracing").c_str(), "tracefs", 0, nullptr) == 0;
    ok = ok && ::mount("nodev", dir.File("debug").c_str(), "debugfs", 0, nullptr) == 0;
    ok = ok && ::mount("/proc/kmsg", bound.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!ok) return std::string("mount failed: ") + std::strerror(errno) + "\n";
    std::string report;
    for (const auto& p : refused) report += Outcome(p);
    return report + Outcome(version);
  });
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "wait status " << run.status;
  const std::string& body = run.output;
  if (body.rfind("mount failed", 0) == 0) GTEST_SKIP() << body;

  std::string want;
  for (const auto& p : refused) want += p + "\trefused\t" + p + ": " + kConsumingRead + "\n";
  want += version + "\tdigests\n";
  EXPECT_EQ(body, want);
}

TEST_F(HashTest, MissingFileIsLoggedAtDebugAndReturned) {
  auto logs = testsupport::LogCapture::Install();
  auto h = CalculateFileHashes(dir.File("absent"), {}, kLimit);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().sys_errno(), ENOENT);
  auto lines = logs->WithMessage("Impossible to read file");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"debug\""), std::string::npos) << lines[0];
}

TEST_F(HashTest, ExcludedPathsYieldEmptyDigestsWithoutOpening) {
  // None of these files exist: an attempt to open one would fail.
  const ExcludedPaths excluded = {"/opt/x/exact", "/usr/bin/*", "/data/file?.bin", "/logs/[a-c]*.log"};
  for (const std::string p : {"/opt/x/exact", "/usr/bin/ls", "/data/file7.bin", "/logs/b-1.log"}) {
    auto h = CalculateFileHashes(p, excluded, kLimit);
    ASSERT_TRUE(h.ok()) << p << ": " << h.error().message();
    EXPECT_EQ(*h, Hashes{}) << p;
    struct stat opened {};
    h = CalculateFileHashes(p, excluded, 1, &opened);
    ASSERT_TRUE(h.ok()) << p << ": " << h.error().message();
    EXPECT_EQ(opened.st_ino, 0u) << p << ": never opened";
  }
  // Not matched: the file is read normally.
  std::string real = dir.Write("kept", "abc");
  auto h = CalculateFileHashes(real, excluded, kLimit);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->MD5, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_FALSE(CalculateFileHashes("/usr/bin/sub/dir", excluded, kLimit).ok()) << "* must not cross /";
  EXPECT_FALSE(CalculateFileHashes("/opt/x/exact", {}, kLimit).ok()) << "no list: nothing is excluded";
}

TEST_F(HashTest, MalformedPatternIsLoggedAndLaterEntriesStillApply) {
  auto logs = testsupport::LogCapture::Install();
  EXPECT_TRUE(IsPathExcluded("/bin/sh", {"/bin/[abc", "/bin/*"}));
  auto lines = logs->WithMessage("Invalid glob pattern in HashesExcludedPaths");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"pattern\":\"/bin/[abc\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"level\":\"debug\""), std::string::npos) << lines[0];
  // An exact entry wins even when the same text is a malformed pattern.
  EXPECT_TRUE(IsPathExcluded("/bin/[abc", {"/bin/[abc"}));
  EXPECT_FALSE(IsPathExcluded("/bin/sh", {}));
}

struct GlobCase {
  const char* pattern;
  const char* path;
  int want;  // 1 match, 0 no match, -1 malformed
};

TEST(GlobMatchTest, Table) {
  const GlobCase cases[] = {
      {"/usr/bin/*", "/usr/bin/ls", 1},
      {"/usr/bin/*", "/usr/bin/", 1},
      {"/usr/bin/*", "/usr/bin/x/y", 0},
      {"/usr/*/ls", "/usr/bin/ls", 1},
      {"*", "/abs", 0},
      {"/a*b*c", "/axxbyyc", 1},
      {"/a*b*c", "/axxbyy", 0},
      {"/f?o", "/foo", 1},
      {"/f?o", "/f/o", 0},
      {"/f?o", "/fo", 0},
      {"/f?o", "/f\xc3\xa9o", 1},  // ? is one character, not one byte
      {"/[abc]x", "/bx", 1},
      {"/[abc]x", "/dx", 0},
      {"/[a-c]x", "/cx", 1},
      {"/[^a-c]x", "/cx", 0},
      {"/[^a-c]x", "/dx", 1},
      {"/[\\]]", "/]", 1},
      {"/[\\-]", "/-", 1},
      {"/\\*", "/*", 1},
      {"/\\*", "/x", 0},
      {"/x]", "/x]", 1},
      {"/exact", "/exact", 1},
      {"/exact", "/exact/more", 0},
      {"/[abc", "/a", -1},
      {"/[]", "/]", -1},
      {"/[^]", "/x", -1},
      {"/[-a]", "/a", -1},
      {"/[a-]", "/a", -1},
      {"/x\\", "/x", -1},
      {"/[a", "/zzz", -1},  // reported even when the path could not match
  };
  for (const auto& c : cases) {
    auto r = GlobMatch(c.pattern, c.path);
    if (c.want < 0) {
      ASSERT_FALSE(r.ok()) << c.pattern;
      EXPECT_TRUE(r.error().Is(ErrBadPattern())) << c.pattern;
    } else {
      ASSERT_TRUE(r.ok()) << c.pattern << ": " << r.error().message();
      EXPECT_EQ(*r, c.want == 1) << c.pattern << " vs " << c.path;
    }
  }
}

class MapCache : public DigestCache {
 public:
  runtime::Result<std::string> Get(const std::string& key) override {
    std::lock_guard<std::mutex> lk(mu);
    ++gets;
    if (fail_get) return fail_get;
    auto it = m.find(key);
    if (it == m.end()) return ErrCacheEntryNotFound();
    return it->second;
  }
  runtime::Error Set(const std::string& key, std::string value) override {
    std::lock_guard<std::mutex> lk(mu);
    ++sets;
    m[key] = std::move(value);
    return runtime::Error();
  }
  std::mutex mu;
  std::map<std::string, std::string> m;
  runtime::Error fail_get;
  int gets = 0, sets = 0;
};

TEST_F(HashTest, CacheServesSecondLookupWithoutReadingTheFile) {
  MapCache cache;
  std::string path = dir.Write("exe", "abc");
  auto first = ComputeHashWithCache(cache, path, {}, kLimit);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d");
  ASSERT_EQ(cache.m.count(path), 1u);
  // Change the file: a re-read would give other digests.
  dir.Write("exe", "different");
  auto second = ComputeHashWithCache(cache, path, {}, kLimit);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(cache.sets, 1);
}

TEST_F(HashTest, CacheStoresOnlySuccessesAndStopsOnCacheFailure) {
  MapCache cache;
  auto logs = testsupport::LogCapture::Install();
  std::string missing = dir.File("missing");
  auto r = ComputeHashWithCache(cache, missing, {}, kLimit);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(cache.m.empty());
  auto lines = logs->WithMessage("Error computing hashes");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"Path\":\"" + missing + "\""), std::string::npos) << lines[0];

  // A cache that fails (not a miss) is reported, and nothing is computed.
  std::string path = dir.Write("f", "abc");
  cache.fail_get = runtime::Error::New("cache broken");
  auto r2 = ComputeHashWithCache(cache, path, {}, kLimit);
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(r2.error().Is(cache.fail_get));
  EXPECT_EQ(cache.sets, 0);
  EXPECT_EQ(logs->Count("Error checking file cache"), 1u);

  // Corrupt stored bytes come back as an error, not as digests.
  cache.fail_get = runtime::Error();
  cache.m[path] = "\xff\x00garbage";
  EXPECT_FALSE(ComputeHashWithCache(cache, path, {}, kLimit).ok());
}

TEST(HashesCodecTest, RoundTripAndRejectsGarbage) {
  Hashes h{"900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
           "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"};
  for (const Hashes& v : {h, Hashes{}}) {
    auto bytes = HashesSerialize(v);
    ASSERT_TRUE(bytes.ok());
    auto back = HashesDeserialize(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, v);
  }
  for (std::string bad : {std::string(), std::string("\xff"), std::string("\x83\x61"), std::string("\x01")}) {
    EXPECT_FALSE(HashesDeserialize(bad).ok());
  }
  nlohmann::ordered_json j = h;
  EXPECT_EQ(j.dump(), R"({"MD5":"900150983cd24fb0d6963f7d28e17f72","SHA1":"a9993e364706816aba3e25717850c26c9cd0d89d",)"
                      R"("SHA256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})");
  EXPECT_EQ(j.get<Hashes>(), h);
}

std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(HashTest, CopyFileCopiesBytesAndMode) {
  std::string src = dir.Write("src", "new contents");
  ASSERT_EQ(::chmod(src.c_str(), 0750), 0);
  std::string dst = dir.File("dst");
  ASSERT_FALSE(CopyFile(src, dst));
  EXPECT_EQ(ReadAll(dst), "new contents");
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // A longer existing destination is replaced whole, not overwritten in part.
  std::string longer = dir.Write("longer", std::string(100, 'x'));
  ASSERT_FALSE(CopyFile(src, longer));
  EXPECT_EQ(ReadAll(longer), "new contents");
}

TEST_F(HashTest, CopyFileOntoItselfIsANoOp) {
  std::string src = dir.Write("same", "keep me");
  std::string link = dir.File("hardlink");
  ASSERT_EQ(::link(src.c_str(), link.c_str()), 0);
  for (const std::string& dst : {src, link, dir.path() + "/./same"}) {
    EXPECT_FALSE(CopyFile(src, dst)) << dst;
    EXPECT_EQ(ReadAll(src), "keep me") << dst;
  }
}

TEST_F(HashTest, CopyFileRefusesNonRegularFiles) {
  std::string src = dir.Write("s", "x");
  std::string sub = dir.File("subdir");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sub.c_str(), 0755), 0);
  auto err = CopyFile(src, sub);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "CopyFile: non-regular destination file subdir (\"drwxr-xr-x\")");
  err = CopyFile(sub, dir.File("out"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "CopyFile: non-regular source file subdir (\"drwxr-xr-x\")");
  err = CopyFile("/dev/null", dir.File("out"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "CopyFile: non-regular source file null (\"crw-rw-rw-\")");
  err = CopyFile(dir.File("absent"), dir.File("out"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.sys_errno(), ENOENT);
}

TEST(ModeStringTest, Table) {
  const std::pair<unsigned, const char*> cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"}, {S_IFDIR | 0700, "drwx------"},  {S_IFIFO | 0600, "prw-------"},
      {S_IFLNK | 0777, "lrwxrwxrwx"}, {S_IFSOCK | 0755, "srwxr-xr-x"}, {S_IFBLK | 0660, "brw-rw----"},
  };
  for (const auto& [mode, text] : cases) EXPECT_EQ(ModeString(mode), text);
}

}  // namespace
}  // namespace utils
