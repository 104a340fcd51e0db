#include <thread>

#include "delivery/buffer/testutil.h"
#include "delivery/shipper/http_transport.h"
#include "delivery/shipper/log_line.h"
#include "delivery/shipper/shipper.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_server.h"

using namespace testutil;

namespace shipper {
namespace {

struct Https {
  testsupport::TestCA ca = testsupport::TestCA::Create("pipeline test CA");
  std::unique_ptr<testsupport::TestServer> server = testsupport::TestServer::StartHTTPS(ca);
  testsupport::TempDir tmp;
  std::string ca_file;
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  Config cfg;
  std::unique_ptr<Shipper> ship;
  Https() {
    ca_file = tmp.File("ca.pem");
    ca.WriteCertFile(ca_file);
    std::tie(ctx, cancel) = runtime::WithCancel(runtime::Context::Background());
    cfg.Context = ctx;
    cfg.IntakeKey = "intake-key-1";
    cfg.URL = server->URL() + "/batch";
    ship = NewShipper(cfg, NewServerTransport({.ca_bundle_path = ca_file})).value();
  }
};

std::vector<event::RawEvent> Events(int n) {
  std::vector<event::RawEvent> v;
  for (int i = 0; i < n; ++i) v.push_back(Numbered(i));
  return v;
}

TEST(ShipperSettings, ValidateOrderAndDefaultURL) {
  Config none;
  EXPECT_EQ(none.Validate().message(), "intake key must be provided");
  Config no_ctx;
  no_ctx.IntakeKey = "k";
  EXPECT_EQ(no_ctx.Validate().message(), "context must be provided");
  EXPECT_EQ(NewShipper(no_ctx, std::make_shared<FakeTransport>()).error().message(), "context must be provided");
  Config ok;
  ok.IntakeKey = "k";
  ok.Context = runtime::Context::Background();
  auto made = NewShipper(ok, std::make_shared<FakeTransport>());
  ASSERT_TRUE(made.ok());
  EXPECT_EQ((*made)->config().URL, "https://intake.quelta.example/batch");
}

// The intake key travels in every body: a plain-http intake off the
// machine is refused at start, whatever set it (the file or INTAKEBATCHURL).
TEST(ShipperSettings, PlainHttpIntakeOnlyOnLoopback) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://intake.example/batch", true},
      {"HTTPS://intake.example/batch", true},
      {"http://127.0.0.1:8080/batch", true},
      {"http://127.200.3.4/batch", true},
      {"http://[::1]:9/batch", true},
      {"http://localhost/batch", true},
      {"http://LocalHost:80", true},
      {"http://intake.example/batch", false},
      {"http://128.0.0.1/batch", false},
      {"http://[::2]/batch", false},
      {"http://localhost.evil.example/b", false},
      {"http://127.0.0.1.evil.example/b", false},
      {"http://user:pw@intake.example/b", false},
      {"http://127.0.0.1@intake.example/b", false},
      {"ftp://127.0.0.1/b", false},
      {"intake.example/batch", false},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.IntakeKey = "k";
    cfg.Context = runtime::Context::Background();
    cfg.URL = c.url;
    auto ship = NewShipper(cfg, std::make_shared<FakeTransport>());
    EXPECT_EQ(ship.ok(), c.ok) << c.url;
    if (!ship.ok()) {
      EXPECT_EQ(ship.error().message().rfind("intake URL refused", 0), 0u) << ship.error().message();
      EXPECT_EQ(ship.error().message().find("pw"), std::string::npos) << ship.error().message();
    }
  }
}

TEST(ShipperPayload, ExactBytes) {
  std::vector<event::RawEvent> evs = {event::RawEvent(R"({"a":"<x>&"})"), event::RawEvent("")};
  EXPECT_EQ(EncodePayload("k\"ey", evs), R"({"intake_key":"k\"ey","jsons":["{\"a\":\"<x>&\"}",""]})");
  EXPECT_EQ(EncodePayload("k", {}), R"({"intake_key":"k","jsons":[]})");
}

