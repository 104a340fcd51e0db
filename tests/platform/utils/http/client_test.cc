#include "platform/utils/http/http.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "kit/runtime/task.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_server.h"

namespace utils {
namespace {

using testsupport::ConnectProxy;
using testsupport::ServerReply;
using testsupport::TempDir;
using testsupport::TestCA;
using testsupport::TestServer;

using EnvVar = testsupport::ScopedEnv;

const TestCA& CA() {
  static const TestCA ca = TestCA::Create("agent test CA");
  return ca;
}

class HTTPClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No proxy from the machine's environment unless a test sets one.
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      env_.emplace_back(std::make_unique<EnvVar>(v, nullptr));
    }
    bundle_ = dir_.File("ca.pem");
    CA().WriteCertFile(bundle_);
    server_ = TestServer::StartHTTPS(CA());
  }
  void TearDown() override { server_->Stop(); }

  // A client trusting the test CA (no system roots, so nothing else).
  std::shared_ptr<HTTPClient> Client(bool keep_alive = true) {
    HTTPClientSettings s;
    s.keep_alive = keep_alive;
    s.tls = LoadTLSConfigFrom(bundle_, "/nonexistent/system-roots.pem");
    return std::make_shared<HTTPClient>(std::move(s));
  }
  HTTPRequest Get(const std::string& path) {
    HTTPRequest r;
    r.url = server_->URL() + path;
    return r;
  }

  std::vector<std::unique_ptr<EnvVar>> env_;
  TempDir dir_;
  std::string bundle_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(HTTPClientTest, PostCarriesMethodBodyAndCanonicalHeaders) {
  server_->Enqueue(ServerReply::With(201, "created", {{"x-reply-header", "v1"}}));
  HTTPRequest req;
  req.method = "POST";
  req.url = server_->URL() + "/api/v1/intake?x=1";
  req.body = R"({"intake_key":"k","jsons":[]})";
  req.headers = {{"content-type", "application/json"},
                 {"Quelta-Agent-ID", "agent-1"},
                 {"user-agent", "QUELTAEndpointAgent/v1"},
                 {"x-empty", ""}};
  auto resp = Client()->Do(runtime::Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "created");
  EXPECT_EQ(resp->Header("X-Reply-Header"), "v1");
  EXPECT_EQ(resp->Header("x-reply-header"), "v1");
  ASSERT_FALSE(resp->headers.empty());

  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& got = reqs[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/api/v1/intake?x=1");
  EXPECT_EQ(got.path, "/api/v1/intake");
  EXPECT_EQ(got.body, req.body);
  // Names travel canonically capitalised, exactly as written here.
  auto has_exact = [&](const std::string& name, const std::string& value) {
    for (const auto& [k, v] : got.headers) {
      if (k == name) return v == value;
    }
    return false;
  };
  EXPECT_TRUE(has_exact("Content-Type", "application/json"));
  EXPECT_TRUE(has_exact("Quelta-Agent-Id", "agent-1"));
  EXPECT_TRUE(has_exact("User-Agent", "QUELTAEndpointAgent/v1"));
  EXPECT_TRUE(has_exact("X-Empty", ""));
  EXPECT_EQ(got.Header("Expect"), "");
}

TEST(CanonicalHeaderKeyTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"quelta-agent-id", "Quelta-Agent-Id"},
      {"Quelta-Agent-ID", "Quelta-Agent-Id"},
      {"CONTENT-TYPE", "Content-Type"},
      {"user-agent", "User-Agent"},
      {"x", "X"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"bad name", "bad name"},
      {"x_y-z", "X_y-Z"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST_F(HTTPClientTest, HeaderWithLineBreakOrNulIsRefusedBeforeSending) {
  struct Case {
    std::string name, value;
  };
  const Case cases[] = {
      {"Authorization", "IntakeKey secret\r\nX-Injected: 1"},
      {"Authorization", "IntakeKey secret\nX-Injected: 1"},
      {"Authorization", "IntakeKey secret\rX"},
      {"Authorization", std::string("IntakeKey secret\0tail", 21)},
      {"Bad Name", "v"},
      {"Bad:Name", "v"},
      {"", "v"},
  };
  auto client = Client();
  for (const auto& c : cases) {
    HTTPRequest req = Get("/x");
    req.headers = {{c.name, c.value}};
    auto resp = client->Do(runtime::Context::Background(), req);
    ASSERT_FALSE(resp.ok()) << c.name;
    EXPECT_TRUE(resp.error().Is(ErrInvalidHeader())) << resp.error().message();
    EXPECT_EQ(resp.error().message().find("secret"), std::string::npos) << resp.error().message();
  }
  EXPECT_EQ(server_->RequestCount(), 0u);
  EXPECT_EQ(server_->ConnectionCount(), 0u);
  // Tabs and other text are fine.
  EXPECT_FALSE(ValidateHeader("X-Ok", "a\tb c;d=\"e\""));
}

TEST_F(HTTPClientTest, PooledClientReusesOneConnection) {
  auto client = Client(true);
  constexpr int kN = 5;
  for (int i = 0; i < kN; ++i) {
    auto resp = client->Do(runtime::Context::Background(), Get("/n" + std::to_string(i)));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
  }
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), static_cast<size_t>(kN));
  EXPECT_EQ(server_->ConnectionCount(), 1u);
  for (const auto& r : reqs) EXPECT_EQ(r.connection, 1);
}

TEST_F(HTTPClientTest, NoKeepAliveClientOpensANewConnectionPerRequest) {
  auto client = Client(false);
  constexpr int kN = 5;
  for (int i = 0; i < kN; ++i) {
    auto resp = client->Do(runtime::Context::Background(), Get("/n"));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
  }
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), static_cast<size_t>(kN));
  EXPECT_EQ(server_->ConnectionCount(), static_cast<size_t>(kN));
  for (int i = 0; i < kN; ++i) EXPECT_EQ(reqs[i].connection, i + 1);
}

