#include "cnc/http_medium.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cnc/limits.h"
#include "config/identity.h"
#include "kit/runtime/task.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_server.h"

namespace cnc {
namespace {

using testsupport::LogCapture;
using testsupport::ServerReply;
using testsupport::TempDir;
using testsupport::TestCA;
using testsupport::TestServer;

const TestCA& CA() {
  static const TestCA ca = TestCA::Create("medium test CA");
  return ca;
}

class HTTPMediumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      env_.emplace_back(std::make_unique<testsupport::ScopedEnv>(v, nullptr));
    }
    bundle_ = dir_.File("ca.pem");
    CA().WriteCertFile(bundle_);
    server_ = TestServer::StartHTTPS(CA());
  }

  HTTPMediumConfig Config(const std::string& suffix = "") {
    HTTPMediumConfig c;
    c.IntakeKey = "intake-key-1";
    c.ServerURL = server_->URL() + suffix;
    c.Context = runtime::Context::Background();
    c.HTTP.ca_bundle_path = bundle_;
    return c;
  }

  std::shared_ptr<HTTPMedium> Medium(HTTPMediumConfig c) {
    auto m = NewHTTPMedium(std::move(c));
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? *m : nullptr;
  }

  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
  TempDir dir_;
  std::string bundle_;
  std::unique_ptr<TestServer> server_;
};

bool IsSentinel(const runtime::Error& e) {
  return e.Is(ErrEnrollRequested()) || e.Is(ErrAuth()) || e.Is(ErrServerError());
}

TEST_F(HTTPMediumTest, StatusTable) {
  struct Case {
    int status;
    std::string body;
    const runtime::Error* sentinel;  // nullptr: success or a plain error
    bool ok;
    std::string line;  // the status's log line ("" for none)
    logging::Level level;
  };
  const std::vector<Case> cases = {
      {200, "sealed reply", nullptr, true, "Received the response payload", logging::Level::kDebug},
      {204, "", nullptr, true, "Received the response payload", logging::Level::kDebug},
      {449, "enrol first", &ErrEnrollRequested(), false, "Server has requested to enroll", logging::Level::kInfo},
      {401, "no", &ErrAuth(), false, "Agent is not authorized to contact Queltaio", logging::Level::kError},
      {403, "no", &ErrAuth(), false, "Agent is not authorized to contact Queltaio", logging::Level::kError},
      {404, "not here", nullptr, false, "Server failed to process the request", logging::Level::kError},
      {500, "oops", &ErrServerError(), false, "Server failed to process the request", logging::Level::kError},
      {503, "busy", &ErrServerError(), false, "Server failed to process the request", logging::Level::kError},
  };
  auto medium = Medium(Config());
  ASSERT_TRUE(medium);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto logs = LogCapture::Install();
    server_->Enqueue(ServerReply::With(c.status, c.body));
    auto got = medium->SendBytes(kJobsPath, "POST", "payload");
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().message());
    if (c.ok) {
      EXPECT_EQ(*got, c.body);
      auto lines = logs->With(c.line);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["received_bytes"], c.body.size());
    } else if (c.sentinel != nullptr) {
      EXPECT_TRUE(got.error().Is(*c.sentinel)) << got.error().message();
      EXPECT_EQ(got.error().message().find(c.body), std::string::npos) << "the body is never returned";
    } else {
      EXPECT_FALSE(IsSentinel(got.error()));
      EXPECT_EQ(got.error().message(), "server failed to process the request");
    }
    auto lines = logs->With(c.line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], std::string(logging::LevelName(c.level)));
    if (c.line == "Server failed to process the request") {
      EXPECT_EQ(lines[0]["status_code"], c.status);
    }
    EXPECT_EQ(logs->Count("Successfully sent bytes to server"), 1u);
  }
  // Every body was read to its end, so one connection served them all.
  EXPECT_EQ(server_->ConnectionCount(), 1u);
}

