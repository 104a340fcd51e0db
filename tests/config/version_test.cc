// Runs the built agent executable and checks what it prints.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include "config/identity.h"
#include "platform/utils/file.h"

namespace {

struct ProcResult {
  int status = -1;
  std::string out;  // standard output and, when asked, standard error
};

ProcResult Exec(const std::string& cmd) {
  ProcResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

std::string OpensslHmac(const std::string& key) {
  ProcResult r = Exec("printf QUELTAIO | openssl dgst -sha256 -hmac " + Quote(key));
  auto eq = r.out.rfind("= ");
  if (eq == std::string::npos) return "";
  std::string h = r.out.substr(eq + 2);
  while (!h.empty() && h.back() == '\n') h.pop_back();
  return h;
}

std::string Trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The identifier the agent must derive on this machine, computed apart.
std::string ExpectedHostId() {
  if (auto f = utils::ReadFile("/etc/endpoint-agent/agentid"); f && !f->empty()) return *f;
  for (const char* p : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
    if (auto m = utils::ReadFile(p); m && !Trim(*m).empty()) return OpensslHmac(Trim(*m));
  }
  return "";
}

TEST(AgentVersionTest, PrintsVersionAndAgentIdExactly) {
  std::string id = ExpectedHostId();
  if (id.empty()) GTEST_SKIP() << "this machine has no machine ID";
  ProcResult r = Exec(Quote(AGENT_BINARY) + " --version");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Version: " + config::AgentVersion() + "\nAgent ID: " + id + "\n");
  EXPECT_TRUE(
      std::regex_match(config::AgentVersion(), std::regex(R"(v\d+\.\d+\.\d+(-[0-9A-Za-z.-]+)?\+[0-9a-f]{40})")));
}

// In a private mount namespace the machine-ID files are replaced, so the
// derivation and the failure are checked against known inputs.
class AgentVersionNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Exec("unshare -m true 2>/dev/null").status != 0) GTEST_SKIP() << "no mount namespaces here";
    char t[] = "/tmp/agent-version-XXXXXX";
    dir_ = ::mkdtemp(t);
  }
  void TearDown() override {
    if (!dir_.empty()) (void)std::system(("rm -rf " + Quote(dir_)).c_str());
  }
  // Runs `agent --version` with both machine-ID files showing `content`
  // and no "agentid" file.
  ProcResult WithMachineId(const std::string& content) {
    EXPECT_FALSE(utils::WriteFileAtomic(dir_ + "/mid", content, 0644));
    std::string script = "set -e; mount --make-rprivate / ;";
    for (const char* p : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
      script += std::string("if [ -e ") + p + " ]; then mount --bind " + Quote(dir_ + "/mid") + " " + p + "; fi;";
    }
    script += "if [ -d /etc/endpoint-agent ]; then mount -t tmpfs none /etc/endpoint-agent; fi;";
    script += "exec " + Quote(AGENT_BINARY) + " --version 2>&1";
    return Exec("unshare -m sh -c " + Quote(script));
  }
  std::string dir_;
};

TEST_F(AgentVersionNamespaceTest, DerivesIdFromMachineId) {
  ProcResult r = WithMachineId("0123456789abcdef0123456789abcdef\n");
  std::string want = OpensslHmac("0123456789abcdef0123456789abcdef");
  ASSERT_EQ(want.size(), 64u);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Version: " + config::AgentVersion() + "\nAgent ID: " + want + "\n");
}

TEST_F(AgentVersionNamespaceTest, UnderivableIdExitsWithStatusTwo) {
  ProcResult r = WithMachineId("\n");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.out, "could not determine AgentID: machineid: All known machineid file are empty\n");
}

}  // namespace