TEST_F(HTTPClientTest, ConcurrentRequestsShareOnePooledClient) {
  auto client = Client(true);
  server_->SetHandler([](const testsupport::ServerRequest& r) {
    ServerReply reply;
    reply.body = r.path;
    return reply;
  });
  constexpr int kThreads = 6, kEach = 5;
  std::atomic<int> ok{0};
  {
    runtime::TaskGroup g;
    for (int t = 0; t < kThreads; ++t) {
      g.Go([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
          auto resp = client->Do(runtime::Context::Background(), Get(path));
          if (resp.ok() && resp->body == path) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kThreads * kEach);
  // Connections are reused across requests, never more than one per thread.
  EXPECT_LE(server_->ConnectionCount(), static_cast<size_t>(kThreads));
}

TEST_F(HTTPClientTest, PooledClientOpensAtMostOneHundredConnectionsPerHost) {
  auto plain = TestServer::StartHTTP();
  plain->SetHandler([](const testsupport::ServerRequest&) { return ServerReply::Hang(); });
  auto client = Client(true);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  constexpr int kRequests = 101;
  std::atomic<int> canceled{0};
  {
    runtime::TaskGroup g;
    for (int i = 0; i < kRequests; ++i) {
      g.Go([&, c = ctx] {
        HTTPRequest req;
        req.url = plain->URL() + "/wait";
        auto resp = client->Do(c, req);
        if (!resp.ok() && resp.error().Is(runtime::Canceled())) ++canceled;
      });
    }
    ASSERT_TRUE(plain->WaitForRequests(100, std::chrono::seconds(60)));
    // The last request waits for a free slot instead of opening a 101st connection.
    EXPECT_FALSE(plain->WaitForRequests(101, std::chrono::milliseconds(500)));
    cancel();
  }
  EXPECT_EQ(canceled.load(), kRequests);
  EXPECT_EQ(plain->ConnectionCount(), 100u);
}

TEST_F(HTTPClientTest, CancellingTheContextEndsARequestInFlight) {
  // Plain HTTP too: with nothing more arriving on the socket, only the
  // cancellation itself can end the wait.
  auto plain = TestServer::StartHTTP();
  for (TestServer* server : {server_.get(), plain.get()}) {
    server->Enqueue(ServerReply::Hang());
    auto client = Client();
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    std::thread canceller([&, c = cancel] {
      if (server->WaitForRequests(1, std::chrono::seconds(30))) c();
    });
    HTTPRequest req;
    req.url = server->URL() + "/hang";
    auto resp = client->Do(ctx, req);
    canceller.join();
    ASSERT_FALSE(resp.ok());
    // Not the client's 180 s limit: the cancellation itself ended it.
    EXPECT_TRUE(resp.error().Is(runtime::Canceled())) << resp.error().message();
    // The client is still usable afterwards.
    req.url = server->URL() + "/after";
    auto again = client->Do(runtime::Context::Background(), req);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->body, "ok");
  }
}

TEST_F(HTTPClientTest, AlreadyCancelledContextSendsNothing) {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  cancel();
  auto resp = Client()->Do(ctx, Get("/x"));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(runtime::Canceled()));
  EXPECT_EQ(server_->ConnectionCount(), 0u);
}

TEST_F(HTTPClientTest, ContextDeadlineAndClientLimitEndAHungRequest) {
  server_->SetHandler([](const testsupport::ServerRequest&) { return ServerReply::Hang(); });
  auto client = Client();
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), std::chrono::milliseconds(200));
  auto resp = client->Do(ctx, Get("/hang"));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(runtime::DeadlineExceeded())) << resp.error().message();
  cancel();

  client->SetTimeout(std::chrono::milliseconds(300));
  resp = client->Do(runtime::Context::Background(), Get("/hang"));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(runtime::DeadlineExceeded())) << resp.error().message();
  EXPECT_NE(resp.error().message().find("Client.Timeout"), std::string::npos) << resp.error().message();
}

TEST_F(HTTPClientTest, TimeLimitCoversTheWholeExchangeEvenWhileDataArrives) {
  // 200 bytes at one per 10 ms: data keeps coming for 2 s, past the limit.
  ServerReply slow = ServerReply::With(200, std::string(200, 'd'));
  slow.trickle = std::chrono::milliseconds(10);
  server_->Enqueue(slow);
  auto client = Client();
  client->SetTimeout(std::chrono::milliseconds(500));
  auto resp = client->Do(runtime::Context::Background(), Get("/slow"));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(runtime::DeadlineExceeded())) << resp.error().message();
}

TEST_F(HTTPClientTest, CompressedBodiesAreDecodedAndTheCapAppliesToDecodedBytes) {
  const std::string text(50000, 'z');
  const std::string gz = testsupport::Gzip(text);
  ASSERT_LT(gz.size(), 1000u);
  ServerReply compressed = ServerReply::With(200, gz, {{"Content-Encoding", "gzip"}});
  server_->Enqueue(compressed);
  server_->Enqueue(compressed);
  auto client = Client();
  auto resp = client->Do(runtime::Context::Background(), Get("/gz"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, text);
  EXPECT_NE(server_->Requests()[0].Header("Accept-Encoding").find("gzip"), std::string::npos);

  HTTPRequest capped = Get("/gz");
  capped.max_response_body = 10000;
  resp = client->Do(runtime::Context::Background(), capped);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(ErrResponseTooLarge())) << resp.error().message();
}

TEST_F(HTTPClientTest, BodyCapAcceptsUpToTheLimit) {
  server_->SetHandler([](const testsupport::ServerRequest&) { return ServerReply::With(200, std::string(1000, 'b')); });
  auto client = Client();
  for (auto [cap, ok] : {std::pair<size_t, bool>{1000, true}, {999, false}, {0, true}}) {
    HTTPRequest req = Get("/b");
    req.max_response_body = cap;
    auto resp = client->Do(runtime::Context::Background(), req);
    EXPECT_EQ(resp.ok(), ok) << cap;
    if (resp.ok()) {
      EXPECT_EQ(resp->body.size(), 1000u);
    }
  }
}

TEST_F(HTTPClientTest, RedirectsAreFollowed) {
  server_->Enqueue(ServerReply::Redirect(302, "/final"));
  server_->Enqueue(ServerReply::With(200, "landed"));
  server_->Enqueue(ServerReply::Redirect(303, server_->URL() + "/see-other"));
  server_->Enqueue(ServerReply::With(200, "seen"));
  auto client = Client();
  auto resp = client->Do(runtime::Context::Background(), Get("/start"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "landed");

  HTTPRequest post = Get("/post");
  post.method = "POST";
  post.body = "payload";
  resp = client->Do(runtime::Context::Background(), post);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "seen");
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].path, "/final");
  EXPECT_EQ(reqs[3].method, "GET");  // 303 turns a POST into a GET
  EXPECT_EQ(reqs[3].body, "");
}