TEST_F(HTTPMediumTest, RequestCarriesMethodBodyAndHeaders) {
  auto logs = LogCapture::Install();
  auto medium = Medium(Config());
  ASSERT_TRUE(medium);
  EXPECT_EQ(logs->Count("New HTTP Medium created"), 1u);
  auto got = medium->SendBytes(kResultsPath, "POST", std::string("\x00\x01\x02 bytes", 9));
  ASSERT_TRUE(got.ok()) << got.error().message();
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/xdr-agent/agents/results");
  EXPECT_EQ(reqs[0].body, std::string("\x00\x01\x02 bytes", 9));
  EXPECT_EQ(reqs[0].Header("User-Agent"), config::UserAgent());
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/binary");
  EXPECT_EQ(reqs[0].Header("Authorization"), "IntakeKey intake-key-1");
  EXPECT_EQ(reqs[0].Header("Quelta-Agent-Id"), "");
  auto sending = logs->With("Sending bytes to server");
  ASSERT_EQ(sending.size(), 1u);
  EXPECT_EQ(sending[0]["parsed_url"], server_->URL() + "/v1/xdr-agent/agents/results");
  EXPECT_EQ(sending[0]["sending_bytes"], 9);
  EXPECT_EQ(sending[0]["level"], "debug");
}

TEST_F(HTTPMediumTest, AuthorizationTable) {
  struct Case {
    std::string token, key, want;
  };
  for (const auto& c : std::vector<Case>{{"tok", "key", "Bearer tok"},
                                         {"tok", "", "Bearer tok"},
                                         {"", "key", "IntakeKey key"},
                                         {"", "", "IntakeKey"}}) {
    auto cfg = Config();
    cfg.Token = c.token;
    cfg.IntakeKey = c.key;
    auto medium = Medium(cfg);
    ASSERT_TRUE(medium);
    ASSERT_TRUE(medium->SendBytes(kJobsPath, "POST", "x").ok());
    // A trailing space may be trimmed on the way; the value is what counts.
    std::string got = server_->Requests().back().Header("Authorization");
    while (!got.empty() && got.back() == ' ') got.pop_back();
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(HTTPMediumTest, PathJoinTable) {
  struct Case {
    std::string suffix, path, want;
  };
  for (const auto& c : std::vector<Case>{
           {"", "/v1/xdr-agent/agents/jobs", "/v1/xdr-agent/agents/jobs"},
           {"/", "/v1/xdr-agent/cert", "/v1/xdr-agent/cert"},
           {"/api/", "/v1/xdr-agent/cert", "/api/v1/xdr-agent/cert"},
           {"/api", "/v1/xdr-agent/cert/", "/api/v1/xdr-agent/cert"},
           {"//api//x/./y/../", "/v1//cert", "/api/x/v1/cert"},
           {"/api/?tenant=7&x=a%20b", "/v1/xdr-agent/agents/jobs", "/api/v1/xdr-agent/agents/jobs?tenant=7&x=a%20b"},
           {"?q=1", "/v1/xdr-agent/cert", "/v1/xdr-agent/cert?q=1"},
           {"/a/../../b", "/c", "/b/c"},
       }) {
    SCOPED_TRACE(c.suffix + " + " + c.path);
    auto medium = Medium(Config(c.suffix));
    ASSERT_TRUE(medium);
    ASSERT_TRUE(medium->SendBytes(c.path, "GET", "").ok());
    EXPECT_EQ(server_->Requests().back().target, c.want);
  }
}

TEST_F(HTTPMediumTest, CookieSetByOneResponseGoesWithTheNext) {
  auto medium = Medium(Config());
  ASSERT_TRUE(medium);
  server_->Enqueue(ServerReply::With(200, "", {{"Set-Cookie", "session=abc123; Path=/"}}));
  ASSERT_TRUE(medium->SendBytes(kJobsPath, "POST", "1").ok());
  ASSERT_TRUE(medium->SendBytes(kJobsPath, "POST", "2").ok());
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Cookie"), "");
  EXPECT_EQ(reqs[1].Header("Cookie"), "session=abc123");
}

TEST_F(HTTPMediumTest, ClientPassedInGetsAJarOfTheMediumsOwn) {
  utils::HTTPSettings hs;
  hs.ca_bundle_path = bundle_;
  auto client = utils::NewHTTPClient(hs);
  auto old_jar = std::make_shared<utils::CookieJar>();
  client->SetCookieJar(old_jar);
  utils::HTTPRequest req;
  req.url = server_->URL() + "/login";
  server_->Enqueue(ServerReply::With(200, "", {{"Set-Cookie", "other=user; Path=/"}}));
  ASSERT_TRUE(client->Do(runtime::Context::Background(), req).ok());

  auto cfg = Config();
  cfg.HTTPClient = client;
  auto medium = Medium(cfg);
  ASSERT_TRUE(medium);
  EXPECT_EQ(medium->Config().HTTPClient, client);
  server_->Enqueue(ServerReply::With(200, "", {{"Set-Cookie", "session=s1; Path=/"}}));
  ASSERT_TRUE(medium->SendBytes(kJobsPath, "POST", "1").ok());
  ASSERT_TRUE(medium->SendBytes(kJobsPath, "POST", "2").ok());
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].Header("Cookie"), "") << "the earlier jar is not the medium's";
  EXPECT_EQ(reqs[2].Header("Cookie"), "session=s1");
}

