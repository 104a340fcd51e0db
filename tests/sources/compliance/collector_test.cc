#include "sources/compliance/collector.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/identity.h"
#include "platform/utils/http/http.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_server.h"

namespace compliance {
namespace {

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = std::make_unique<testsupport::TestCA>(testsupport::TestCA::Create("compliance CA"));
    server_ = testsupport::TestServer::StartHTTPS(*ca_);
    ca_->WriteCertFile(dir_.File("ca.pem"));
    utils::HTTPSettings http;
    http.ca_bundle_path = dir_.File("ca.pem");
    client_ = utils::NewHTTPClient(http);
    // A fixture host with one account and nothing else readable.
    std::filesystem::create_directories(dir_.path() + "/root/etc");
    dir_.Write("root/etc/passwd", "a&b:x:1000:1000::/home/ab:/bin/sh\n");
    dir_.Write("root/etc/group", "sudo:x:27:a&b\n");
    settings_.ServerURL = server_->URL() + "/";
    settings_.IntakeKey = "key-1";
    settings_.Root = dir_.path() + "/root";
    settings_.FirewallTimeout = std::chrono::seconds(2);
    config::SetAgentID("agent-42");
  }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::TestCA> ca_;
  std::unique_ptr<testsupport::TestServer> server_;
  std::shared_ptr<utils::HTTPClient> client_;
  Settings settings_;
  // No bus here: the firewall is null and its error logged.
  testsupport::ScopedEnv no_bus_{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
};

TEST_F(CollectorTest, PostsOneReportWithItsHeadersAndBody) {
  server_->Enqueue(testsupport::ServerReply::With(204));
  auto logs = testsupport::LogCapture::Install();
  Collector c(client_, settings_);
  c.Collect();
  ASSERT_EQ(server_->RequestCount(), 1u);
  const auto req = server_->Requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/xdr-agent/compliance");
  EXPECT_EQ(req.Header("Quelta-Agent-Id"), "agent-42");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Authorization"), "IntakeKey key-1");
  EXPECT_EQ(req.Header("User-Agent"), "");
  auto body = nlohmann::ordered_json::parse(req.body);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  // No readable mount table: no "partitions".
  EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "firewall_enabled", "accounts", "last_seen"}));
  EXPECT_TRUE(body["firewall_enabled"].is_null());
  EXPECT_EQ(body["accounts"][0]["account_type"], "SudoUser");
  EXPECT_NE(req.body.find(R"("username":"a\u0026b")"), std::string::npos) << req.body;
  // One line per failing collector, none for the post.
  EXPECT_EQ(logs->Count("Error while collecting compliance data"), 2u);
  EXPECT_EQ(logs->Count("Error while posting compliance data"), 0u);
}

TEST_F(CollectorTest, ErrorStatusesAndTransportFailuresAreLoggedOnce) {
  struct Case {
    int status;
    const char* want;
  } cases[] = {
      {401, "response returned an error status code: 401"},
      {500, "response returned an error status code: 500"},
      {302, "response returned an error status code: 302"},
  };
  Collector c(client_, settings_);
  for (const auto& k : cases) {
    server_->Enqueue(testsupport::ServerReply::With(k.status));
    auto logs = testsupport::LogCapture::Install();
    const size_t before = server_->RequestCount();
    c.Collect();
    EXPECT_EQ(server_->RequestCount(), before + 1) << "no retry";
    auto lines = logs->With("Error while posting compliance data");
    ASSERT_EQ(lines.size(), 1u) << k.status;
    EXPECT_EQ(lines[0]["error"], k.want);
  }
  server_->Stop();
  auto logs = testsupport::LogCapture::Install();
  c.Collect();
  auto lines = logs->With("Error while posting compliance data");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"].get<std::string>().rfind("error while sending request: ", 0), 0u) << lines[0];
}