TEST_F(HTTPClientTest, ServerClosingAKeptConnectionLeadsToANewOne) {
  ServerReply closing = ServerReply::With(200, "bye");
  closing.close = true;
  server_->Enqueue(closing);
  auto client = Client(true);
  for (const char* path : {"/a", "/b", "/c"}) {
    auto resp = client->Do(runtime::Context::Background(), Get(path));
    ASSERT_TRUE(resp.ok()) << path << ": " << resp.error().message();
  }
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].connection, 1);
  EXPECT_EQ(reqs[1].connection, 2);
  EXPECT_EQ(reqs[2].connection, 2);
}

TEST_F(HTTPClientTest, RefusedConnectionIsAnError) {
  HTTPRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(testsupport::UnusedLoopbackPort()) + "/x";
  auto resp = Client()->Do(runtime::Context::Background(), req);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("connect"), std::string::npos) << resp.error().message();
}

TEST_F(HTTPClientTest, DroppedConnectionIsAnError) {
  server_->Enqueue(ServerReply::Drop());
  auto resp = Client(false)->Do(runtime::Context::Background(), Get("/drop"));
  EXPECT_FALSE(resp.ok());
}

// ---- Roots ----

TEST_F(HTTPClientTest, ServerFromUnknownCAIsRefused) {
  HTTPClientSettings s;
  s.tls = LoadTLSConfigFrom("", "/nonexistent/system-roots.pem");
  HTTPClient client(std::move(s));
  auto resp = client.Do(runtime::Context::Background(), Get("/x"));
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("certificate"), std::string::npos) << resp.error().message();
  // The verifier's own verdict, so an operator can tell an unknown issuer
  // from an expired certificate or a wrong name.
  EXPECT_NE(resp.error().message().find("certificate verify result: "), std::string::npos) << resp.error().message();
  EXPECT_NE(resp.error().message().find("issuer"), std::string::npos) << resp.error().message();
  EXPECT_EQ(server_->RequestCount(), 0u);

  // The host's own store does not know the throw-away CA either.
  HTTPClientSettings sys;
  sys.tls = LoadTLSConfigFrom("");
  EXPECT_FALSE(HTTPClient(std::move(sys)).Do(runtime::Context::Background(), Get("/x")).ok());
}

