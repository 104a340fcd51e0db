#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "config/identity.h"
#include "fixture.h"
#include "kit/runtime/context.h"
#include "kit/runtime/task.h"

namespace {

using config::Value;
using testutil::ScopedEnv;

// HMAC-SHA256 computed by the openssl command-line tool, independently of
// the code under test.
std::string OpensslHmac(const std::string& key, const std::string& data) {
  std::string cmd = "printf '%s' '" + data + "' | openssl dgst -sha256 -hmac '" + key + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  if (!p) return "";
  char buf[512] = {0};
  std::string out;
  while (std::fgets(buf, sizeof buf, p.get())) out += buf;
  auto eq = out.rfind("= ");
  if (eq == std::string::npos) return "";
  out = out.substr(eq + 2);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class IdentityTest : public testutil::ConfigFixture {
 protected:
  void TearDown() override {
    config::ResetHostIPsForTest();
    config::SetRegionsYamlForTest(std::string());
    ConfigFixture::TearDown();
  }
  void UseMachineIds(const std::string& first, const std::string& second) {
    std::vector<std::string> paths;
    for (const auto& [name, content] : {std::pair{"mid1", first}, std::pair{"mid2", second}}) {
      std::string p = root_ + "/" + name;
      if (content != "<absent>") WriteFile(name, content);
      paths.push_back(p);
    }
    machine_ids_ = paths;
  }
  std::vector<std::string> machine_ids_;
};

TEST_F(IdentityTest, AgentIdFileIsTakenVerbatim) {
  UseMachineIds("abc", "def");
  for (const std::string content : {"my-agent\n", "  spaced id \r\n", "plain"}) {
    WriteFile("etc/agentid", content);
    auto id = config::GetAgentID(machine_ids_);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, content);
  }
}

TEST_F(IdentityTest, DerivedFromMachineIdWithHmac) {
  const std::string key = "4c2d3f0e9b8a47c6a1d2e3f405162738";
  const std::string want = OpensslHmac(key, "QUELTAIO");
  ASSERT_EQ(want.size(), 64u) << "openssl is needed to compute the expected value";
  struct Case {
    std::string first, second;
  } cases[] = {
      {key + "\n", "<absent>"},         // first file, trimmed
      {"<absent>", "  " + key + "\n"},  // first missing: second
      {" \n", key},                     // first empty after trimming: second
  };
  for (const auto& c : cases) {
    (void)std::system(("rm -f '" + root_ + "/mid1' '" + root_ + "/mid2'").c_str());
    UseMachineIds(c.first, c.second);
    auto id = config::GetAgentID(machine_ids_);
    ASSERT_TRUE(id.ok()) << id.error().message();
    EXPECT_EQ(*id, want);
  }
  // A known vector as well (RFC 4231 style key and data, computed once).
  UseMachineIds("<absent>", "key");
  (void)std::system(("rm -f '" + root_ + "/mid1'").c_str());
  EXPECT_EQ(*config::GetAgentID(machine_ids_), OpensslHmac("key", "QUELTAIO"));
}

TEST_F(IdentityTest, EmptyAgentIdFileFallsBackToMachineId) {
  UseMachineIds("abc", "<absent>");
  WriteFile("etc/agentid", "");
  EXPECT_EQ(*config::GetAgentID(machine_ids_), OpensslHmac("abc", "QUELTAIO"));
}

TEST_F(IdentityTest, UnderivableId) {
  UseMachineIds("\n", "");
  auto id = config::GetAgentID(machine_ids_);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "machineid: All known machineid file are empty");

  machine_ids_ = {root_ + "/nope1", root_ + "/nope2"};
  id = config::GetAgentID(machine_ids_);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message().rfind("machineid: ", 0), 0u) << id.error().message();
  EXPECT_NE(id.error().message().find("nope2"), std::string::npos) << id.error().message();

  try {
    config::InitIdentity(machine_ids_);
    FAIL() << "InitIdentity must raise";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("could not determine AgentID: machineid: ", 0), 0u) << e.what();
  }
}

TEST_F(IdentityTest, InitIdentitySetsIdHostnameAndUserAgent) {
  WriteFile("etc/agentid", "id-1");
  config::InitIdentity();
  EXPECT_EQ(config::AgentID(), "id-1");
  EXPECT_EQ(config::UserAgent(), "QUELTAEndpointAgent/" + config::AgentVersion());
  char host[256] = {0};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(config::Hostname(), host);
  config::SetAgentID("replaced");
  EXPECT_EQ(config::AgentID(), "replaced");
}