TEST(ShipperHttps, BodyAndHeadersExact) {
  Https h;
  auto ack = h.ship->Send(Events(2));
  ASSERT_FALSE(ack.Error) << ack.Error.message();
  auto reqs = h.server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/batch");
  EXPECT_EQ(r.body, R"({"intake_key":"intake-key-1","jsons":["{\"n\":0,\"pad\":\"\"}","{\"n\":1,\"pad\":\"\"}"]})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("User-Agent"), DefaultUserAgent());
  EXPECT_EQ(r.Header("Authorization"), "");
  EXPECT_EQ(r.body.find('\n'), std::string::npos);
}

TEST(ShipperHttps, OutcomeByStatus) {
  struct Case {
    int status;
    bool retryable;
  } cases[] = {{200, false}, {204, false}, {400, false}, {401, false}, {413, false}, {404, false}, {408, true},
               {429, true},  {500, true},  {503, true},  {301, true},  {302, true},  {307, true}};
  Https h;
  for (const auto& c : cases) {
    auto logs = testsupport::LogCapture::Install();
    testsupport::ServerReply reply;
    reply.status = c.status;
    reply.body = c.status >= 300 ? "why " + std::to_string(c.status) : "";
    if (c.status >= 300 && c.status < 400)
      reply = testsupport::ServerReply::Redirect(c.status, h.server->URL() + "/elsewhere");
    size_t before = h.server->RequestCount();
    h.server->Enqueue(reply);
    auto ack = h.ship->Send(Events(1));
    EXPECT_EQ(h.server->RequestCount(), before + 1) << c.status << ": redirects must not be followed";
    EXPECT_EQ(ack.Retryable, c.retryable) << c.status;
    if (c.status < 300) {
      EXPECT_FALSE(ack.Error) << c.status;
      EXPECT_EQ(logs->Count("HTTP request to send logs to QUELTAIO failed"), 0u);
      continue;
    }
    ASSERT_TRUE(ack.Error) << c.status;
    EXPECT_TRUE(ack.Error.Is(ErrRequestFailed()));
    ASSERT_TRUE(ack.Request);
    EXPECT_EQ(ack.Request->StatusCode, c.status);
    if (c.status >= 400) {
      EXPECT_EQ(ack.Error.message(),
                "Request failed with status " + std::to_string(c.status) + ": why " + std::to_string(c.status));
    }
    auto l = logs->With("HTTP request to send logs to QUELTAIO failed");
    ASSERT_EQ(l.size(), 1u) << c.status;
    EXPECT_EQ(l[0]["level"], "error");
    EXPECT_EQ(l[0]["StatusCode"], c.status);
  }
}

TEST(ShipperHttps, ErrorBodyIsCappedAt64KiB) {
  Https h;
  h.server->Enqueue({.status = 500, .body = std::string(200000, 'e')});
  auto ack = h.ship->Send(Events(1));
  ASSERT_TRUE(ack.Request);
  ASSERT_TRUE(ack.Request->Body);
  EXPECT_EQ(ack.Request->Body->size(), 64u * 1024);
  // The connection stays usable after the rest was drained.
  auto ok = h.ship->Send(Events(1));
  EXPECT_FALSE(ok.Error);
}

TEST(ShipperHttps, TransportFailuresAreRetryable) {
  auto logs = testsupport::LogCapture::Install();
  Https h;
  h.server->Enqueue({.drop = true});
  auto dropped = h.ship->Send(Events(1));
  EXPECT_TRUE(dropped.Error);
  EXPECT_TRUE(dropped.Retryable);
  // An untrusted server certificate.
  Config other = h.cfg;
  auto strict = NewShipper(other, NewServerTransport({})).value();
  auto untrusted = strict->Send(Events(1));
  EXPECT_TRUE(untrusted.Error);
  EXPECT_TRUE(untrusted.Retryable);
  EXPECT_EQ(logs->Count("HTTP request to send logs to QUELTAIO failed"), 2u);
}

TEST(ShipperHttps, MalformedURLKeepsTheBatch) {
  Https h;
  for (std::string url : {"ht!tp://bad url", "https://[::1"}) {
    // Made past the checks of NewShipper: the send itself must cope.
    Config bad = h.cfg;
    bad.URL = url;
    auto ack = Shipper(bad, h.ship->HTTPClient).Send(Events(1));
    EXPECT_TRUE(ack.Error) << url;
    EXPECT_TRUE(ack.Retryable) << url;
  }
}