TEST_F(HTTPClientTest, CustomBundleFromTheSettingsIsTrusted) {
  HTTPSettings settings{.ca_bundle_path = bundle_};
  auto resp = NewHTTPClient(settings)->Do(runtime::Context::Background(), Get("/x"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  resp = NewHTTPClientNoKeepAlive(settings)->Do(runtime::Context::Background(), Get("/x"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
}

// A server that asks for a client certificate (the container engine over
// TLS) takes the one issued by its client CA and refuses a handshake
// without one or with one from another CA.
TEST_F(HTTPClientTest, ClientCertificateIsPresentedWhenTheServerAsksForIt) {
  const TestCA client_ca = TestCA::Create("client CA");
  const TestCA stranger = TestCA::Create("stranger CA");
  auto engine = TestServer::StartHTTPS(CA(), {.client_ca = &client_ca});
  auto load = [&](const TestCA::Leaf& leaf, const std::string& name) {
    auto c = LoadClientCertificate(dir_.Write(name + "-cert.pem", leaf.cert_pem),
                                   dir_.Write(name + "-key.pem", leaf.key_pem));
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : nullptr;
  };
  struct Case {
    const char* name;
    std::shared_ptr<const ClientCertificate> certificate;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"none", nullptr, false},
      {"issued by the client CA", load(client_ca.IssueClient("agent-7"), "good"), true},
      {"issued by another CA", load(stranger.IssueClient("intruder"), "bad"), false},
  };
  for (const auto& c : cases) {
    HTTPClientSettings s;
    s.tls = LoadTLSConfigFrom(bundle_, "/nonexistent/system-roots.pem");
    s.client_certificate = c.certificate;
    HTTPClient client(std::move(s));
    const size_t before = engine->RequestCount();
    HTTPRequest req;
    req.url = engine->URL() + "/_ping";
    auto resp = client.Do(runtime::Context::Background(), req);
    EXPECT_EQ(resp.ok(), c.accepted) << c.name << ": " << (resp.ok() ? "accepted" : resp.error().message());
    ASSERT_EQ(engine->RequestCount(), before + (c.accepted ? 1 : 0)) << c.name;
    if (c.accepted) {
      EXPECT_EQ(engine->Requests().back().client_cn, "agent-7");
    }
  }
  // An ordinary server never asks, and a client with a certificate still works.
  HTTPClientSettings s;
  s.tls = LoadTLSConfigFrom(bundle_, "/nonexistent/system-roots.pem");
  s.client_certificate = cases[1].certificate;
  auto plain = HTTPClient(std::move(s)).Do(runtime::Context::Background(), Get("/x"));
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(server_->Requests().back().client_cn, "");
}

TEST_F(HTTPClientTest, ClientCertificateFilesThatCannotServe) {
  const TestCA::Leaf leaf = CA().IssueClient("agent");
  const TestCA::Leaf other = CA().IssueClient("other");
  // The same key, encrypted: it would need a password, which is never asked for.
  std::string encrypted_key;
  {
    BIO* in = BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    ASSERT_NE(key, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    char pass[] = "secret";
    ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, pass), 1);
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    encrypted_key.assign(data, static_cast<size_t>(n));
    BIO_free(out);
    EVP_PKEY_free(key);
  }
  const std::string cert = dir_.Write("cert.pem", leaf.cert_pem);
  const std::string key = dir_.Write("key.pem", leaf.key_pem);
  struct Case {
    const char* name;
    std::string cert_file, key_file, error;
  };
  const std::vector<Case> cases = {
      {"missing certificate", dir_.File("absent.pem"), key,
       "open " + dir_.File("absent.pem") + ": No such file or directory"},
      {"missing key", cert, dir_.File("absent.pem"), "open " + dir_.File("absent.pem") + ": No such file or directory"},
      {"no certificate in the file", dir_.Write("junk.pem", "not a certificate\n"), key,
       "no certificate in " + dir_.File("junk.pem")},
      {"no key in the file", cert, cert, "no usable private key in " + cert},
      {"encrypted key", cert, dir_.Write("enc.pem", encrypted_key), "no usable private key in " + dir_.File("enc.pem")},
      {"another certificate's key", cert, dir_.Write("other-key.pem", other.key_pem),
       "the private key in " + dir_.File("other-key.pem") + " is not the key of the certificate in " + cert},
  };
  for (const auto& c : cases) {
    auto got = LoadClientCertificate(c.cert_file, c.key_file);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
  // The leaf followed by its chain loads.
  EXPECT_TRUE(LoadClientCertificate(dir_.Write("chain.pem", leaf.cert_pem + CA().CertPEM()), key).ok());
}

// Roots of one file only: the peer's own CA, nothing of the system's or ours.
TEST_F(HTTPClientTest, RootsOfOneFileOnly) {
  auto only = LoadTLSConfigOnly(bundle_);
  ASSERT_TRUE(only.ok()) << only.error().message();
  EXPECT_EQ(only->Count(), 1u);
  HTTPClientSettings s;
  s.tls = *only;
  auto resp = HTTPClient(std::move(s)).Do(runtime::Context::Background(), Get("/x"));
  EXPECT_TRUE(resp.ok()) << resp.error().message();

  EXPECT_EQ(LoadTLSConfigOnly(dir_.File("absent.pem")).error().message(),
            "open " + dir_.File("absent.pem") + ": No such file or directory");
  const std::string empty = dir_.Write("empty.pem", "");
  EXPECT_EQ(LoadTLSConfigOnly(empty).error().message(), "no certificate in " + empty);
}

TEST_F(HTTPClientTest, RootStoreHoldsSystemCompiledInAndBundleCertificates) {
  const std::string none = "/nonexistent/system-roots.pem";
  EXPECT_EQ(LoadTLSConfigFrom("", none).Count(), 4u);  // the four compiled-in roots
  EXPECT_EQ(LoadTLSConfigFrom(bundle_, none).Count(), 5u);
  std::string two = dir_.Write("two.pem", TestCA::Create("a").CertPEM() + TestCA::Create("b").CertPEM());
  EXPECT_EQ(LoadTLSConfigFrom(two, none).Count(), 6u);
  std::string sys = dir_.Write("sys.pem", TestCA::Create("s").CertPEM());
  EXPECT_EQ(LoadTLSConfigFrom("", sys).Count(), 5u);
}

// Clients share one parse of the system roots while the file stays the
// same; a changed file is read again.
TEST_F(HTTPClientTest, SystemRootsAreParsedOnceWhileTheFileIsUnchanged) {
  std::string sys = dir_.Write("shared-sys.pem", TestCA::Create("s1").CertPEM());
  TLSConfig a = LoadTLSConfigFrom("", sys);
  TLSConfig b = LoadTLSConfigFrom(bundle_, sys);
  EXPECT_TRUE(a.SharesSystemRootsWithForTest(b));
  EXPECT_EQ(a.Count(), 5u);  // one system root and the four compiled-in ones
  EXPECT_EQ(b.Count(), 6u);  // the bundle is added to this client's store only
  EXPECT_EQ(LoadTLSConfigFrom("", sys).Count(), 5u);

  dir_.Write("shared-sys.pem", TestCA::Create("s2").CertPEM() + TestCA::Create("s3").CertPEM());
  TLSConfig c = LoadTLSConfigFrom("", sys);
  EXPECT_FALSE(c.SharesSystemRootsWithForTest(a));
  EXPECT_EQ(c.Count(), 6u);
  EXPECT_EQ(a.Count(), 5u);  // a client made before keeps its roots

  // Another system file is parsed on its own.
  std::string other = dir_.Write("other-sys.pem", TestCA::Create("o").CertPEM());
  TLSConfig d = LoadTLSConfigFrom("", other);
  EXPECT_FALSE(d.SharesSystemRootsWithForTest(c));
  EXPECT_EQ(d.Count(), 5u);
}

TEST_F(HTTPClientTest, MissingOrEmptyBundleIsLoggedOncePerClientAndTheClientStillWorks) {
  auto logs = testsupport::LogCapture::Install();
  HTTPSettings missing{.ca_bundle_path = dir_.File("missing.pem")};
  auto c1 = NewHTTPClient(missing);
  auto c2 = NewHTTPClientNoKeepAlive(missing);
  EXPECT_EQ(logs->Count("unable to read CA bundle file"), 2u);
  auto lines = logs->WithMessage("unable to read CA bundle file");
  EXPECT_NE(lines[0].find("\"level\":\"error\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"error\":"), std::string::npos) << lines[0];
  EXPECT_EQ(c1->TLS().Count(), LoadTLSConfigFrom("").Count());

  auto c3 = NewHTTPClient({.ca_bundle_path = dir_.Write("empty.pem", "no certificates here\n")});
  EXPECT_EQ(logs->Count("unable to parse CA bundle file"), 1u);
  EXPECT_EQ(logs->Count("Failed to add embedded CA certificates"), 0u);

  // The returned clients still make requests (and, here, refuse the unknown CA).
  auto resp = c1->Do(runtime::Context::Background(), Get("/x"));
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("certificate"), std::string::npos) << resp.error().message();
}

// ---- Proxy ----

class HTTPClientProxyTest : public HTTPClientTest {
 protected:
  void SetUp() override {
    HTTPClientTest::SetUp();
    proxy_ = ConnectProxy::Start();
  }
  void TearDown() override {
    proxy_->Stop();
    HTTPClientTest::TearDown();
  }
  std::string ConnectLine() const { return "CONNECT 127.0.0.1:" + std::to_string(server_->Port()) + " HTTP/1.1"; }
  std::unique_ptr<ConnectProxy> proxy_;
};

TEST_F(HTTPClientProxyTest, ConfiguredProxyIsUsedEvenWhenNoProxyMatches) {
  EnvVar no_proxy("NO_PROXY", "127.0.0.1,localhost");
  EnvVar no_proxy_lower("no_proxy", "*");
  HTTPSettings settings{.proxy_url = proxy_->URL(), .ca_bundle_path = bundle_};
  for (bool keep_alive : {true, false}) {
    auto client = keep_alive ? NewHTTPClient(settings) : NewHTTPClientNoKeepAlive(settings);
    EXPECT_TRUE(client->HasFixedProxy());
    auto resp = client->Do(runtime::Context::Background(), Get("/via-proxy"));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
  }
  auto lines = proxy_->RequestLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], ConnectLine());
  EXPECT_EQ(server_->RequestCount(), 2u);
}