TEST(IdentityConstantsTest, BuildSettingsAndFixedValues) {
  const std::string& v = config::AgentVersion();
  ASSERT_GT(v.size(), 42u);
  EXPECT_EQ(v[0], 'v');
  auto plus = v.find('+');
  ASSERT_NE(plus, std::string::npos);
  EXPECT_EQ(v.size() - plus - 1, 40u);
  EXPECT_EQ(v.find_first_not_of("0123456789abcdef", plus + 1), std::string::npos);
  const std::string& key = config::ServerPublicKey();
  EXPECT_EQ(key.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_NE(key.find("-----END PUBLIC KEY-----"), std::string::npos);
  EXPECT_EQ(key.find("PRIVATE"), std::string::npos);
  EXPECT_EQ(config::AgentUnitPath(), "/etc/systemd/system/QUELTAEndpointAgent.service");
  EXPECT_EQ(config::AgentServiceOptions(), (config::ServiceOptions{{"RestartSec", "50ms"}}));
  EXPECT_EQ(config::WatchdogServiceOptions(),
            (config::ServiceOptions{{"RestartSec", "1s"}, {"StartLimitInterval", "0"}}));
}

TEST(HeaderValueTest, RefusesLineBreaksAndNul) {
  EXPECT_TRUE(config::IsValidHeaderValue("0f1e2d3c"));
  EXPECT_TRUE(config::IsValidHeaderValue("with space\tand tab"));
  EXPECT_FALSE(config::IsValidHeaderValue("id\n"));
  EXPECT_FALSE(config::IsValidHeaderValue("id\r"));
  EXPECT_FALSE(config::IsValidHeaderValue("a\r\nInjected: yes"));
  EXPECT_FALSE(config::IsValidHeaderValue(std::string_view("a\0b", 3)));
}

TEST_F(IdentityTest, ServerAndIntakeURLs) {
  struct Case {
    std::string server_url, intake_url, region;
    std::string want_api, want_intake;
  } cases[] = {
      {"", "", "", "https://api.quelta.example", "https://intake.quelta.example/batch"},
      {"", "", "eur1", "https://api.quelta.example", "https://intake.quelta.example/batch"},
      {"", "", "EUR1", "https://api.quelta.example", "https://intake.quelta.example/batch"},
      {"", "", "usa1", "https://api.usa1.quelta.example", "https://intake.usa1.quelta.example/batch"},
      {"", "", "USA1", "https://api.usa1.quelta.example", "https://intake.usa1.quelta.example/batch"},
      {"", "", "mars", "https://api.mars.quelta.example/api",
       "https://intake.mars.quelta.example/api/v1/intake-http/batch"},
      {"https://srv.example/", "https://in.example/b/", "usa1", "https://srv.example", "https://in.example/b"},
      {"https://srv.example//", "https://in.example", "", "https://srv.example/", "https://in.example"},
  };
  for (const auto& c : cases) {
    NewStore();
    if (!c.server_url.empty()) store().Set("ServerUrl", c.server_url);
    if (!c.intake_url.empty()) store().Set("IntakeBatchUrl", c.intake_url);
    if (!c.region.empty()) store().Set("Region", c.region);
    EXPECT_EQ(config::ServerURL(store()), c.want_api) << c.region << " " << c.server_url;
    EXPECT_EQ(config::IntakeBatchURL(store()), c.want_intake) << c.region << " " << c.intake_url;
  }
}

TEST_F(IdentityTest, URLsFromEnvironment) {
  store().BindEnvironment();
  ScopedEnv s("SERVERURL", "https://env-api.example/");
  ScopedEnv i("INTAKEBATCHURL", "https://env-intake.example/batch/");
  ASSERT_FALSE(store().LoadYaml("ServerUrl: https://file.example\n"));
  EXPECT_EQ(config::ServerURL(store()), "https://env-api.example");
  EXPECT_EQ(config::IntakeBatchURL(store()), "https://env-intake.example/batch");
}

TEST_F(IdentityTest, RegionTableRecordsAndParseFailure) {
  config::SetRegionsYamlForTest(R"(
other: ignored
regions:
  - slug: slsh
    endpoints:
      api: {url: "https://api.slsh.example//"}
      http_intake: {url: "https://in.slsh.example/"}
  - slug: bare
  - slug: slsh
    endpoints:
      api: {url: "https://second.example"}
)");
  store().Set("Region", "slsh");
  EXPECT_EQ(config::ServerURL(store()), "https://api.slsh.example/") << "one trailing slash removed, first match";
  EXPECT_EQ(config::IntakeBatchURL(store()), "https://in.slsh.example/batch");
  store().Set("Region", "bare");
  EXPECT_EQ(config::ServerURL(store()), "");
  EXPECT_EQ(config::IntakeBatchURL(store()), "/batch");
  ASSERT_EQ(config::GetRegions().size(), 3u);

  config::SetRegionsYamlForTest("regions: [unclosed\n");
  store().Set("Region", "usa1");
  EXPECT_TRUE(config::GetRegions().empty());
  EXPECT_EQ(logs_->With("Failed to parse the embedded regions configuration").size(), 1u);
  EXPECT_EQ(config::ServerURL(store()), "https://api.usa1.quelta.example/api") << "an empty table: per-region pattern";
  (void)config::GetRegions();
  EXPECT_EQ(logs_->With("Failed to parse the embedded regions configuration").size(), 1u) << "parsed once";
}

TEST_F(IdentityTest, CompiledRegionTableHasRows) {
  const auto& regions = config::GetRegions();
  ASSERT_FALSE(regions.empty());
  for (const auto& r : regions) {
    EXPECT_EQ(r.Name.size(), 4u);
    EXPECT_EQ(r.Endpoints.API.URL.rfind("https://", 0), 0u) << r.Name;
    EXPECT_EQ(r.Endpoints.Intake.URL.rfind("https://", 0), 0u) << r.Name;
  }
}

TEST_F(IdentityTest, RoleGates) {
  struct Case {
    std::string intake_key;
    Value roles;  // null: unset
    bool cnc_enabled;
    bool want_events, want_cnc, want_compliance;
  } cases[] = {
      {"k", Value::array({"event-collector"}), false, true, false, false},
      {"", Value::array({"event-collector", "compliance-collector"}), false, false, false, false},
      {"k", Value::array({"Event-Collector"}), false, false, false, false},
      {"k", Value::array({"compliance-collector"}), false, false, false, true},
      {"", Value::array({"playbook-runner"}), false, false, true, false},
      {"", Value(), true, false, true, false},
      {"k", Value(), false, false, false, false},
      {"k", "event-collector playbook-runner", false, true, true, false},
  };
  for (const auto& c : cases) {
    NewStore();
    if (!c.intake_key.empty()) store().Set("IntakeKey", c.intake_key);
    if (!c.roles.is_null()) store().Set("Roles", c.roles);
    if (c.cnc_enabled) store().Set("CnCEnabled", "true");
    EXPECT_EQ(config::ShouldRunEventCollector(store()), c.want_events) << c.roles.dump();
    EXPECT_EQ(config::ShouldRunCnC(store()), c.want_cnc) << c.roles.dump();
    EXPECT_EQ(config::ShouldRunComplianceCollector(store()), c.want_compliance) << c.roles.dump();
  }
}

TEST_F(IdentityTest, DirectoriesAndExecutable) {
  EXPECT_EQ(config::ConfigDir(), root_ + "/etc");
  EXPECT_EQ(config::GetExecutable(), "agent");
  EXPECT_EQ(config::GetExecutableFullPath(), root_ + "/opt/agent");
}

TEST_F(IdentityTest, HostIPsDropLoopbackAndPrefix) {
  EXPECT_TRUE(config::HostIPs()->empty()) << "empty until the first refresh";
  auto lister = [] {
    return runtime::Result<std::vector<std::string>>(
        std::vector<std::string>{"127.0.0.1/8", "10.1.2.3/24", "::1/128", "fe80::1/64", "10.1.2.3/16"});
  };
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  cancel();
  config::HostIPsUpdater(ctx, std::chrono::hours(1), lister);  // refreshes once, then sees the end
  EXPECT_EQ(*config::HostIPs(), (std::vector<std::string>{"10.1.2.3", "fe80::1", "10.1.2.3"}));
}

TEST_F(IdentityTest, FailedRefreshKeepsThePreviousList) {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  cancel();
  config::HostIPsUpdater(ctx, std::chrono::hours(1), [] {
    return runtime::Result<std::vector<std::string>>(std::vector<std::string>{"192.0.2.1/24"});
  });
  config::HostIPsUpdater(ctx, std::chrono::hours(1),
                         [] { return runtime::Result<std::vector<std::string>>(runtime::Error::New("netlink down")); });
  EXPECT_EQ(*config::HostIPs(), std::vector<std::string>{"192.0.2.1"});
  auto e = logs_->With("Impossible to retrieve interface IPs");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["error"], "netlink down");
}

