// The self-updater's parts: version precedence, descriptors, file names,
// signatures, the replacement of the installed executable, the capped test
// run, and whole checks against a local release server.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/identity.h"
#include "lifecycle/fakes.h"
#include "lifecycle/install/install.h"
#include "lifecycle/install/replace.h"
#include "lifecycle/install/run_capped.h"
#include "lifecycle/install/semver.h"
#include "lifecycle/install/signature.h"
#include "lifecycle/install/updater.h"
#include "support/log_capture.h"
#include "support/test_server.h"

namespace fs = std::filesystem;
using lifecycletest::Base64;
using lifecycletest::FakeService;
using lifecycletest::TestKey;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

const TestKey& Rsa4096() {
  static const TestKey k = TestKey::Rsa(4096);
  return k;
}

TEST(Semver, PrecedenceTable) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"v1.10.0+0123abc", "v1.10.0", 0},  // build metadata ignored
      {"v1.11.0-rc1", "v1.10.0", 1},
      {"v1.11.0-rc1", "v1.11.0", -1},  // a pre-release sorts before its release
      {"v1", "v1.0.0", 0},
      {"v1.2", "v1.2.0", 0},
      {"v1.10.0", "v1.9.0", 1},  // numeric, not textual
      {"v2.0.0", "v10.0.0", -1},
      {"v1.0.0-alpha", "v1.0.0-alpha.1", -1},
      {"v1.0.0-alpha.1", "v1.0.0-alpha.beta", -1},  // numeric before alphanumeric
      {"v1.0.0-beta.2", "v1.0.0-beta.11", -1},
      {"v1.0.0-rc.1", "v1.0.0-beta.11", 1},
      {"v1.0.0-alpha.beta", "v1.0.0-beta", -1},  // the rest of semver.org's example chain
      {"v1.0.0-beta.11", "v1.0.0-rc.1", -1},
      {"v1.0.0-rc.1", "v1.0.0", -1},
      {"v1.0.0-Beta", "v1.0.0-alpha", -1},  // alphanumeric identifiers in ASCII order
      {"v1.0.0-x-y", "v1.0.0-x.y", 1},      // a hyphen is part of the identifier: "x-y" sorts after "x"
      {"v1.0.0-0", "v1.0.0-0a", -1},
      {"v18446744073709551616.0.0", "v18446744073709551615.0.0", 1},  // past 64 bits
      {"v1.0.0+001", "v1.0.0", 0},                                    // build metadata may have leading zeros
      {"v1.0.0+a_b", "v0.0.1", -1},                                   // but only [0-9A-Za-z-]
      {"v1.0.0-rc.01", "v0.0.1", -1},  // numeric pre-release identifier with a leading zero
      {"1.0.0", "v0.0.1", -1},         // no "v": invalid, below every valid version
      {"garbage", "v0.0.0", -1},
      {"garbage", "1.2.3", 0},  // two invalid texts are equal
      {"", "v0.0.1", -1},
      {"v01.2.3", "v0.0.1", -1},  // leading zero: invalid
      {"v1.2.3.4", "v0.0.1", -1},
      {"v1.2-rc1", "v0.0.1", -1},  // shorthand with a pre-release: invalid
      {"v1.2.3-", "v0.0.1", -1},
      {"v1.2.3-01", "v0.0.1", -1},
      {"v99.0.0+0123", "v98.1.1", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install::CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(install::CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
  EXPECT_TRUE(install::IsValidVersion(config::AgentVersion())) << config::AgentVersion();
}

TEST(Descriptor, ParsesKeysIgnoringCase) {
  struct Case {
    const char* body;
    bool ok;
    const char* name;
    const char* version;
    const char* signature;
  } cases[] = {
      {R"({"name":"agent-v2","version":"v2.0.0","signature":"c2ln","distribution":"x"})", true, "agent-v2", "v2.0.0",
       "c2ln"},
      {R"({"NAME":"a","Version":"v1","SIGNATURE":"s","extra":[1,2]})", true, "a", "v1", "s"},
      {R"({"Name":"wrong","name":"right"})", true, "right", "", ""},  // an exact match wins
      {R"({"version":"v3.0.0"})", true, "", "v3.0.0", ""},            // missing keys stay empty
      {R"({"name":null})", true, "", "", ""},
      {R"({"name":5})", false, "", "", ""},
      {R"(["name"])", false, "", "", ""},
      {R"(not json)", false, "", "", ""},
      {R"({"name":"a")", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto v = install::ParseDescriptor(c.body);
    ASSERT_EQ(v.ok(), c.ok) << c.body;
    if (!c.ok) continue;
    EXPECT_EQ(v->Name, c.name) << c.body;
    EXPECT_EQ(v->Version, c.version) << c.body;
    EXPECT_EQ(v->Signature, c.signature) << c.body;
  }
}

TEST(Descriptor, FileNamesThatStayInTheDownloadsDirectory) {
  for (const char* ok : {"agent", "agent-v1.2.3", "agent.new", "a.b.c"}) EXPECT_TRUE(install::IsSafeFileName(ok)) << ok;
  for (const char* bad : {"", "..", "../agent", "x/y", "/etc/passwd", "a\\b", "..\\x", "agent..", "a..b"}) {
    EXPECT_FALSE(install::IsSafeFileName(bad)) << bad;
  }
}

TEST(Descriptor, ReleaseFileNames) {
  EXPECT_EQ(install::GetReleaseFileNames("linux", "amd64", ""),
            std::vector<std::string>{"agent-latest-release-linux.json"});
  EXPECT_EQ(install::GetReleaseFileNames("linux", "amd64", "beta"),
            (std::vector<std::string>{"agent-latest-release-linux.json", "agent-latest-release-beta-linux.json"}));
  EXPECT_EQ(install::GetReleaseFileNames("linux", "arm64", "beta"),
            (std::vector<std::string>{"agent-latest-release-linux-arm64.json",
                                      "agent-latest-release-beta-linux-arm64.json"}));
  EXPECT_EQ(install::GetReleaseFileNames("darwin", "amd64", ""),
            std::vector<std::string>{"agent-latest-release-darwin-x86.json"});
}

TEST(Signature, VerificationTable) {
  const std::string data = "the new executable\x01\x02";
  const std::string other = "the new executable\x01\x03";
  const std::string pem = Rsa4096().PublicPEM();
  const std::string good = Base64(Rsa4096().SignPSS(data));
  const TestKey other_key = TestKey::Rsa(2048);
  const TestKey ec = TestKey::Ec();
  struct Case {
    const char* what;
    std::string pem, data, sig;
    const char* want;  // "" for success
  } cases[] = {
      {"valid", pem, data, good, ""},
      {"valid, maximal salt", pem, data, Base64(Rsa4096().SignPSS(data, RSA_PSS_SALTLEN_MAX)), ""},
      {"valid, no salt", pem, data, Base64(Rsa4096().SignPSS(data, 0)), ""},
      {"other content", pem, other, good, "Signature verification failed"},
      {"truncated file", pem, data.substr(0, data.size() - 1), good, "Signature verification failed"},
      {"empty file", pem, "", good, "Signature verification failed"},
      {"other key", other_key.PublicPEM(), data, good, "Signature verification failed"},
      {"PKCS #1 v1.5", pem, data, Base64(Rsa4096().SignPKCS1(data)), "Signature verification failed"},
      {"truncated signature", pem, data, good.substr(0, good.size() - 4), "Signature verification failed"},
      {"bad base64", pem, data, "not base64!", "Impossible to decode base64 signature"},
      {"unpadded base64", pem, data,
       good.substr(0, good.find('=') == std::string::npos ? good.size() - 1 : good.find('=')),
       "Impossible to decode base64 signature"},
      {"base64 with a line break", pem, data, good.substr(0, 8) + "\n" + good.substr(8),
       "Impossible to decode base64 signature"},
      {"EC key", ec.PublicPEM(), data, good, "Impossible to assert public key type"},
      {"no PEM block", "MIICIjANBgkq", data, good, "Public key is not a valid PEM block"},
      {"broken key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", data, good,
       "Impossible to parse public key"},
  };
  for (const auto& c : cases) {
    auto r = install::VerifySignature(c.pem, c.data, c.sig);
    EXPECT_EQ(r.ok, std::string(c.want).empty()) << c.what;
    EXPECT_EQ(r.message, c.want) << c.what;
  }
}

TEST(Signature, StrictBase64) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"", true, ""},        {"Zg==", true, "f"}, {"Zm8=", true, "fo"}, {"Zm9v", true, "foo"},
      {"Zg=", false, ""},    {"Zg", false, ""},   {"Z===", false, ""},  {"Zg==Zg==", false, ""},
      {"Zm9v\n", false, ""}, {"Zm-v", false, ""}, {"=Zg=", false, ""},  {"Zg=a", false, ""},
  };
  for (const auto& c : cases) {
    auto r = install::DecodeBase64Std(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
}

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = dir_.File("agent");
    source_ = dir_.File("new-agent");
    WriteFile(target_, "old executable", 0755);
    WriteFile(source_, "new executable", 0600);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  testsupport::TempDir dir_;
  std::string target_, source_;
};