TEST_F(HTTPMediumTest, CancelledContextFailsAtOnceWithTheContextsError) {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  cancel();
  auto cfg = Config();
  cfg.Context = ctx;
  auto medium = Medium(cfg);
  ASSERT_TRUE(medium);
  auto logs = LogCapture::Install();
  auto got = medium->SendBytes(kJobsPath, "POST", "x");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(runtime::Canceled())) << got.error().message();
  EXPECT_FALSE(IsSentinel(got.error()));
  EXPECT_EQ(server_->RequestCount(), 0u);
  auto lines = logs->With("Failed to send bytes to server");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "warn");
}

TEST_F(HTTPMediumTest, CancelEndsARequestInFlight) {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  auto cfg = Config();
  cfg.Context = ctx;
  auto medium = Medium(cfg);
  ASSERT_TRUE(medium);
  server_->Enqueue(ServerReply::Hang());
  std::thread canceller([&, cancel = cancel] {
    ASSERT_TRUE(server_->WaitForRequests(1, std::chrono::seconds(30)));
    cancel();
  });
  auto got = medium->SendBytes(kJobsPath, "POST", "x");
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(runtime::Canceled())) << got.error().message();
}

TEST_F(HTTPMediumTest, BodyOverTheCapIsAnErrorNotASentinel) {
  auto medium = Medium(Config());
  ASSERT_TRUE(medium);
  for (int status : {200, 503}) {
    SCOPED_TRACE(status);
    server_->Enqueue(ServerReply::With(status, std::string(kMaxResponseBody + (1u << 20), 'z')));
    auto got = medium->SendBytes(kJobsPath, "POST", "x");
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(utils::ErrResponseTooLarge())) << got.error().message();
    EXPECT_FALSE(IsSentinel(got.error()));
  }
  // Exactly at the cap is still read.
  server_->Enqueue(ServerReply::With(200, std::string(kMaxResponseBody, 'y')));
  auto got = medium->SendBytes(kJobsPath, "POST", "x");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->size(), kMaxResponseBody);
}

TEST_F(HTTPMediumTest, RedirectOffHttpsIsNotFollowed) {
  auto plain = TestServer::StartHTTP();
  auto medium = Medium(Config());
  ASSERT_TRUE(medium);
  server_->Enqueue(ServerReply::Redirect(302, plain->URL() + "/v1/xdr-agent/cert"));
  auto got = medium->SendBytes(kCertPath, "GET", "");
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(plain->RequestCount(), 0u);
}

TEST_F(HTTPMediumTest, ConnectionRefusedIsLoggedAndReturned) {
  auto cfg = Config();
  cfg.ServerURL = "https://127.0.0.1:" + std::to_string(testsupport::UnusedLoopbackPort());
  auto medium = Medium(cfg);
  ASSERT_TRUE(medium);
  auto logs = LogCapture::Install();
  auto got = medium->SendBytes(kJobsPath, "POST", "x");
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(IsSentinel(got.error()));
  EXPECT_EQ(logs->Count("Failed to send bytes to server"), 1u);
}