TEST_F(HTTPClientProxyTest, ProxyCredentialsInTheURLAreSentToTheProxy) {
  std::string url = proxy_->URL();
  url.insert(7, "agent:pa55@");  // after "http://"
  auto resp =
      NewHTTPClient({.proxy_url = url, .ca_bundle_path = bundle_})->Do(runtime::Context::Background(), Get("/x"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  auto auths = proxy_->ProxyAuthorizations();
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0], "Basic YWdlbnQ6cGE1NQ==");
}

TEST_F(HTTPClientProxyTest, EnvironmentProxyIsUsedWithoutConfiguredProxy) {
  for (const char* var : {"HTTPS_PROXY", "https_proxy"}) {
    EnvVar proxy(var, proxy_->URL().c_str());
    auto resp = Client()->Do(runtime::Context::Background(), Get("/env"));
    ASSERT_TRUE(resp.ok()) << var << ": " << resp.error().message();
  }
  EXPECT_EQ(proxy_->RequestLines(), (std::vector<std::string>{ConnectLine(), ConnectLine()}));
  // HTTP_PROXY is for plain http destinations, not https ones.
  {
    EnvVar http_only("HTTP_PROXY", proxy_->URL().c_str());
    ASSERT_TRUE(Client()->Do(runtime::Context::Background(), Get("/direct")).ok());
  }
  EXPECT_EQ(proxy_->RequestLines().size(), 2u);
}

TEST_F(HTTPClientProxyTest, HttpProxyVariableServesPlainHttpDestinations) {
  auto plain = TestServer::StartHTTP();
  HTTPRequest req;
  req.url = plain->URL() + "/plain";
  for (const char* var : {"HTTP_PROXY", "http_proxy"}) {
    EnvVar proxy(var, proxy_->URL().c_str());
    auto resp = Client()->Do(runtime::Context::Background(), req);
    ASSERT_TRUE(resp.ok()) << var << ": " << resp.error().message();
    EXPECT_EQ(resp->status, 405) << var;  // the proxy's answer: it only tunnels
  }
  auto lines = proxy_->RequestLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "GET " + plain->URL() + "/plain HTTP/1.1");
  EXPECT_EQ(plain->RequestCount(), 0u);
}

TEST_F(HTTPClientProxyTest, EnvironmentNoProxyIsHonoured) {
  EnvVar proxy("HTTPS_PROXY", proxy_->URL().c_str());
  for (const char* var : {"NO_PROXY", "no_proxy"}) {
    EnvVar no_proxy(var, "example.org,127.0.0.1");
    auto resp = Client()->Do(runtime::Context::Background(), Get("/direct"));
    ASSERT_TRUE(resp.ok()) << var << ": " << resp.error().message();
  }
  EXPECT_TRUE(proxy_->RequestLines().empty());
  EXPECT_EQ(server_->RequestCount(), 2u);
}