TEST_F(ReplaceTest, PutsTheNewExecutableInPlaceWithABackup) {
  ASSERT_FALSE(install::ReplaceExecutable(source_, target_));
  EXPECT_EQ(ReadAll(target_), "new executable");
  EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(ReadAll(target_ + ".old"), "old executable");
  EXPECT_EQ(Names(), (std::vector<std::string>{"agent", "agent.old", "new-agent"}));
  // A second replacement over an existing ".old" replaces it.
  WriteFile(source_, "newer executable");
  ASSERT_FALSE(install::ReplaceExecutable(source_, target_));
  EXPECT_EQ(ReadAll(target_), "newer executable");
  EXPECT_EQ(ReadAll(target_ + ".old"), "new executable");
}

TEST_F(ReplaceTest, ABackupThatCannotTakeOldGoesToOneOld) {
  // A directory named "agent.old" cannot be renamed over by a file.
  fs::create_directory(target_ + ".old");
  WriteFile(target_ + ".old/x", "");
  ASSERT_FALSE(install::ReplaceExecutable(source_, target_));
  EXPECT_EQ(ReadAll(target_), "new executable");
  EXPECT_EQ(ReadAll(target_ + ".1.old"), "old executable");
}

TEST_F(ReplaceTest, SameSourceAndTargetOnlySetsTheMode) {
  ::chmod(target_.c_str(), 0600);
  ASSERT_FALSE(install::ReplaceExecutable(target_, target_));
  EXPECT_EQ(ReadAll(target_), "old executable");
  EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(Names(), (std::vector<std::string>{"agent", "new-agent"}));
}

