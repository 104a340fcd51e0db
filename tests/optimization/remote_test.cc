// Rule loading from the server, against the local HTTPS test server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "config/config.h"
#include "config/identity.h"
#include "optimization/fixture.h"
#include "optimization/ignorer.h"
#include "optimization/rules.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_server.h"

namespace optimization {
namespace {

using testsupport::ServerReply;
using testsupport::TempDir;
using testsupport::TestCA;
using testsupport::TestServer;
using testutil::MakeEvent;

const TestCA& CA() {
  static const TestCA ca = TestCA::Create("rules test CA");
  return ca;
}

constexpr const char* kIntakeKey = "intake-key-123";
constexpr const char* kAgentID = "agent-0001";

const char* kServerRules = R"({"optimization_rules":[
  {"uuid":"srv-code","action":1,"filters":[{"field":"event.code","operator":"==","value":4624}]},
  {"uuid":"srv-user","action":1,"filters":[{"field":"user.name","operator":"==","value":"alice"}]}]})";

class RemoteRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::SetMinLevelForTest(logging::Level::kWarn);
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      if (const char* old = std::getenv(v)) saved_env_.emplace_back(v, old);
      ::unsetenv(v);
    }
    bundle_ = dir_.File("ca.pem");
    CA().WriteCertFile(bundle_);
    server_ = TestServer::StartHTTPS(CA());
    store_.Set("ServerUrl", server_->URL());
    store_.Set("CABundlePath", bundle_);
    store_.Set("IntakeKey", kIntakeKey);
    store_.Set("RemoteOptimizationRules", true);
    old_agent_id_ = config::AgentID();
    config::SetAgentID(kAgentID);
  }
  void TearDown() override {
    server_->Stop();
    config::SetAgentID(old_agent_id_);
    logging::ResetForTest();
    for (const auto& [k, v] : saved_env_) ::setenv(k.c_str(), v.c_str(), 1);
  }

  RemoteRulesRequest Request() const { return RemoteRulesRequest::From(store_); }

  config::Store store_;
  TempDir dir_;
  std::string bundle_;
  std::unique_ptr<TestServer> server_;
  std::string old_agent_id_;
  std::vector<std::pair<std::string, std::string>> saved_env_;
};

TEST_F(RemoteRulesTest, RequestHeadersAreExact) {
  server_->Enqueue(ServerReply::With(200, kServerRules));
  auto rules = LoadFromRemote(runtime::Context::Background(), Request());
  ASSERT_TRUE(rules.ok()) << rules.error().message();
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].UUID, "srv-code");

  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/v1/xdr-agent/agents/config");
  EXPECT_TRUE(r.body.empty());
  // Names exactly as sent.
  auto exact = [&](const std::string& name) -> std::optional<std::string> {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return std::nullopt;
  };
  EXPECT_EQ(exact("User-Agent"), config::UserAgent());
  EXPECT_EQ(exact("Quelta-Agent-Id"), std::string(kAgentID));
  EXPECT_EQ(exact("Authorization"), "IntakeKey " + std::string(kIntakeKey));
  EXPECT_EQ(exact("Quelta-Agent-ID"), std::nullopt);
  EXPECT_EQ(r.Header("Content-Length").empty() || r.Header("Content-Length") == "0", true);
}