TEST_F(HTTPClientProxyTest, UnparsableProxyIsLoggedWithoutItsTextAndTheEnvironmentApplies) {
  auto logs = testsupport::LogCapture::Install();
  EnvVar proxy("HTTPS_PROXY", proxy_->URL().c_str());
  auto client = NewHTTPClient({.proxy_url = "http://agent:s3cr3t@[::1", .ca_bundle_path = bundle_});
  EXPECT_FALSE(client->HasFixedProxy());
  auto lines = logs->WithMessage("invalid proxy URL provided, not using proxy");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"error\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"error\":"), std::string::npos);
  EXPECT_FALSE(logs->Contains("s3cr3t"));
  auto resp = client->Do(runtime::Context::Background(), Get("/x"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(proxy_->RequestLines().size(), 1u);
}

// The first hop of a request, as ProxyFor tells it: the fixed proxy for
// every URL, else the environment's for the URL's scheme unless NO_PROXY
// covers the host.
TEST_F(HTTPClientProxyTest, ProxyForTable) {
  const std::string fixed = "http://agent:s3cr3t@proxy.example:3128";
  const std::string env_https = "http://https-proxy.example:1";
  const std::string env_http = "http://http-proxy.example:2";
  using Env = std::vector<std::pair<const char*, const char*>>;
  struct Case {
    const char* name;
    std::string fixed;  // the settings' proxy
    bool direct;
    Env env;
    const char* url;
    std::string want;  // "": straight to the URL's host
  } cases[] = {
      {"nothing set", "", false, {}, "https://api.example", ""},
      {"HTTPS_PROXY for https", "", false, {{"HTTPS_PROXY", env_https.c_str()}}, "https://api.example/x", env_https},
      {"HTTPS_PROXY not for http", "", false, {{"HTTPS_PROXY", env_https.c_str()}}, "http://127.0.0.1/x", ""},
      {"HTTP_PROXY for http", "", false, {{"HTTP_PROXY", env_http.c_str()}}, "http://127.0.0.1:8080/x", env_http},
      {"HTTP_PROXY not for https", "", false, {{"HTTP_PROXY", env_http.c_str()}}, "https://127.0.0.1/x", ""},
      {"lower case", "", false, {{"http_proxy", env_http.c_str()}}, "HTTP://localhost/x", env_http},
      {"upper case first",
       "",
       false,
       {{"HTTP_PROXY", env_http.c_str()}, {"http_proxy", "http://other:3"}},
       "http://localhost/x",
       env_http},
      // NO_PROXY: names cover themselves and the names under them.
      {"name", "", false, {{"HTTP_PROXY", env_http.c_str()}, {"NO_PROXY", "localhost"}}, "http://localhost:8080/x", ""},
      {"lower-case no_proxy",
       "",
       false,
       {{"HTTP_PROXY", env_http.c_str()}, {"no_proxy", "LOCALHOST"}},
       "http://localhost/x",
       ""},
      {"a name never covers an address",
       "",
       false,
       {{"HTTP_PROXY", env_http.c_str()}, {"NO_PROXY", "localhost"}},
       "http://127.0.0.1/x",
       env_http},
      {"an address never covers a name",
       "",
       false,
       {{"HTTP_PROXY", env_http.c_str()}, {"NO_PROXY", "127.0.0.1"}},
       "http://localhost/x",
       env_http},
      {"domain",
       "",
       false,
       {{"HTTPS_PROXY", env_https.c_str()}, {"NO_PROXY", "x.org, .example.com"}},
       "https://api.example.com/x",
       ""},
      {"domain itself",
       "",
       false,
       {{"HTTPS_PROXY", env_https.c_str()}, {"NO_PROXY", ".example.com"}},
       "https://example.com./x",
       ""},
      {"suffix that is no domain",
       "",
       false,
       {{"HTTPS_PROXY", env_https.c_str()}, {"NO_PROXY", "example.com"}},
       "https://notexample.com/x",
       env_https},
      {"a port is not read",
       "",
       false,
       {{"HTTP_PROXY", env_http.c_str()}, {"NO_PROXY", "localhost:8080"}},
       "http://localhost:8080/x",
       env_http},
      {"star", "", false, {{"HTTP_PROXY", env_http.c_str()}, {"NO_PROXY", "*"}}, "http://intake.example/x", ""},
      {"star in a list",
       "",
       false,
       {{"HTTP_PROXY", env_http.c_str()}, {"NO_PROXY", "*,x.org"}},
       "http://intake.example/x",
       env_http},
      // Addresses, alone or with a prefix length.
      {"address",
       "",
       false,
       {{"HTTP_PROXY", env_http.c_str()}, {"NO_PROXY", "10.0.0.1,127.0.0.1"}},
       "http://127.0.0.1:9/x",
       ""},
      {"short address form",
       "",
       false,
       {{"HTTP_PROXY", env_http.c_str()}, {"NO_PROXY", "127.0.0.1"}},
       "http://127.1/x",
       ""},
      {"prefix", "", false, {{"HTTP_PROXY", env_http.c_str()}, {"NO_PROXY", "127.0.0.0/8"}}, "http://127.9.8.7/x", ""},
      {"outside the prefix",
       "",
       false,
       {{"HTTP_PROXY", env_http.c_str()}, {"NO_PROXY", "127.0.0.0/8"}},
       "http://128.0.0.1/x",
       env_http},
      {"malformed prefix",
       "",
       false,
       {{"HTTP_PROXY", env_http.c_str()}, {"NO_PROXY", "127.0.0.0/8x"}},
       "http://127.0.0.1/x",
       env_http},
      {"prefix too long",
       "",
       false,
       {{"HTTP_PROXY", env_http.c_str()}, {"NO_PROXY", "127.0.0.1/33"}},
       "http://127.0.0.1/x",
       env_http},
      {"IPv6", "", false, {{"HTTP_PROXY", env_http.c_str()}, {"NO_PROXY", "::1"}}, "http://[::1]:8080/x", ""},
      {"IPv6 prefix",
       "",
       false,
       {{"HTTP_PROXY", env_http.c_str()}, {"NO_PROXY", "fd00::/8"}},
       "http://[fd12::5]/x",
       ""},
      {"IPv6 outside the prefix",
       "",
       false,
       {{"HTTP_PROXY", env_http.c_str()}, {"NO_PROXY", "fd00::/9"}},
       "http://[fdf0::5]/x",
       env_http},
      // The settings' proxy serves every URL; a direct client none.
      {"fixed", fixed, false, {{"NO_PROXY", "*"}, {"HTTP_PROXY", env_http.c_str()}}, "http://localhost/x", fixed},
      {"fixed for https", fixed, false, {}, "https://api.example/x", fixed},
      {"unparsable fixed",
       "http://[::1",
       false,
       {{"HTTPS_PROXY", env_https.c_str()}},
       "https://api.example/x",
       env_https},
      {"direct", fixed, true, {{"HTTPS_PROXY", env_https.c_str()}}, "https://api.example/x", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<EnvVar>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<EnvVar>(name, value));
    HTTPClientSettings s;
    s.proxy_url = c.fixed;
    s.direct = c.direct;
    HTTPClient client(std::move(s));
    EXPECT_EQ(client.ProxyFor(c.url), c.want) << c.name;
  }
}

// The request goes where ProxyFor says, also where libcurl's own reading
// of NO_PROXY would differ (it takes "8x" as a prefix length of 8).
TEST_F(HTTPClientProxyTest, RequestsGoWhereProxyForSays) {
  EnvVar proxy("HTTPS_PROXY", proxy_->URL().c_str());
  size_t through_proxy = 0;
  for (const char* no_proxy : {"127.0.0.1", "127.0.0.0/8", "127.0.0.0/8x", "localhost", "", "x.org,127.0.0.1"}) {
    EnvVar np("NO_PROXY", no_proxy);
    HTTPRequest req = Get("/x");
    auto client = Client();
    const bool proxied = !client->ProxyFor(req.url).empty();
    through_proxy += proxied;
    auto resp = client->Do(runtime::Context::Background(), req);
    ASSERT_TRUE(resp.ok()) << no_proxy << ": " << resp.error().message();
    EXPECT_EQ(proxy_->RequestLines().size(), through_proxy) << no_proxy;
  }
  EXPECT_EQ(through_proxy, 3u);
  EXPECT_EQ(server_->RequestCount(), 6u);
}

// A request that carries the intake key: https through any proxy; plain
// http to a loopback host only straight there or through a loopback proxy.
// "0.0.0.0" is not a loopback host to the rule, yet a connection to it
// reaches this machine's stand-in proxy: a request that went out would be
// seen there.
TEST_F(HTTPClientProxyTest, KeyedRequestsThroughAProxyOffTheLoopbackAreRefused) {
  auto plain = TestServer::StartHTTP();
  const std::string remote = "http://0.0.0.0:" + std::to_string(proxy_->Port());
  const std::string kRefused =
      "\" refused: the URL must be https unless its host and the proxy's are loopback (127.0.0.0/8, ::1, localhost)";
  // The stand-in serves requests sent to "0.0.0.0".
  {
    auto client = NewHTTPClient({.proxy_url = remote, .ca_bundle_path = bundle_});
    ASSERT_TRUE(client->Do(runtime::Context::Background(), Get("/premise")).ok());
    ASSERT_EQ(proxy_->RequestLines(), std::vector<std::string>{ConnectLine()});
  }
  using Env = std::vector<std::pair<const char*, const char*>>;
  struct Case {
    const char* name;
    std::string fixed;
    Env env;
    std::string url;
    std::string error;  // "": may be sent
  } cases[] = {
      {"configured proxy off the loopback",
       remote,
       {},
       plain->URL() + "/k",
       "plain http to \"127.0.0.1\" through the proxy \"0.0.0.0" + kRefused},
      {"environment proxy off the loopback",
       "",
       {{"HTTP_PROXY", remote.c_str()}},
       plain->URL() + "/k",
       "plain http to \"127.0.0.1\" through the proxy \"0.0.0.0" + kRefused},
      {"loopback proxy", proxy_->URL(), {}, plain->URL() + "/k", ""},
      {"NO_PROXY covers the host: straight there",
       "",
       {{"HTTP_PROXY", remote.c_str()}, {"NO_PROXY", "127.0.0.1"}},
       plain->URL() + "/k",
       ""},
      {"NO_PROXY does not bypass the configured proxy",
       remote,
       {{"NO_PROXY", "*"}},
       plain->URL() + "/k",
       "plain http to \"127.0.0.1\" through the proxy \"0.0.0.0" + kRefused},
      {"https through any proxy", remote, {}, server_->URL() + "/k", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<EnvVar>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<EnvVar>(name, value));
    auto client = NewHTTPClient({.proxy_url = c.fixed, .ca_bundle_path = bundle_});
    HTTPRequest req;
    req.url = c.url;
    req.headers = {{"Authorization", "IntakeKey s3cr3t-key"}};
    auto err = ValidateKeyedRequest(req, *client);
    EXPECT_EQ(err.message(), c.error) << c.name;
    EXPECT_EQ(err.message().find("s3cr3t"), std::string::npos) << c.name;
  }
  EXPECT_EQ(proxy_->RequestLines().size(), 1u);
  EXPECT_EQ(plain->RequestCount(), 0u);
}

TEST_F(HTTPClientProxyTest, ProxyFailureDoesNotRevealCredentials) {
  proxy_->Stop();  // nothing listens there any more
  auto resp = NewHTTPClient({.proxy_url = "http://agent:s3cr3t@127.0.0.1:" + std::to_string(proxy_->Port())})
                  ->Do(runtime::Context::Background(), Get("/x"));
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message().find("s3cr3t"), std::string::npos) << resp.error().message();
}