TEST_F(ReplaceTest, AFailureAtAnyStepLeavesTheOldExecutableInPlace) {
  using S = install::ReplaceStep;
  for (S step : {S::kCreateTemp, S::kCopy, S::kChmod, S::kSync, S::kRename}) {
    install::ReplaceOptions opts;
    opts.fail_at_for_test = [step](S s) { return s == step ? runtime::Error::New("injected") : runtime::Error(); };
    auto err = install::ReplaceExecutable(source_, target_, opts);
    ASSERT_TRUE(err) << static_cast<int>(step);
    EXPECT_EQ(ReadAll(target_), "old executable") << static_cast<int>(step);
    EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all, fs::perms(0755));
    // No temporary file and no backup left behind.
    EXPECT_EQ(Names(), (std::vector<std::string>{"agent", "new-agent"})) << static_cast<int>(step);
  }
}

TEST_F(ReplaceTest, AFailedBackupStillReplacesWhole) {
  auto logs = testsupport::LogCapture::Install();
  install::ReplaceOptions opts;
  opts.fail_at_for_test = [](install::ReplaceStep s) {
    return s == install::ReplaceStep::kBackup ? runtime::Error::New("injected") : runtime::Error();
  };
  ASSERT_FALSE(install::ReplaceExecutable(source_, target_, opts));
  EXPECT_EQ(ReadAll(target_), "new executable");
  EXPECT_EQ(logs->With("Impossible to move executable").size(), 1u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"agent", "new-agent"}));
}