TEST(ShipperHttps, CancelledContextEndsARequestInFlight) {
  auto logs = testsupport::LogCapture::Install();
  Https h;
  h.server->Enqueue({.hang = true});
  std::thread canceller([&] {
    h.server->WaitForRequests(1, std::chrono::milliseconds(5000));
    h.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto ack = h.ship->Send(Events(1));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(ack.Error);
  EXPECT_TRUE(ack.Retryable);
  EXPECT_TRUE(ack.Error.Is(runtime::Canceled())) << ack.Error.message();
  EXPECT_EQ(logs->Count("HTTP request to send logs to QUELTAIO failed"), 1u);
}

// ---- The intake client is the agent's server client ----

// No proxy from the machine unless a test sets one; the host's root store
// is whatever file a test names.
struct ServerClientFixture : Https {
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env;
  std::unique_ptr<testsupport::ConnectProxy> proxy = testsupport::ConnectProxy::Start();
  ServerClientFixture() {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      env.push_back(std::make_unique<testsupport::ScopedEnv>(v, nullptr));
    }
    SystemRoots("/nonexistent/system-roots.pem");
  }
  void SystemRoots(const std::string& file) { Env("SSL_CERT_FILE", file); }
  void Env(const char* name, const std::string& value) {
    env.push_back(std::make_unique<testsupport::ScopedEnv>(name, value.c_str()));
  }
  std::unique_ptr<Shipper> With(const utils::HTTPSettings& settings) {
    return NewShipper(cfg, NewServerTransport(settings)).value();
  }
  std::string ConnectLine() const { return "CONNECT 127.0.0.1:" + std::to_string(server->Port()) + " HTTP/1.1"; }
};

TEST(ShipperServerClient, UnreadableBundleIsLoggedAndTheOtherRootsStillServe) {
  ServerClientFixture f;
  f.SystemRoots(f.ca_file);  // the test CA is in the host's store
  auto logs = testsupport::LogCapture::Install();
  auto ship = f.With({.ca_bundle_path = f.tmp.File("missing.pem")});
  EXPECT_EQ(logs->Count("unable to read CA bundle file"), 1u);
  for (int i = 0; i < 2; ++i) {
    auto ack = ship->Send(Events(1));
    EXPECT_FALSE(ack.Error) << ack.Error.message();
  }
  EXPECT_EQ(f.server->RequestCount(), 2u);
}

TEST(ShipperServerClient, UnparsableProxyIsLoggedWithoutItsTextAndTheEnvironmentProxyServes) {
  ServerClientFixture f;
  f.Env("HTTPS_PROXY", f.proxy->URL());
  auto logs = testsupport::LogCapture::Install();
  auto ship = f.With({.proxy_url = "http://[::1", .ca_bundle_path = f.ca_file});
  EXPECT_EQ(logs->Count("invalid proxy URL provided, not using proxy"), 1u);
  EXPECT_FALSE(logs->Contains("[::1"));
  auto ack = ship->Send(Events(1));
  EXPECT_FALSE(ack.Error) << ack.Error.message();
  EXPECT_EQ(f.proxy->RequestLines(), std::vector<std::string>{f.ConnectLine()});
}

TEST(ShipperServerClient, NoProxyNeverBypassesTheConfiguredProxy) {
  ServerClientFixture f;
  f.Env("NO_PROXY", "127.0.0.1,localhost");
  f.Env("no_proxy", "*");
  auto ship = f.With({.proxy_url = f.proxy->URL(), .ca_bundle_path = f.ca_file});
  auto ack = ship->Send(Events(1));
  EXPECT_FALSE(ack.Error) << ack.Error.message();
  EXPECT_EQ(f.proxy->RequestLines(), std::vector<std::string>{f.ConnectLine()});
  EXPECT_EQ(f.server->RequestCount(), 1u);
}

// The key is in every body: a plain-http intake on the loopback is
// refused at start when the batches would go through a proxy off the
// loopback, set in the configuration or in the environment. "0.0.0.0" is
// not a loopback host to the rule, yet a connection to it reaches this
// machine's stand-in proxy, so a batch that went out would be seen there.
TEST(ShipperServerClient, PlainHttpIntakeThroughAProxyOffTheLoopbackIsRefusedAtStart) {
  ServerClientFixture f;
  auto plain = testsupport::TestServer::StartHTTP();
  const std::string remote = "http://agent:s3cr3t@0.0.0.0:" + std::to_string(f.proxy->Port());
  const std::string refused =
      "intake URL refused: plain http to \"127.0.0.1\" through the proxy \"0.0.0.0\" refused: the URL must be "
      "https unless its host and the proxy's are loopback (127.0.0.0/8, ::1, localhost)";
  using Env = std::vector<std::pair<const char*, std::string>>;
  struct Case {
    const char* name;
    std::string proxy;  // "HTTPProxyURL"
    Env env;
    std::string url;
    std::string error;         // "": made
    std::string proxy_line;    // what the proxy saw of one batch, "" nothing
    size_t straight_to_plain;  // batches the plain server had
  } cases[] = {
      {"configured proxy", remote, {}, plain->URL() + "/batch", refused, "", 0},
      {"environment proxy", "", {{"HTTP_PROXY", remote}}, plain->URL() + "/batch", refused, "", 0},
      {"environment proxy, NO_PROXY names the host",
       "",
       {{"HTTP_PROXY", remote}, {"NO_PROXY", "127.0.0.1"}},
       plain->URL() + "/batch",
       "",
       "",
       1},
      {"loopback proxy",
       f.proxy->URL(),
       {},
       plain->URL() + "/batch",
       "",
       "POST " + plain->URL() + "/batch HTTP/1.1",
       0},
      {"https through the proxy off the loopback", remote, {}, f.server->URL() + "/batch", "", f.ConnectLine(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto logs = testsupport::LogCapture::Install();
    std::vector<std::unique_ptr<testsupport::ScopedEnv>> env;
    for (const auto& [name, value] : c.env)
      env.push_back(std::make_unique<testsupport::ScopedEnv>(name, value.c_str()));
    const size_t lines_before = f.proxy->RequestLines().size();
    const size_t plain_before = plain->RequestCount();
    Config cfg = f.cfg;
    cfg.URL = c.url;
    auto ship = NewShipper(cfg, NewServerTransport({.proxy_url = c.proxy, .ca_bundle_path = f.ca_file}));
    if (!c.error.empty()) {
      ASSERT_FALSE(ship.ok());
      EXPECT_EQ(ship.error().message(), c.error);
    } else {
      ASSERT_TRUE(ship.ok()) << ship.error().message();
      (void)(*ship)->Send(Events(1));  // through a loopback proxy that only tunnels: a 405
    }
    auto lines = f.proxy->RequestLines();
    EXPECT_EQ(lines.size() - lines_before, c.proxy_line.empty() ? 0u : 1u);
    if (!c.proxy_line.empty() && lines.size() > lines_before) {
      EXPECT_EQ(lines.back(), c.proxy_line);
    }
    EXPECT_EQ(plain->RequestCount() - plain_before, c.straight_to_plain);
    EXPECT_FALSE(logs->Contains("s3cr3t"));
    EXPECT_FALSE(logs->Contains(f.cfg.IntakeKey));
  }
}

TEST(ShipperServerClient, CompiledInRootsAreTrusted) {
  ServerClientFixture f;  // no system roots at all
  const std::string none = "/nonexistent/system-roots.pem";
  auto plain = NewServerTransport({});
  EXPECT_EQ(plain->client().TLS().Count(), 4u);  // the four compiled-in roots, nothing else
  EXPECT_EQ(plain->client().TLS().Count(), utils::LoadTLSConfigFrom("", none).Count());
  auto with_bundle = NewServerTransport({.ca_bundle_path = f.ca_file});
  EXPECT_EQ(with_bundle->client().TLS().Count(), 5u);
  // The same store decides the handshake: without the bundle the test CA is unknown.
  auto ack = NewShipper(f.cfg, plain).value()->Send(Events(1));
  ASSERT_TRUE(ack.Error);
  EXPECT_NE(ack.Error.message().find("certificate"), std::string::npos) << ack.Error.message();
}

TEST(ShipperServerClient, PasswordsNeverAppearInErrorsOrLogs) {
  ServerClientFixture f;
  const std::string closed = std::to_string(testsupport::UnusedLoopbackPort());
  struct Case {
    const char* name;
    std::string url;
    std::string proxy;
    std::string masked;  // what the error shows instead, "" when nothing
  } cases[] = {
      {"URL", "https://user:s3cr3t@127.0.0.1:" + closed + "/batch", "", "user:xxxxx@"},
      {"proxy", f.server->URL() + "/batch", "http://agent:s3cr3t@127.0.0.1:" + closed, ""},
  };
  for (const auto& c : cases) {
    auto logs = testsupport::LogCapture::Install();
    f.cfg.URL = c.url;
    auto ack = f.With({.proxy_url = c.proxy, .ca_bundle_path = f.ca_file})->Send(Events(1));
    ASSERT_TRUE(ack.Error) << c.name;
    EXPECT_TRUE(ack.Retryable) << c.name;
    EXPECT_EQ(ack.Error.message().find("s3cr3t"), std::string::npos) << c.name << ": " << ack.Error.message();
    if (!c.masked.empty()) {
      EXPECT_NE(ack.Error.message().find(c.masked), std::string::npos) << c.name << ": " << ack.Error.message();
    }
    EXPECT_EQ(logs->Count("HTTP request to send logs to QUELTAIO failed"), 1u) << c.name;
    EXPECT_FALSE(logs->Contains("s3cr3t")) << c.name;
  }
}

// ---- Single log lines ----

TEST(LogLineSender, MadeOnlyWithAKeyAndAnAcceptedURL) {
  struct Case {
    const char* name;
    LogLineSettings settings;
    bool made;
    std::string url;  // where the line went
  } cases[] = {
      {"no key", {"", "https://intake.test/batch", {}}, false, ""},
      {"plain http off the host", {"K", "http://intake.test/batch", {}}, false, ""},
      {"https", {"K", "https://intake.test/batch", {}}, true, "https://intake.test/batch"},
      {"loopback http", {"K", "http://127.0.0.1:1/batch", {}}, true, "http://127.0.0.1:1/batch"},
      {"default URL", {"K", "", {}}, true, "https://intake.quelta.example/batch"},
  };
  for (const auto& c : cases) {
    auto http = std::make_shared<FakeTransport>();
    auto sender = LogLineSender::New(runtime::Context::Background(), c.settings, http);
    ASSERT_EQ(sender != nullptr, c.made) << c.name;
    if (!sender) continue;
    sender->Send("a line", "warn");
    auto sent = http->Attempts();
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].url, c.url) << c.name;
  }
}

TEST(LogLineSender, OneEventBatchWithTheLineItsLevelAndProperties) {
  auto http = std::make_shared<FakeTransport>();
  http->script = {Status(503)};  // refused once: never tried again
  auto sender = LogLineSender::New(runtime::Context::Background(), {"K", "https://intake.test/batch", {}}, http);
  ASSERT_TRUE(sender);
  json::Value props = json::Value::object();
  props["AgentVersion"] = "1.2.3";
  sender->Send("first", "error", &props);
  sender->Send("second", "info");
  auto sent = http->Attempts();
  ASSERT_EQ(sent.size(), 2u);
  std::vector<nlohmann::json> events;
  for (const auto& r : sent) {
    auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["intake_key"], "K");
    ASSERT_EQ(body["jsons"].size(), 1u);
    events.push_back(nlohmann::json::parse(body["jsons"][0].get<std::string>()));
  }
  EXPECT_EQ(events[0]["event"]["reason"], "first");
  EXPECT_EQ(events[0]["log"]["level"], "error");
  EXPECT_EQ(events[0]["log"]["logger"], "QUELTA-IO-Endpoint");
  EXPECT_EQ(events[0]["event"]["provider"], "QUELTA-IO-Endpoint");
  EXPECT_EQ(events[0]["event"]["kind"], "event");
  EXPECT_EQ(events[0]["event"]["category"], nlohmann::json({"host"}));
  EXPECT_EQ(events[0]["action"]["properties"], nlohmann::json({{"AgentVersion", "1.2.3"}}));
  EXPECT_TRUE(events[0].contains("@timestamp"));
  EXPECT_EQ(events[1]["event"]["reason"], "second");
  EXPECT_EQ(events[1]["log"]["level"], "info");
  EXPECT_FALSE(events[1].contains("action") && events[1]["action"].contains("properties"))
      << "properties of an earlier line";
}

}  // namespace
}  // namespace shipper