TEST_F(HTTPMediumTest, BadMethodIsRefusedBeforeSending) {
  auto medium = Medium(Config());
  ASSERT_TRUE(medium);
  auto logs = LogCapture::Install();
  auto got = medium->SendBytes(kJobsPath, "PO ST", "x");
  ASSERT_FALSE(got.ok());
  auto lines = logs->With("Failed to send bytes to server");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(server_->RequestCount(), 0u);
}

TEST_F(HTTPMediumTest, PasswordInTheServerURLIsMaskedInLogLines) {
  auto logs = LogCapture::Install();
  auto cfg = Config();
  cfg.ServerURL = "https://user:s3cr3t@127.0.0.1:" + std::to_string(server_->Port()) + "/api";
  auto medium = Medium(cfg);
  ASSERT_TRUE(medium);
  (void)medium->SendBytes(kJobsPath, "POST", "x");  // the outcome does not matter here
  EXPECT_FALSE(logs->Contains("s3cr3t"));
  auto lines = logs->With("Sending bytes to server");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["parsed_url"],
            "https://user:xxxxx@127.0.0.1:" + std::to_string(server_->Port()) + "/api/v1/xdr-agent/agents/jobs");
}

TEST(HTTPMediumValidateTest, Table) {
  struct Case {
    std::string url;
    bool with_context;
    std::string error;  // "" when valid
  };
  const std::vector<Case> cases = {
      {"", true, "parse \"\": empty url"},
      {"host/path", true, "parse \"host/path\": invalid URI for request"},
      {"http://10.0.0.1", true, "server URL must use https"},
      {"http://api.example.com/", true, "server URL must use https"},
      {"ftp://127.0.0.1", true, "server URL must use https"},
      {"localhost:8080", true, "server URL must use https"},
      {"/v1/api", true, "server URL must use https"},
      {"https:///path", true, "server URL has no host"},
      {"https://h:80x", true, "parse \"https://h:80x\": invalid port after host"},
      {"https://h o", true, "parse \"https://h o\": invalid character in host name"},
      {"https://u:pw@h o", true, "parse \"https://u:xxxxx@h o\": invalid character in host name"},
      {"https://h/\x01", true, "parse \"https://h/\x01\": invalid control character in URL"},
      {"https://h/%zz", true, "parse \"https://h/%zz\": invalid URL escape"},
      {"https://[::1", true, "parse \"https://[::1\": missing ']' in host"},
      {"http://127.0.0.1", true, ""},
      {"http://127.9.8.7:8080/api", true, ""},
      {"http://LOCALHOST:1", true, ""},
      {"http://[::1]:8443", true, ""},
      {"https://h", true, ""},
      {"HTTPS://api.example.com/api/?a=b", true, ""},
      {"https://h", false, "context must be provided"},
      {"", false, "parse \"\": empty url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HTTPMediumConfig cfg;
    cfg.ServerURL = c.url;
    if (c.with_context) cfg.Context = runtime::Context::Background();
    auto err = cfg.Validate();
    EXPECT_EQ(err.message(), c.error);
    auto medium = NewHTTPMedium(cfg);
    EXPECT_EQ(medium.ok(), c.error.empty());
    if (!medium.ok()) {
      EXPECT_EQ(medium.error().message(), c.error);
    }
  }
}

// The credentials go where the client sends the bytes first: plain http to
// a loopback server only straight there or through a loopback proxy, set
// in the configuration, in the environment or on a client passed in.
// "0.0.0.0" is not a loopback host to the rule, yet a connection to it
// reaches this machine's stand-in proxy, so a request that went out would
// be seen there.
TEST_F(HTTPMediumTest, PlainHttpThroughAProxyOffTheLoopbackIsRefused) {
  auto proxy = testsupport::ConnectProxy::Start();
  auto plain = TestServer::StartHTTP();
  const std::string remote = "http://agent:s3cr3t@0.0.0.0:" + std::to_string(proxy->Port());
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(server_->Port()) + " HTTP/1.1";
  using Env = std::vector<std::pair<const char*, std::string>>;
  struct Case {
    const char* name;
    std::string proxy;  // "HTTPProxyURL"
    bool client_passed_in;
    Env env;
    std::string url;
    std::string error;       // "": made
    std::string proxy_line;  // what the proxy saw of one request, "" nothing
    size_t straight_to_plain;
  } cases[] = {
      {"configured proxy", remote, false, {}, plain->URL(), "server URL must use https", "", 0},
      {"configured proxy, client passed in", remote, true, {}, plain->URL(), "server URL must use https", "", 0},
      {"environment proxy", "", false, {{"HTTP_PROXY", remote}}, plain->URL(), "server URL must use https", "", 0},
      {"NO_PROXY names the host",
       "",
       false,
       {{"HTTP_PROXY", remote}, {"NO_PROXY", "127.0.0.1"}},
       plain->URL(),
       "",
       "",
       1},
      {"loopback proxy", proxy->URL(), false, {}, plain->URL(), "", "POST " + plain->URL() + "/v1/jobs HTTP/1.1", 0},
      {"https through the proxy off the loopback", remote, true, {}, server_->URL(), "", connect, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto logs = LogCapture::Install();
    std::vector<std::unique_ptr<testsupport::ScopedEnv>> env;
    for (const auto& [name, value] : c.env)
      env.push_back(std::make_unique<testsupport::ScopedEnv>(name, value.c_str()));
    const size_t lines_before = proxy->RequestLines().size();
    const size_t plain_before = plain->RequestCount();
    HTTPMediumConfig cfg = Config();
    cfg.ServerURL = c.url;
    cfg.HTTP.proxy_url = c.proxy;
    if (c.client_passed_in) cfg.HTTPClient = utils::NewHTTPClient(cfg.HTTP);
    if (!c.error.empty() && c.client_passed_in) {
      EXPECT_EQ(cfg.Validate().message(), c.error);
    }
    auto medium = NewHTTPMedium(cfg);
    if (!c.error.empty()) {
      ASSERT_FALSE(medium.ok());
      EXPECT_EQ(medium.error().message(), c.error);
    } else {
      ASSERT_TRUE(medium.ok()) << medium.error().message();
      (void)(*medium)->SendBytes("/v1/jobs", "POST", "x");  // the outcome does not matter here
    }
    auto lines = proxy->RequestLines();
    EXPECT_EQ(lines.size() - lines_before, c.proxy_line.empty() ? 0u : 1u);
    if (!c.proxy_line.empty() && lines.size() > lines_before) {
      EXPECT_EQ(lines.back(), c.proxy_line);
    }
    EXPECT_EQ(plain->RequestCount() - plain_before, c.straight_to_plain);
    EXPECT_FALSE(logs->Contains("s3cr3t"));
    EXPECT_FALSE(logs->Contains("intake-key-1"));
  }
}

// One medium serves the poller, the result sender and the certificate
// refresh at once; cookies set by any of them reach the others.
TEST_F(HTTPMediumTest, ConcurrentSendsShareTheMediumSafely) {
  auto medium = Medium(Config());
  ASSERT_TRUE(medium);
  server_->SetHandler([](const testsupport::ServerRequest& r) {
    return ServerReply::With(200, r.body, {{"Set-Cookie", "n=" + r.body + "; Path=/"}});
  });
  std::atomic<int> failures{0};
  {
    runtime::TaskGroup group;
    for (int t = 0; t < 4; ++t) {
      group.Go([&, t] {
        for (int i = 0; i < 25; ++i) {
          std::string body = std::to_string(t) + "-" + std::to_string(i);
          auto got = medium->SendBytes(kJobsPath, "POST", body);
          if (!got.ok() || *got != body) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server_->RequestCount(), 100u);
}

}  // namespace
}  // namespace cnc