// The replacing process killed before each step (as a crash, an OOM kill or
// a power loss would end it): the installed path always holds a whole,
// runnable executable, the previous one up to the rename and the new one
// after it, and the next replacement and the next start clean up.
TEST_F(ReplaceTest, KilledBeforeAnyStepLeavesARunnableExecutableAtThePath) {
  using S = install::ReplaceStep;
  const std::string old_exe = "#!/bin/sh\necho old\n";
  const std::string new_exe = "#!/bin/sh\necho new\n";
  WriteFile(source_, new_exe, 0600);
  for (S step : {S::kCreateTemp, S::kCopy, S::kChmod, S::kSync, S::kBackup, S::kRename, S::kSyncDir}) {
    SCOPED_TRACE(static_cast<int>(step));
    WriteFile(target_, old_exe, 0755);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      install::ReplaceOptions opts;
      opts.fail_at_for_test = [step](S s) {
        if (s == step) ::raise(SIGKILL);
        return runtime::Error();
      };
      (void)install::ReplaceExecutable(source_, target_, opts);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all, fs::perms(0755));
    auto run = install::RunCapped(runtime::Context::Background(), target_, {});
    EXPECT_FALSE(run.err) << run.err.message();
    EXPECT_EQ(run.output, step == S::kSyncDir ? "new\n" : "old\n");
  }
  // What the kills left (temporary files, backups) stands in no one's way.
  WriteFile(target_, old_exe, 0755);
  ASSERT_FALSE(install::ReplaceExecutable(source_, target_));
  EXPECT_EQ(ReadAll(target_), new_exe);
  EXPECT_EQ(ReadAll(target_ + ".old"), old_exe);
  size_t temps = 0;
  for (const auto& n : Names()) temps += n.rfind("agent.new-", 0) == 0;
  EXPECT_GE(temps, 4u);  // one per kill after the temporary file was made
  // The next start removes them with the backup.
  EXPECT_TRUE(install::RemoveOldBinaries(dir_.path(), std::chrono::system_clock::now() + std::chrono::seconds(1)));
  EXPECT_EQ(Names(), (std::vector<std::string>{"agent", "new-agent"}));
}

TEST_F(ReplaceTest, TheBackupIsAHardLinkOrACopyAndThePathNeverMoves) {
  struct stat before {};
  ASSERT_EQ(::stat(target_.c_str(), &before), 0);
  WriteFile(target_ + ".old", "an older backup", 0755);
  std::string made;
  ASSERT_FALSE(install::LinkExecutableToBackup(target_, &made));
  EXPECT_EQ(made, target_ + ".old");
  struct stat after {
  }, backup{};
  ASSERT_EQ(::stat(target_.c_str(), &after), 0);
  ASSERT_EQ(::stat(made.c_str(), &backup), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);   // the executable stayed where it was
  EXPECT_EQ(backup.st_ino, before.st_ino);  // a second name of the same file
  EXPECT_EQ(ReadAll(made), "old executable");

  // Where the file system refuses hard links: a copy, byte for byte.
  install::ReplaceOptions no_links;
  no_links.refuse_hard_link_for_test = true;
  ASSERT_FALSE(install::LinkExecutableToBackup(target_, &made, no_links));
  ASSERT_EQ(::stat(made.c_str(), &backup), 0);
  EXPECT_NE(backup.st_ino, before.st_ino);
  EXPECT_EQ(ReadAll(made), "old executable");
  EXPECT_EQ(backup.st_mode & 07777, 0755u);
  ASSERT_FALSE(install::ReplaceExecutable(source_, target_, no_links));
  EXPECT_EQ(ReadAll(target_), "new executable");
  EXPECT_EQ(ReadAll(target_ + ".old"), "old executable");

  // Nothing to back up: no error, no backup.
  ASSERT_FALSE(install::LinkExecutableToBackup(dir_.File("absent"), &made));
  EXPECT_EQ(made, "");
}

TEST_F(ReplaceTest, AMissingSourceFailsAndKeepsTheTarget) {
  EXPECT_TRUE(install::ReplaceExecutable(dir_.File("absent"), target_));
  EXPECT_EQ(ReadAll(target_), "old executable");
  EXPECT_FALSE(install::MoveExecutable(dir_.File("absent"), target_));
}

TEST(RunCapped, OutputStatusTimeOutAndCap) {
  testsupport::TempDir dir;
  auto script = [&](const std::string& name, const std::string& body) {
    std::string p = dir.File(name);
    WriteFile(p, "#!/bin/sh\n" + body + "\n", 0700);
    return p;
  };
  runtime::Context bg;
  auto ok = install::RunCapped(bg, script("ok", "echo \"Version: $1\"; echo noise >&2"), {"--version"});
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.output, "Version: --version\n");

  auto failing = install::RunCapped(bg, script("fail", "echo partial; exit 3"), {});
  EXPECT_TRUE(failing.err);
  EXPECT_EQ(failing.status, 3);

  // An executable that floods its output is capped and still finishes.
  auto flood = install::RunCapped(bg, script("flood", "head -c 1000000 /dev/zero"), {}, {.max_output = 1000});
  EXPECT_FALSE(flood.err);
  EXPECT_EQ(flood.output.size(), 1000u);

  // One that never ends is killed at the time limit, with what it started.
  auto start = std::chrono::steady_clock::now();
  auto hang = install::RunCapped(bg, script("hang", "echo started; sleep 300 & sleep 300"), {},
                                 {.timeout = std::chrono::milliseconds(300)});
  EXPECT_TRUE(hang.err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

  // A cancelled context ends it too.
  auto [ctx, cancel] = runtime::WithCancel(bg);
  cancel();
  auto cancelled = install::RunCapped(ctx, script("hang2", "sleep 300"), {});
  EXPECT_TRUE(cancelled.err);

  auto missing = install::RunCapped(bg, dir.File("absent"), {});
  EXPECT_TRUE(missing.err);
}