TEST_F(RemoteRulesTest, ConfiguredRulesComeFirst) {
  ASSERT_FALSE(store_.LoadYaml(R"(
OptimizationRules:
  - uuid: cfg-code
    action: 1
    filters: [{field: event.code, operator: "==", value: 4624}]
)"));
  server_->Enqueue(ServerReply::With(200, kServerRules));
  auto ig = NewEventIgnorer(IgnorerSettings::From(store_));
  EXPECT_TRUE(ig->RemoteOptimizationRules());
  EXPECT_EQ(ig->RuleCount(), 3u);
  auto ev = MakeEvent();  // code 4624, user alice
  EXPECT_TRUE(ig->ShouldIgnore(*ev));
  ev->Event->Code = 1;
  EXPECT_TRUE(ig->ShouldIgnore(*ev));
  EXPECT_EQ(ig->GetIgnoredStats(), (std::map<std::string, uint64_t>{{"cfg-code", 1}, {"srv-user", 1}}));
}

TEST_F(RemoteRulesTest, FailedRefreshKeepsRulesAndCounters) {
  server_->Enqueue(ServerReply::With(200, kServerRules));
  auto ig = NewEventIgnorer(IgnorerSettings::From(store_));
  ASSERT_EQ(ig->RuleCount(), 2u);
  auto ev = MakeEvent();
  ASSERT_TRUE(ig->ShouldIgnore(*ev));

  struct Case {
    ServerReply reply;
    std::string error_prefix;
  };
  const Case cases[] = {
      {ServerReply::With(401, "no"), "optimization rules request returned status code: 401"},
      {ServerReply::With(500, kServerRules), "optimization rules request returned status code: 500"},
      {ServerReply::With(204), "optimization rules request returned status code: 204"},
      {ServerReply::With(200, "not json"), "error while decoding the optimization rules response: "},
      {ServerReply::With(200, R"({"optimization_rules":{}})"),
       "error while decoding the optimization rules response: "},
      {ServerReply::Drop(), "error while sending the optimization rules request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_prefix);
    server_->Enqueue(c.reply);
    auto logs = testsupport::LogCapture::Install(logging::Level::kInfo);
    auto [before, after] = ig->RefreshRules(runtime::Context::Background());
    EXPECT_EQ(before, 2u);
    EXPECT_EQ(after, 2u);
    auto lines = logs->WithMessage("Error loading remote optimization rules, keeping existing rules");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("level":"error","error":")" + c.error_prefix), std::string::npos) << lines[0];
    // The intake key never shows in a log line.
    EXPECT_FALSE(logs->Contains(kIntakeKey));
    EXPECT_EQ(logs->Count("Optimization rule loaded"), 0u);
  }
  EXPECT_EQ(ig->RuleCount(), 2u);
  EXPECT_TRUE(ig->ShouldIgnore(*ev));
  EXPECT_EQ(ig->GetIgnoredStats(), (std::map<std::string, uint64_t>{{"srv-code", 2}}));
}

TEST_F(RemoteRulesTest, EmptyAnswerClearsRules) {
  server_->Enqueue(ServerReply::With(200, kServerRules));
  auto ig = NewEventIgnorer(IgnorerSettings::From(store_));
  auto ev = MakeEvent();
  ASSERT_TRUE(ig->ShouldIgnore(*ev));
  server_->Enqueue(ServerReply::With(200, R"({"optimization_rules": []})"));
  EXPECT_EQ(ig->RefreshRules(runtime::Context::Background()), (std::pair<size_t, size_t>{2, 0}));
  EXPECT_FALSE(ig->ShouldIgnore(*ev));
  EXPECT_EQ(ig->GetIgnoredStats(), (std::map<std::string, uint64_t>{{"srv-code", 1}}));
  // Rules that come back count on from where they were.
  server_->Enqueue(ServerReply::With(200, kServerRules));
  EXPECT_EQ(ig->RefreshRules(runtime::Context::Background()), (std::pair<size_t, size_t>{0, 2}));
  EXPECT_TRUE(ig->ShouldIgnore(*ev));
  EXPECT_EQ(ig->GetIgnoredStats(), (std::map<std::string, uint64_t>{{"srv-code", 2}}));
}

TEST_F(RemoteRulesTest, FirstLoadFailureLeavesNoRules) {
  server_->Enqueue(ServerReply::With(503));
  auto logs = testsupport::LogCapture::Install(logging::Level::kInfo);
  auto ig = NewEventIgnorer(IgnorerSettings::From(store_));
  EXPECT_EQ(ig->RuleCount(), 0u);
  EXPECT_EQ(logs->Count("Error loading remote optimization rules, keeping existing rules"), 1u);
  auto ev = MakeEvent();
  EXPECT_FALSE(ig->ShouldIgnore(*ev));
}

TEST_F(RemoteRulesTest, UnsendableAgentIdIsRefusedBeforeSending) {
  config::SetAgentID("agent\r\nX-Injected: 1");
  auto rules = LoadFromRemote(runtime::Context::Background(), Request());
  ASSERT_FALSE(rules.ok());
  EXPECT_EQ(rules.error().message().rfind("error while creating the optimization rules request: ", 0), 0u)
      << rules.error().message();
  EXPECT_EQ(server_->RequestCount(), 0u);
}

// The engine's settings are made once, at start; enrolment replaces the
// agent ID later, and every request after that carries the new one.
TEST_F(RemoteRulesTest, EachRequestCarriesTheAgentIDInForce) {
  server_->SetHandler([](const testsupport::ServerRequest&) { return ServerReply::With(200, kServerRules); });
  auto ig = NewEventIgnorer(IgnorerSettings::From(store_));
  ASSERT_EQ(ig->RuleCount(), 2u);
  config::SetAgentID("agent-after-enrolment");
  ig->RefreshRules(runtime::Context::Background());
  config::SetAgentID("agent-third");
  ig->RefreshRules(runtime::Context::Background());
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("Quelta-Agent-Id"), kAgentID);
  EXPECT_EQ(reqs[1].Header("Quelta-Agent-Id"), "agent-after-enrolment");
  EXPECT_EQ(reqs[2].Header("Quelta-Agent-Id"), "agent-third");
}