TEST_F(IdentityTest, UpdaterRefreshesOnEveryTickUntilCancelled) {
  std::atomic<int> calls{0};
  auto lister = [&calls] {
    int n = ++calls;
    return runtime::Result<std::vector<std::string>>(std::vector<std::string>{"10.0.0." + std::to_string(n) + "/8"});
  };
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  runtime::TaskGroup g;
  g.Go([ctx = ctx, lister] { config::HostIPsUpdater(ctx, std::chrono::milliseconds(5), lister); });
  // Wait (bounded) until a few ticks have refreshed the cache.
  for (int i = 0; i < 2000 && calls.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cancel();
  g.Wait();
  int n = calls.load();
  ASSERT_GE(n, 3);
  EXPECT_EQ(*config::HostIPs(), std::vector<std::string>{"10.0.0." + std::to_string(n)});
}

TEST(HostIPsDefaultListerTest, RealInterfacesHaveNoLoopbackNorPrefix) {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  cancel();
  config::HostIPsUpdater(ctx, std::chrono::hours(1));
  for (const auto& ip : *config::HostIPs()) {
    EXPECT_NE(ip, "127.0.0.1");
    EXPECT_NE(ip, "::1");
    EXPECT_EQ(ip.find('/'), std::string::npos) << ip;
  }
  config::ResetHostIPsForTest();
}

}  // namespace