// Whole checks against a local release server. The compiled-in key is not
// the test's, so a download never passes the signature check here; the
// sandbox test with the test-key executable covers a full update.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testsupport::TestServer::StartHTTP();
    server_->SetHandler([this](const testsupport::ServerRequest& r) {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = routes_.find(r.path);
      if (it == routes_.end()) return testsupport::ServerReply::With(404, "not found");
      return it->second;
    });
    install_dir_ = dir_.path() + "/opt";
    fs::create_directories(install_dir_);
    WriteFile(install_dir_ + "/agent", "installed executable", 0755);
  }
  void Route(const std::string& path, testsupport::ServerReply r) {
    std::lock_guard<std::mutex> lk(mu_);
    routes_[path] = std::move(r);
  }
  install::UpdaterSettings Settings(std::string version, std::string channel = "") const {
    install::UpdaterSettings s;
    s.server_url = server_->URL();
    s.release_channel = std::move(channel);
    s.data_dir = dir_.path() + "/data";
    s.executable_path = install_dir_ + "/agent";
    s.agent_version = std::move(version);
    return s;
  }
  std::unique_ptr<install::Updater> Make(std::string channel = "", std::string version = "v1.10.0+abc") {
    install::UpdaterSettings s = Settings(std::move(version), std::move(channel));
    install::UpdaterCollaborators with;
    with.watchdog = watchdog_;
    with.runner = [this](const runtime::Context&, const std::string& path, const std::vector<std::string>&) {
      ran_.push_back(path);
      service::CommandResult r;
      r.output = "Version: v9.9.9\n";
      return r;
    };
    return std::make_unique<install::Updater>(agent_, s, with);
  }
  std::vector<std::string> Downloads() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_.path() + "/data/downloads", ec)) out.push_back(e.path().string());
    return out;
  }

  testsupport::TempDir dir_;
  std::string install_dir_;
  std::unique_ptr<testsupport::TestServer> server_;
  std::mutex mu_;
  std::map<std::string, testsupport::ServerReply> routes_;
  std::shared_ptr<FakeService> agent_ = std::make_shared<FakeService>("agent");
  std::shared_ptr<FakeService> watchdog_ = std::make_shared<FakeService>("watchdog");
  std::vector<std::string> ran_;
};

const char kMain[] = "/v1/xdr-agent/download/agent-latest-release-linux.json";
const char kBeta[] = "/v1/xdr-agent/download/agent-latest-release-beta-linux.json";

std::string Descriptor(const std::string& name, const std::string& version, const std::string& sig = "c2ln") {
  return R"({"name":")" + name + R"(","version":")" + version + R"(","signature":")" + sig +
         R"(","distribution":"linux"})";
}

TEST_F(UpdaterTest, LatestVersionPrefersStrictlyGreaterAndSkipsFailures) {
  struct Case {
    const char* what;
    std::optional<testsupport::ServerReply> main, beta;
    const char* want;  // "" for none
  } cases[] = {
      {"channel newer", testsupport::ServerReply::With(200, Descriptor("main", "v1.11.0")),
       testsupport::ServerReply::With(200, Descriptor("beta", "v1.12.0")), "beta"},
      {"equal versions: main wins", testsupport::ServerReply::With(200, Descriptor("main", "v1.12.0")),
       testsupport::ServerReply::With(200, Descriptor("beta", "v1.12.0+other")), "main"},
      {"channel 404", testsupport::ServerReply::With(200, Descriptor("main", "v1.11.0")), std::nullopt, "main"},
      {"main 404", std::nullopt, testsupport::ServerReply::With(200, Descriptor("beta", "v1.0.0")), "beta"},
      {"main not JSON", testsupport::ServerReply::With(200, "<html>"),
       testsupport::ServerReply::With(200, Descriptor("beta", "v1.0.0")), "beta"},
      {"channel invalid version", testsupport::ServerReply::With(200, Descriptor("main", "v1.0.0")),
       testsupport::ServerReply::With(200, Descriptor("beta", "latest")), "main"},
      {"traversal name", testsupport::ServerReply::With(200, Descriptor("../../etc/cron.d/x", "v9.0.0")), std::nullopt,
       ""},
      {"both fail", std::nullopt, testsupport::ServerReply::With(500, "oops"), ""},
  };
  for (const auto& c : cases) {
    routes_.clear();
    if (c.main) Route(kMain, *c.main);
    if (c.beta) Route(kBeta, *c.beta);
    auto u = Make("beta");
    auto v = u->GetLatestVersion("linux", "amd64");
    EXPECT_EQ(v ? v->Name : std::string(), c.want) << c.what;
  }
  auto reqs = server_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].Header("User-Agent"), config::UserAgent());
  EXPECT_EQ(reqs[0].Header("Quelta-Agent-Id"), config::AgentID());
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
}