// The answer is capped after decompression, as it arrives: an answer that
// inflates without measure, or never ends, fails the load at the cap.
TEST_F(RemoteRulesTest, AnswerIsCappedAfterDecompression) {
  ASSERT_EQ(kMaxRemoteRulesBody, size_t{1} << 20);
  std::string at_cap = kServerRules;
  at_cap.insert(1, kMaxRemoteRulesBody - at_cap.size(), ' ');
  ASSERT_EQ(at_cap.size(), kMaxRemoteRulesBody);
  const testsupport::Headers gzip = {{"Content-Encoding", "gzip"}};
  struct Case {
    const char* name;
    ServerReply reply;
    bool loads;
  };
  const Case cases[] = {
      {"at the cap", ServerReply::With(200, at_cap), true},
      {"at the cap, gzip", ServerReply::With(200, testsupport::Gzip(at_cap), gzip), true},
      {"one byte over", ServerReply::With(200, at_cap + " "), false},
      {"2 MB of gzip inflating to 2 GiB",
       ServerReply::With(200, testsupport::GzipInflating(R"({"optimization_rules":[)", 2048, ' ', "]}"), gzip), false},
      {"endless", ServerReply::Endless(200, std::string(64 << 10, ' ')), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Enqueue(c.reply);
    auto rules = LoadFromRemote(runtime::Context::Background(), Request());
    if (c.loads) {
      ASSERT_TRUE(rules.ok()) << rules.error().message();
      EXPECT_EQ(rules->size(), 2u);
      continue;
    }
    ASSERT_FALSE(rules.ok());
    EXPECT_TRUE(rules.error().Is(utils::ErrResponseTooLarge())) << rules.error().message();
    EXPECT_EQ(rules.error().message().rfind("error while sending the optimization rules request: ", 0), 0u)
        << rules.error().message();
  }
}

// The request carries the intake key: plain http goes to this machine
// only, anything else is refused before a request is made.
TEST_F(RemoteRulesTest, PlainHTTPOnlyToLoopback) {
  // A plain-http request that did go out would reach this stand-in proxy.
  auto proxy = TestServer::StartHTTP();
  testsupport::ScopedEnv http_proxy("HTTP_PROXY", proxy->URL().c_str());
  testsupport::ScopedEnv no_proxy("NO_PROXY", "localhost");
  const std::string kRefused =
      "\" refused: the URL must be https unless its host is loopback (127.0.0.0/8, ::1, localhost)";
  struct Case {
    std::string url;
    std::string error;  // "": sent
  };
  auto plain = TestServer::StartHTTP();
  plain->SetHandler([](const testsupport::ServerRequest&) { return ServerReply::With(200, kServerRules); });
  const Case cases[] = {
      {"http://rules.example", "plain http to \"rules.example" + kRefused},
      {"http://127.0.0.1:80@rules.example", "plain http to \"rules.example" + kRefused},
      {"ftp://127.0.0.1", "the URL scheme \"ftp\" is not https"},
      {"http://localhost:" + std::to_string(plain->Port()), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    store_.Set("ServerUrl", c.url);
    auto logs = testsupport::LogCapture::Install(logging::Level::kDebug);
    auto rules = LoadFromRemote(runtime::Context::Background(), Request());
    EXPECT_FALSE(logs->Contains(kIntakeKey));
    if (c.error.empty()) {
      ASSERT_TRUE(rules.ok()) << rules.error().message();
      EXPECT_EQ(rules->size(), 2u);
      continue;
    }
    ASSERT_FALSE(rules.ok());
    EXPECT_EQ(rules.error().message(), "error while creating the optimization rules request: " + c.error);
  }
  EXPECT_EQ(proxy->RequestCount(), 0u);
  EXPECT_EQ(plain->RequestCount(), 1u);
}

// Through a proxy, plain http carries the key only when the proxy is on
// this machine too, whether the configuration or the environment names it.
// "0.0.0.0" is not a loopback host to the rule, yet a connection to it
// reaches this machine's stand-in proxy, so a request that went out would
// be seen there.
TEST_F(RemoteRulesTest, PlainHTTPThroughAProxyOffTheLoopbackIsRefused) {
  auto proxy = testsupport::ConnectProxy::Start();
  auto plain = TestServer::StartHTTP();
  plain->SetHandler([](const testsupport::ServerRequest&) { return ServerReply::With(200, kServerRules); });
  server_->SetHandler([](const testsupport::ServerRequest&) { return ServerReply::With(200, kServerRules); });
  const std::string remote = "http://agent:s3cr3t@0.0.0.0:" + std::to_string(proxy->Port());
  const std::string refused =
      "error while creating the optimization rules request: plain http to \"127.0.0.1\" through the proxy "
      "\"0.0.0.0\" refused: the URL must be https unless its host and the proxy's are loopback (127.0.0.0/8, ::1, "
      "localhost)";
  using Env = std::vector<std::pair<const char*, std::string>>;
  struct Case {
    const char* name;
    std::string proxy;  // "HTTPProxyURL"
    Env env;
    std::string url;
    std::string error;       // "": the rules were had
    std::string proxy_line;  // what the proxy saw of the request, "" nothing
    size_t straight_to_plain;
  } cases[] = {
      {"configured proxy", remote, {}, plain->URL(), refused, "", 0},
      {"environment proxy", "", {{"HTTP_PROXY", remote}}, plain->URL(), refused, "", 0},
      {"NO_PROXY names the host", "", {{"HTTP_PROXY", remote}, {"NO_PROXY", "127.0.0.1"}}, plain->URL(), "", "", 1},
      // The stand-in only tunnels: it answers a plain request with 405.
      {"loopback proxy",
       proxy->URL(),
       {},
       plain->URL(),
       "optimization rules request returned status code: 405",
       "GET " + plain->URL() + std::string(kRemoteRulesPath) + " HTTP/1.1",
       0},
      {"https through the proxy off the loopback",
       remote,
       {},
       server_->URL(),
       "",
       "CONNECT 127.0.0.1:" + std::to_string(server_->Port()) + " HTTP/1.1",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<testsupport::ScopedEnv>> env;
    for (const auto& [name, value] : c.env)
      env.push_back(std::make_unique<testsupport::ScopedEnv>(name, value.c_str()));
    const size_t lines_before = proxy->RequestLines().size();
    const size_t plain_before = plain->RequestCount();
    store_.Set("ServerUrl", c.url);
    store_.Set("HTTPProxyURL", c.proxy);
    auto logs = testsupport::LogCapture::Install(logging::Level::kDebug);
    auto rules = LoadFromRemote(runtime::Context::Background(), Request());
    EXPECT_EQ(rules.ok() ? "" : rules.error().message(), c.error);
    auto lines = proxy->RequestLines();
    EXPECT_EQ(lines.size() - lines_before, c.proxy_line.empty() ? 0u : 1u);
    if (!c.proxy_line.empty() && lines.size() > lines_before) {
      EXPECT_EQ(lines.back(), c.proxy_line);
    }
    EXPECT_EQ(plain->RequestCount() - plain_before, c.straight_to_plain);
    EXPECT_FALSE(logs->Contains(kIntakeKey));
    EXPECT_FALSE(logs->Contains("s3cr3t"));
  }
}

TEST_F(RemoteRulesTest, UnreachableServer) {
  store_.Set("ServerUrl", "https://127.0.0.1:" + std::to_string(testsupport::UnusedLoopbackPort()));
  auto rules = LoadFromRemote(runtime::Context::Background(), Request());
  ASSERT_FALSE(rules.ok());
  EXPECT_EQ(rules.error().message().rfind("error while sending the optimization rules request: ", 0), 0u)
      << rules.error().message();
}

// A stop during a slow answer ends the request instead of waiting for the
// client's time limit.
TEST_F(RemoteRulesTest, StopInterruptsASlowAnswer) {
  server_->Enqueue(ServerReply::Hang());
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  std::thread stopper([&, cancel = cancel] {
    server_->WaitForRequests(1, std::chrono::seconds(30));
    cancel();
  });
  auto rules = LoadFromRemote(ctx, Request());
  stopper.join();
  ASSERT_FALSE(rules.ok());
  EXPECT_TRUE(rules.error().Is(runtime::Canceled())) << rules.error().message();
}

TEST_F(RemoteRulesTest, RefreshLoopReloadsUntilStopped) {
  server_->Enqueue(ServerReply::With(200, R"({"optimization_rules":[]})"));
  auto settings = IgnorerSettings::From(store_);
  EXPECT_EQ(settings.RefreshInterval, std::chrono::minutes(60));
  settings.RefreshInterval = std::chrono::milliseconds(20);
  auto ig = NewEventIgnorer(settings);
  ASSERT_EQ(ig->RuleCount(), 0u);
  server_->SetHandler([](const testsupport::ServerRequest&) { return ServerReply::With(200, kServerRules); });
  auto logs = testsupport::LogCapture::Install(logging::Level::kDebug);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  std::thread loop([&, ctx = ctx] { ig->StartRefreshLoop(ctx); });
  ASSERT_TRUE(server_->WaitForRequests(3, std::chrono::seconds(60)));
  cancel();
  loop.join();
  EXPECT_EQ(ig->RuleCount(), 2u);
  EXPECT_GE(logs->Count("Refreshing EventIgnorer rules"), 2u);
  auto refreshed = logs->WithMessage("EventIgnorer rules refreshed");
  ASSERT_GE(refreshed.size(), 2u);
  EXPECT_NE(refreshed[0].find(R"("level":"info","old_rules_count":0,"new_rules_count":2)"), std::string::npos)
      << refreshed[0];
  EXPECT_NE(refreshed[1].find(R"("old_rules_count":2,"new_rules_count":2)"), std::string::npos) << refreshed[1];
  EXPECT_EQ(logs->Count("EventIgnorer refresh loop stopped"), 1u);
}

}  // namespace
}  // namespace optimization