TEST(RedactionTest, PasswordInRequestURLIsMaskedInErrors) {
  HTTPClient client(HTTPClientSettings{});
  HTTPRequest req;
  req.url = "https://user:s3cr3t@127.0.0.1:1/x";  // port 1: nothing listens
  auto resp = client.Do(runtime::Context::Background(), req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message().find("s3cr3t"), std::string::npos) << resp.error().message();
  EXPECT_NE(resp.error().message().find("user:xxxxx@"), std::string::npos) << resp.error().message();
}

// ---- Per-client and per-request options ----

TEST_F(HTTPClientTest, RedirectPolicies) {
  auto plain = TestServer::StartHTTP();
  // Off https: refused, and the plain server never hears the request.
  server_->Enqueue(ServerReply::Redirect(302, plain->URL() + "/leak"));
  auto resp = Client()->Do(runtime::Context::Background(), Get("/start"));
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("redirect to a URL that is not https refused"), std::string::npos)
      << resp.error().message();
  EXPECT_EQ(plain->RequestCount(), 0u);

  // None: the 3xx answer is the response.
  HTTPClientSettings s;
  s.redirects = RedirectPolicy::kNone;
  s.tls = LoadTLSConfigFrom(bundle_, "/nonexistent/system-roots.pem");
  HTTPClient no_redirects(std::move(s));
  for (int status : {301, 302, 307, 308}) {
    server_->Enqueue(ServerReply::Redirect(status, server_->URL() + "/elsewhere"));
    size_t before = server_->RequestCount();
    resp = no_redirects.Do(runtime::Context::Background(), Get("/start"));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, status);
    EXPECT_EQ(resp->Header("Location"), server_->URL() + "/elsewhere");
    EXPECT_EQ(server_->RequestCount(), before + 1) << status;
  }
}

TEST_F(HTTPClientTest, TruncatingCapKeepsTheFirstBytesAndTheConnection) {
  std::string body;
  for (int i = 0; i < 5000; ++i) body.push_back(static_cast<char>('a' + i % 26));
  struct Case {
    size_t cap;
    bool gzip;
    size_t want;
    bool truncated;
  } cases[] = {{100, false, 100, true}, {4999, false, 4999, true}, {5000, false, 5000, false},
               {0, false, 5000, false}, {100, true, 100, true},    {6000, true, 5000, false}};
  auto client = Client(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "cap " << c.cap << (c.gzip ? " gzip" : ""));
    server_->Enqueue(c.gzip ? ServerReply::With(200, testsupport::Gzip(body), {{"Content-Encoding", "gzip"}})
                            : ServerReply::With(200, body));
    HTTPRequest req = Get("/big");
    req.max_response_body = c.cap;
    req.truncate_body = true;
    auto resp = client->Do(runtime::Context::Background(), req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->body, body.substr(0, c.want));
    EXPECT_EQ(resp->truncated, c.truncated);
  }
  // The rest of every cut body was read: one connection served them all.
  EXPECT_EQ(server_->ConnectionCount(), 1u);
}