TEST_F(UpdaterTest, RefusedDownloadsLeaveTheInstalledExecutableAndNoDownload) {
  struct Case {
    const char* what;
    std::string descriptor;
    std::optional<testsupport::ServerReply> file;
    const char* line;
  } cases[] = {
      {"404", Descriptor("agent-v2", "v2.0.0"), std::nullopt, "Downloading the file failed"},
      {"signature over other bytes", Descriptor("agent-v2", "v2.0.0", Base64(std::string(512, 'x'))),
       testsupport::ServerReply::With(200, "#!/bin/sh\necho 'Version: v2.0.0'\n"), "Signature is not valid"},
      {"bad base64", Descriptor("agent-v2", "v2.0.0", "***"),
       testsupport::ServerReply::With(200, "#!/bin/sh\necho 'Version: v2.0.0'\n"), "Signature is not valid"},
      {"traversal", Descriptor("..", "v2.0.0"), testsupport::ServerReply::With(200, "x"),
       "Invalid file name in the version response"},
      {"older", Descriptor("agent-v1", "v1.9.0"), testsupport::ServerReply::With(200, "x"), "Agent is up to date"},
      {"same, other build", Descriptor("agent-v1", "v1.10.0+zzz"), testsupport::ServerReply::With(200, "x"),
       "Agent is up to date"},
  };
  for (const auto& c : cases) {
    auto logs = testsupport::LogCapture::Install();
    routes_.clear();
    Route(kMain, testsupport::ServerReply::With(200, c.descriptor));
    if (c.file) Route("/v1/xdr-agent/download/agent-v2", *c.file);
    auto u = Make();
    EXPECT_FALSE(u->UpdateIfNeeded()) << c.what;
    EXPECT_EQ(logs->With(c.line).size(), 1u) << c.what;
    EXPECT_EQ(ReadAll(install_dir_ + "/agent"), "installed executable") << c.what;
    EXPECT_TRUE(Downloads().empty()) << c.what;
    EXPECT_TRUE(ran_.empty()) << c.what << ": the download was run before its signature was checked";
    EXPECT_EQ(fs::status(dir_.path() + "/data/downloads").permissions() & fs::perms::all, fs::perms(0700));
  }
  EXPECT_EQ(watchdog_->Count("restart"), 0u);
}

TEST_F(UpdaterTest, TheFirstDownloadRaisesTheClientsTimeLimitForGood) {
  auto logs = testsupport::LogCapture::Install();
  Route(kMain, testsupport::ServerReply::With(200, Descriptor("agent-v2", "v2.0.0")));
  auto client = utils::NewHTTPClientNoKeepAlive({});
  EXPECT_EQ(client->Timeout(), std::chrono::seconds(180));
  EXPECT_FALSE(client->KeepAlive());
  install::UpdaterSettings s = Settings("v1.0.0");
  install::UpdaterCollaborators with;
  with.watchdog = watchdog_;
  with.client = client;
  install::Updater u(agent_, s, with);
  EXPECT_FALSE(u.UpdateIfNeeded());  // the download answers 404
  EXPECT_EQ(logs->With("Downloading the file failed").size(), 1u);
  EXPECT_EQ(client->Timeout(), std::chrono::seconds(600));
}