// The report carries the intake key: it goes over https, or over plain
// http to this machine only. A request that cannot be built that way, or
// with a header that cannot be sent, is refused before anything leaves,
// logged with the key nowhere in the line.
TEST_F(CollectorTest, RequestThatCannotBeBuiltIsRefusedBeforeSending) {
  const std::string kRefused =
      "\" refused: the URL must be https unless its host is loopback (127.0.0.0/8, ::1, localhost)";
  // A plain-http request that did go out would reach this stand-in proxy.
  auto proxy = testsupport::TestServer::StartHTTP();
  testsupport::ScopedEnv http_proxy("HTTP_PROXY", proxy->URL().c_str());
  testsupport::ScopedEnv no_proxy("NO_PROXY", nullptr);
  testsupport::ScopedEnv no_proxy_lower("no_proxy", nullptr);
  const std::string secret = "intake-secret-7f3a";
  struct Case {
    const char* name;
    std::string url;
    std::string agent_id;
    std::string key;
    std::string want;
  };
  const Case cases[] = {
      {"plain http to another host", "http://intake.example/", "agent-42", secret,
       "error while creating request: plain http to \"intake.example" + kRefused},
      {"plain http, loopback only in the user part", "http://127.0.0.1:80@intake.example/", "agent-42", secret,
       "error while creating request: plain http to \"intake.example" + kRefused},
      {"another scheme", "ftp://127.0.0.1/", "agent-42", secret,
       "error while creating request: the URL scheme \"ftp\" is not https"},
      {"unparsable URL", "https://[::1/", "agent-42", secret,
       "error while creating request: the URL cannot be parsed: Bad IPv6 address"},
      {"agent ID with a line break", server_->URL() + "/", "agent\r\nX-Injected: 1", secret,
       "error while creating request: invalid header field value for \"Quelta-Agent-Id\": invalid header"},
      {"intake key with a line break", server_->URL() + "/", "agent-42", secret + "\r\nX-Injected: 1",
       "error while creating request: invalid header field value for \"Authorization\": invalid header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.ServerURL = c.url;
    settings_.IntakeKey = c.key;
    config::SetAgentID(c.agent_id);
    auto logs = testsupport::LogCapture::Install();
    Collector(client_, settings_).Collect();
    auto lines = logs->With("Error while posting compliance data");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "error");
    EXPECT_EQ(lines[0]["error"], c.want);
    EXPECT_FALSE(logs->Contains(secret));
  }
  EXPECT_EQ(proxy->RequestCount(), 0u);
  EXPECT_EQ(server_->RequestCount(), 0u);

  // Plain http to this machine is allowed.
  proxy->Stop();
  auto plain = testsupport::TestServer::StartHTTP();
  plain->Enqueue(testsupport::ServerReply::With(204));
  settings_.ServerURL = "http://localhost:" + std::to_string(plain->Port());
  settings_.IntakeKey = "key-1";
  config::SetAgentID("agent-42");
  testsupport::ScopedEnv no_http_proxy("HTTP_PROXY", nullptr);
  testsupport::ScopedEnv no_http_proxy_lower("http_proxy", nullptr);
  auto err = Collector(client_, settings_).PostComplianceEvent(ComplianceEvent{});
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(plain->RequestCount(), 1u);
}

// Through a proxy, plain http carries the key only when the proxy is on
// this machine too, whether the configuration or the environment names it.
// "0.0.0.0" is not a loopback host to the rule, yet a connection to it
// reaches this machine's stand-in proxy, so a report that went out would
// be seen there.
TEST_F(CollectorTest, PlainHttpThroughAProxyOffTheLoopbackIsRefusedBeforeSending) {
  auto proxy = testsupport::ConnectProxy::Start();
  auto plain = testsupport::TestServer::StartHTTP();
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> clear;
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
    clear.push_back(std::make_unique<testsupport::ScopedEnv>(v, nullptr));
  }
  const std::string secret = "intake-secret-7f3a";
  const std::string remote = "http://agent:s3cr3t@0.0.0.0:" + std::to_string(proxy->Port());
  const std::string refused =
      "error while creating request: plain http to \"127.0.0.1\" through the proxy \"0.0.0.0\" refused: the URL "
      "must be https unless its host and the proxy's are loopback (127.0.0.0/8, ::1, localhost)";
  const std::string path = "/v1/xdr-agent/compliance";
  using Env = std::vector<std::pair<const char*, std::string>>;
  struct Case {
    const char* name;
    std::string proxy;  // "HTTPProxyURL"
    Env env;
    std::string url;
    std::string error;       // "": sent
    std::string proxy_line;  // what the proxy saw of the report, "" nothing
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
       "response returned an error status code: 405",
       "POST " + plain->URL() + path + " HTTP/1.1",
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
    settings_.ServerURL = c.url;
    settings_.IntakeKey = secret;
    auto client = utils::NewHTTPClient({.proxy_url = c.proxy, .ca_bundle_path = dir_.File("ca.pem")});
    auto logs = testsupport::LogCapture::Install();
    auto err = Collector(client, settings_).PostComplianceEvent(ComplianceEvent{});
    EXPECT_EQ(err.message(), c.error);
    auto lines = proxy->RequestLines();
    EXPECT_EQ(lines.size() - lines_before, c.proxy_line.empty() ? 0u : 1u);
    if (!c.proxy_line.empty() && lines.size() > lines_before) {
      EXPECT_EQ(lines.back(), c.proxy_line);
    }
    EXPECT_EQ(plain->RequestCount() - plain_before, c.straight_to_plain);
    EXPECT_FALSE(logs->Contains(secret));
    EXPECT_FALSE(logs->Contains("s3cr3t"));
  }
}

TEST_F(CollectorTest, ScheduleReportsAtOnceThenEachPeriodUntilTheContextEnds) {
  settings_.Period = std::chrono::milliseconds(100);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  Collector c(client_, settings_);
  std::thread t([&, ctx = ctx] { c.Run(ctx); });
  EXPECT_TRUE(server_->WaitForRequests(3, std::chrono::seconds(30)));
  cancel();
  t.join();
  const size_t n = server_->RequestCount();
  // Nothing after the end.
  EXPECT_FALSE(server_->WaitForRequests(n + 1, std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace compliance