// Every body has a cap, counted after decompression: the request's own,
// else its client's, which is 16 MiB unless the client's settings give
// another (0 there is the default too: no client reads without a cap).
TEST_F(HTTPClientTest, EveryResponseBodyHasACap) {
  EXPECT_EQ(kDefaultMaxResponseBody, size_t{16} << 20);
  EXPECT_EQ(HTTPClientSettings{}.max_response_body, kDefaultMaxResponseBody);
  const size_t def = kDefaultMaxResponseBody;
  struct Case {
    const char* name;
    std::optional<size_t> client_cap;  // none: the settings' default
    size_t request_cap;
    size_t body;
    bool gzip;
    bool ok;
  } cases[] = {
      {"default, at the cap", std::nullopt, 0, def, false, true},
      {"default, one byte over", std::nullopt, 0, def + 1, false, false},
      {"default, one byte over after decompression", std::nullopt, 0, def + 1, true, false},
      {"0 in the settings is the default", 0, 0, def + 1, false, false},
      {"the client's cap", 1000, 0, 1000, false, true},
      {"the client's cap, one byte over after decompression", 1000, 0, 1001, true, false},
      {"the request's cap over the client's", 1000, 5000, 5000, false, true},
      {"the request's cap under the client's", 1000, 10, 11, false, false},
      {"the request's cap over the default", std::nullopt, def + 10, def + 10, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPClientSettings s;
    s.tls = LoadTLSConfigFrom(bundle_, "/nonexistent/system-roots.pem");
    if (c.client_cap) s.max_response_body = *c.client_cap;
    HTTPClient client(std::move(s));
    const std::string body(c.body, 'b');
    server_->Enqueue(c.gzip ? ServerReply::With(200, testsupport::Gzip(body), {{"Content-Encoding", "gzip"}})
                            : ServerReply::With(200, body));
    HTTPRequest req = Get("/capped");
    req.max_response_body = c.request_cap;
    auto resp = client.Do(runtime::Context::Background(), req);
    if (c.ok) {
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      EXPECT_EQ(resp->body.size(), c.body);
    } else {
      ASSERT_FALSE(resp.ok());
      EXPECT_TRUE(resp.error().Is(ErrResponseTooLarge())) << resp.error().message();
    }
  }
}

TEST_F(HTTPClientTest, NoHeaderIsAddedOnTheCallersBehalf) {
  ASSERT_TRUE(Client()->Do(runtime::Context::Background(), Get("/x")).ok());
  auto got = server_->Requests().at(0);
  EXPECT_EQ(got.Header("User-Agent"), "");
  EXPECT_EQ(got.Header("Cookie"), "");
  EXPECT_EQ(got.Header("Authorization"), "");
}

TEST_F(HTTPClientTest, UnixSocketEndpointIsReachedDirectly) {
  auto proxy = ConnectProxy::Start();
  EnvVar env_proxy("HTTP_PROXY", proxy->URL().c_str());
  auto engine = TestServer::StartUnix(dir_.File("engine.sock"));
  engine->Enqueue(ServerReply::With(200, "pong", {{"Api-Version", "1.41"}}));
  HTTPClientSettings s;
  s.unix_socket_path = engine->SocketPath();
  s.direct = true;
  s.proxy_url = proxy->URL();  // ignored: the client is direct
  HTTPClient client(std::move(s));
  EXPECT_FALSE(client.HasFixedProxy());
  HTTPRequest req;
  req.url = "http://localhost/v1.41/_ping";
  auto resp = client.Do(runtime::Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "pong");
  EXPECT_EQ(resp->Header("Api-Version"), "1.41");
  ASSERT_EQ(engine->RequestCount(), 1u);
  EXPECT_EQ(engine->Requests()[0].path, "/v1.41/_ping");
  EXPECT_TRUE(proxy->RequestLines().empty());

  // A TCP endpoint of a direct client skips the environment's proxy too.
  auto plain = TestServer::StartHTTP();
  HTTPClientSettings tcp;
  tcp.direct = true;
  req.url = plain->URL() + "/x";
  ASSERT_TRUE(HTTPClient(std::move(tcp)).Do(runtime::Context::Background(), req).ok());
  EXPECT_EQ(plain->RequestCount(), 1u);
  EXPECT_TRUE(proxy->RequestLines().empty());
}

TEST_F(HTTPClientTest, WithoutAJarCookiesAreNeitherKeptNorSent) {
  server_->SetHandler([](const testsupport::ServerRequest&) {
    return ServerReply::With(200, "ok", {{"Set-Cookie", "session=abc; Path=/"}});
  });
  auto client = Client();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client->Do(runtime::Context::Background(), Get("/c")).ok());
  for (const auto& r : server_->Requests()) EXPECT_EQ(r.Header("Cookie"), "");
}

// Several threads share one pooled client and its jar; the first request
// of each holds its connection until all have arrived, so the pool has
// several connections. Each response sets the thread's cookie; every later
// request must carry what the previous response of its thread set,
// whichever connection it goes on.
TEST_F(HTTPClientTest, CookieJarIsSharedByThePooledConnections) {
  constexpr int kThreads = 4, kEach = 6;
  std::mutex mu;
  std::condition_variable cv;
  int first_arrived = 0;
  server_->SetHandler([&](const testsupport::ServerRequest& r) {
    // Paths are "/t<thread>/<n>"; "/all" only looks.
    if (r.path == "/all") return ServerReply::With(200, "ok");
    auto slash = r.path.find('/', 1);
    std::string thread = r.path.substr(1, slash - 1);
    std::string n = r.path.substr(slash + 1);
    if (n == "0") {
      std::unique_lock<std::mutex> lk(mu);
      ++first_arrived;
      cv.notify_all();
      cv.wait_for(lk, std::chrono::seconds(30), [&] { return first_arrived == kThreads; });
    }
    return ServerReply::With(200, "ok", {{"Set-Cookie", thread + "=" + n + "; Path=/"}});
  });
  auto client = Client(true);
  auto jar = std::make_shared<CookieJar>();
  client->SetCookieJar(jar);
  {
    runtime::TaskGroup g;
    for (int t = 0; t < kThreads; ++t) {
      g.Go([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto resp =
              client->Do(runtime::Context::Background(), Get("/t" + std::to_string(t) + "/" + std::to_string(i)));
          EXPECT_TRUE(resp.ok()) << resp.error().message();
        }
      });
    }
  }
  EXPECT_GE(server_->ConnectionCount(), static_cast<size_t>(kThreads));
  auto has_cookie = [](const std::string& header, const std::string& pair) {
    // "a=1; b=2": compare whole pairs.
    size_t pos = 0;
    while (pos <= header.size()) {
      size_t end = header.find("; ", pos);
      if (header.substr(pos, end == std::string::npos ? std::string::npos : end - pos) == pair) return true;
      if (end == std::string::npos) break;
      pos = end + 2;
    }
    return false;
  };
  for (const auto& r : server_->Requests()) {
    auto slash = r.path.find('/', 1);
    int n = std::stoi(r.path.substr(slash + 1));
    if (n == 0) continue;
    EXPECT_TRUE(has_cookie(r.Header("Cookie"), r.path.substr(1, slash - 1) + "=" + std::to_string(n - 1)))
        << r.path << " carried \"" << r.Header("Cookie") << "\"";
  }
  ASSERT_TRUE(client->Do(runtime::Context::Background(), Get("/all")).ok());
  std::string last = server_->Requests().back().Header("Cookie");
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(has_cookie(last, "t" + std::to_string(t) + "=" + std::to_string(kEach - 1))) << last;
  }

  // Without the jar nothing is sent any more; the jar keeps what it has.
  client->SetCookieJar(nullptr);
  ASSERT_TRUE(client->Do(runtime::Context::Background(), Get("/all")).ok());
  EXPECT_EQ(server_->Requests().back().Header("Cookie"), "");
  client->SetCookieJar(jar);
  ASSERT_TRUE(client->Do(runtime::Context::Background(), Get("/all")).ok());
  EXPECT_EQ(server_->Requests().back().Header("Cookie"), last);
}

}  // namespace
}  // namespace utils