TEST_F(UpdaterTest, WatchForUpdateEndsWithTheContext) {
  auto logs = testsupport::LogCapture::Install();
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  install::UpdaterSettings s = Settings("v1.0.0");
  install::UpdaterCollaborators with;
  with.watchdog = watchdog_;
  install::Updater u(agent_, s, with);
  std::thread t([&, &cancel = cancel] {
    server_->WaitForRequests(2, std::chrono::seconds(60));
    cancel();
  });
  EXPECT_FALSE(u.WatchForUpdate(ctx, std::chrono::milliseconds(20)));
  t.join();
  EXPECT_GE(server_->RequestCount(), 2u);  // at once, then per tick
  EXPECT_EQ(logs->With("Stopping updater Watcher").size(), 1u);
}

}  // namespace

namespace {

std::string Gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A descriptor padded with blanks to `size` bytes.
std::string PaddedDescriptor(size_t size) {
  std::string d = Descriptor("agent-v2", "v2.0.0");
  d.insert(1, size - d.size(), ' ');
  return d;
}

// A descriptor is small: its body is capped at 1 MiB, counted as it
// arrives after decompression, so neither a reply that inflates without
// end nor one that never ends can grow the agent.
TEST_F(UpdaterTest, DescriptorBodiesAreCappedAfterDecompression) {
  const size_t cap = size_t(1) << 20;
  struct Case {
    const char* what;
    testsupport::ServerReply reply;
    bool ok;
  } cases[] = {
      {"exactly the cap", testsupport::ServerReply::With(200, PaddedDescriptor(cap)), true},
      {"one byte over", testsupport::ServerReply::With(200, PaddedDescriptor(cap + 1)), false},
      {"gzip of 8 MiB",
       testsupport::ServerReply::With(200, Gzip(PaddedDescriptor(8 * cap)), {{"Content-Encoding", "gzip"}}), false},
      {"small gzip",
       testsupport::ServerReply::With(200, Gzip(Descriptor("agent-v2", "v2.0.0")), {{"Content-Encoding", "gzip"}}),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto logs = testsupport::LogCapture::Install();
    routes_.clear();
    Route(kMain, c.reply);
    auto v = Make()->GetLatestVersion("linux", "amd64");
    EXPECT_EQ(v.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(v->Name, "agent-v2");
    } else {
      auto line = logs->With("Error reading response body");
      ASSERT_EQ(line.size(), 1u);
      EXPECT_NE(line[0].value("error", "").find("response body too large"), std::string::npos);
    }
  }
}

// The download goes to its file as it arrives: the file grows while the
// server is still sending. Its cap is counted on the way too.
TEST_F(UpdaterTest, TheDownloadIsWrittenAsItArrivesAndCapped) {
  std::string body;
  for (int i = 0; i < 120; ++i) body.push_back(static_cast<char>('a' + i % 26));
  Route(kMain, testsupport::ServerReply::With(200, Descriptor("agent-v2", "v2.0.0")));
  testsupport::ServerReply slow = testsupport::ServerReply::With(200, body);
  slow.trickle = std::chrono::milliseconds(10);
  Route("/v1/xdr-agent/download/agent-v2", slow);
  auto u = Make();
  auto v = u->GetLatestVersion("linux", "amd64");
  ASSERT_TRUE(v);
  fs::create_directories(dir_.path() + "/data/downloads");
  std::atomic<bool> done{false};
  bool ok = false;
  std::thread t([&] {
    ok = v->Download();
    done = true;
  });
  uintmax_t seen_partial = 0;
  while (!done) {
    std::error_code ec;
    uintmax_t n = fs::file_size(v->FilePath(), ec);
    if (!ec && n > 0 && n < body.size() && !done) seen_partial = n;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  t.join();
  EXPECT_TRUE(ok);
  EXPECT_GT(seen_partial, 0u) << "the file only grew once the whole body had arrived";
  EXPECT_EQ(ReadAll(v->FilePath()), body);

  // Over the cap: refused, and the check removes what was written.
  auto logs = testsupport::LogCapture::Install();
  Route("/v1/xdr-agent/download/agent-v2", testsupport::ServerReply::With(200, std::string(5000, 'x')));
  install::UpdaterSettings s = Settings("v1.0.0");
  s.max_download = 1000;
  install::UpdaterCollaborators with;
  with.watchdog = watchdog_;
  install::Updater capped(agent_, s, with);
  EXPECT_FALSE(capped.UpdateIfNeeded());
  auto line = logs->With("Failed to download the new agent binary");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_NE(line[0].value("error", "").find("response body too large"), std::string::npos);
  EXPECT_EQ(logs->Count("Downloading the file failed"), 1u);
  EXPECT_TRUE(Downloads().empty());
}

TEST(Signature, PieceByPieceEqualsWhole) {
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  const std::string pem = Rsa4096().PublicPEM();
  const std::string sig = Base64(Rsa4096().SignPSS(data));
  for (size_t piece : {size_t(1) << 16, size_t(4093), data.size()}) {
    SCOPED_TRACE(piece);
    size_t at = 0;
    install::PieceReader next = [&]() -> runtime::Result<std::string_view> {
      std::string_view p = std::string_view(data).substr(at, piece);
      at += p.size();
      return p;
    };
    auto r = install::VerifySignature(pem, next, sig, "read failed");
    EXPECT_TRUE(r.ok) << r.message;
    // One byte changed in the last piece: refused.
    at = 0;
    std::string other = data;
    other.back() ^= 1;
    install::PieceReader changed = [&]() -> runtime::Result<std::string_view> {
      std::string_view p = std::string_view(other).substr(at, piece);
      at += p.size();
      return p;
    };
    EXPECT_EQ(install::VerifySignature(pem, changed, sig, "read failed").message, "Signature verification failed");
  }
  install::PieceReader failing = []() -> runtime::Result<std::string_view> {
    return runtime::ErrnoError("read /x", EIO);
  };
  auto r = install::VerifySignature(pem, failing, sig, "Failed to read the agent file from disk");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "Failed to read the agent file from disk");
  EXPECT_NE(r.err.message().find("Input/output error"), std::string::npos);
}

// The test run must announce the descriptor's version: equal as semantic
// versions, build metadata ignored, a pre-release not.
TEST(TestRun, AnnouncedVersionTable) {
  struct Case {
    const char* output;
    const char* version;
    bool ok;
  } cases[] = {
      {"Version: v2.0.0+0123abc\nAgent ID: x\n", "v2.0.0", true},
      {"Version: v2.0.0\nAgent ID: x\n", "v2.0.0+0123abc", true},
      {"Version: v2.0.0-rc2+abc\r\n", "v2.0.0-rc2", true},
      {"Version: v2.0.0", "v2.0.0", true},
      {"Version: v2.0.0-rc1+abc\nAgent ID: x\n", "v2.0.0", false},  // an older pre-release
      {"Version: v2.0.0-rc1\n", "v2.0.0-rc2", false},
      {"Version: v2.0.0\n", "v2.0.0-rc2", false},
      {"Version: v2.0.10\n", "v2.0.1", false},  // a prefix is not the version
      {"Version: v2.0.01\n", "v2.0.0", false},
      {"Version: v2.0.0.1\n", "v2.0.0", false},
      {"Version: garbage\n", "garbage", false},  // both invalid: not equal
      {"version: v2.0.0\n", "v2.0.0", false},
      {"Agent ID: x\nVersion: v2.0.0\n", "v2.0.0", false},
      {"", "v2.0.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install::AnnouncesVersion(c.output, c.version), c.ok) << c.output << " for " << c.version;
  }
}

TEST(TestRun, AnOlderPreReleaseIsRefusedAndCommitMetadataAccepted) {
  testsupport::TempDir dir;
  fs::create_directories(dir.path() + "/downloads");
  struct Case {
    const char* printed;
    const char* descriptor;
    bool ok;
  } cases[] = {
      {"Version: v2.0.0-rc1+4f2a9c1\nAgent ID: x\n", "v2.0.0", false},
      {"Version: v2.0.0+4f2a9c1\nAgent ID: x\n", "v2.0.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    auto logs = testsupport::LogCapture::Install();
    auto env = std::make_shared<install::UpdateEnv>();
    env->settings.data_dir = dir.path();
    env->runner = [&](const runtime::Context&, const std::string&, const std::vector<std::string>& args) {
      EXPECT_EQ(args, std::vector<std::string>{"--version"});
      service::CommandResult r;
      r.output = c.printed;
      return r;
    };
    install::AgentVersion v;
    v.Name = "agent-v2";
    v.Version = c.descriptor;
    v.env = env;
    WriteFile(v.FilePath(), "#!/bin/sh\n", 0600);
    EXPECT_EQ(v.ValidateBinary(), c.ok);
    EXPECT_EQ(logs->Count("Couldn't validate the version of the new agent binary"), c.ok ? 0u : 1u);
  }
}

}  // namespace
