#include "platform/docker/docker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "support/engine_stream.h"
#include "support/test_server.h"

namespace {

using testsupport::EngineFrame;

TEST(Demultiplex, Frames) {
  struct Case {
    const char* name;
    std::string raw;
    size_t cap;
    std::string out, err, error;  // error "" for success
  };
  const std::string big(70000, 'x');
  const std::vector<Case> cases = {
      {"interleaved", EngineFrame(1, "a") + EngineFrame(2, "b") + EngineFrame(1, "c") + EngineFrame(2, ""), 100, "ac",
       "b", ""},
      {"empty stream", "", 100, "", "", ""},
      {"long frame", EngineFrame(1, big), 70000, big, "", ""},
      {"stdin frames are skipped", EngineFrame(0, "in") + EngineFrame(1, "o"), 100, "o", "", ""},
      {"header cut short", EngineFrame(1, "a") + std::string(5, '\0'), 100, "", "",
       "malformed log stream: frame header cut short"},
      {"frame cut short", EngineFrame(1, "abcdef").substr(0, 11), 100, "", "", "malformed log stream: frame cut short"},
      {"unknown stream", EngineFrame(3, "a"), 100, "", "", "malformed log stream: unknown stream 3"},
      {"over the cap", EngineFrame(1, "abc") + EngineFrame(1, "de"), 4, "", "", "output too large"},
      {"cap per stream", EngineFrame(1, "abcd") + EngineFrame(2, "efgh"), 4, "abcd", "efgh", ""},
  };
  for (const auto& c : cases) {
    auto got = docker::Demultiplex(c.raw, c.cap);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->stdout_text, c.out) << c.name;
      EXPECT_EQ(got->stderr_text, c.err) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
  EXPECT_TRUE(docker::Demultiplex(EngineFrame(1, "abc"), 2).error().Is(docker::ErrOutputTooLarge()));
}

TEST(OptionsFromEnvironment, EngineToolsVariables) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string host, version, tls, error;
  };
  const std::string sock = "unix:///var/run/docker.sock";
  const std::vector<Case> cases = {
      {"defaults", {}, sock, "", "", ""},
      {"host", {{"DOCKER_HOST", "tcp://10.0.0.1:2375"}}, "tcp://10.0.0.1:2375", "", "", ""},
      {"fixed version", {{"DOCKER_API_VERSION", "1.40"}}, sock, "1.40", "", ""},
      {"bad version", {{"DOCKER_API_VERSION", "v1/../x"}}, "", "", "", "invalid DOCKER_API_VERSION `v1/../x`"},
      {"TLS with its files",
       {{"DOCKER_HOST", "tcp://engine:2376"}, {"DOCKER_TLS_VERIFY", "1"}, {"DOCKER_CERT_PATH", "/certs"}},
       "tcp://engine:2376",
       "",
       "/certs",
       ""},
      {"the files alone ask for TLS (verified all the same)",
       {{"DOCKER_CERT_PATH", "/certs"}, {"HOME", "/root"}},
       sock,
       "",
       "/certs",
       ""},
      {"verify with the home directory's files",
       {{"DOCKER_TLS_VERIFY", "1"}, {"HOME", "/root"}},
       sock,
       "",
       "/root/.docker",
       ""},
      {"verify with nowhere to find the files",
       {{"DOCKER_TLS_VERIFY", "1"}},
       "",
       "",
       "",
       "DOCKER_TLS_VERIFY is set but no DOCKER_CERT_PATH or HOME names the TLS files"},
      {"empty values ask for nothing", {{"DOCKER_TLS_VERIFY", ""}, {"DOCKER_CERT_PATH", ""}}, sock, "", "", ""},
  };
  for (const auto& c : cases) {
    auto got = docker::OptionsFromEnvironment([&](const char* n) -> const char* {
      auto it = c.env.find(n);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(got->host, c.host) << c.name;
      EXPECT_EQ(got->api_version, c.version) << c.name;
      EXPECT_EQ(got->tls_cert_path, c.tls) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

// Negotiation: the older of the engine's version and ours; a failed ping
// keeps the default and is tried again; a fixed version never pings.
TEST(Client, VersionNegotiation) {
  testsupport::TempDir dir;
  auto engine = testsupport::TestServer::StartUnix(dir.File("engine.sock"));
  std::mutex mu;  // guards version and up, read by the server's threads
  std::string version = "1.41";
  bool up = false;
  engine->SetHandler([&](const testsupport::ServerRequest& r) {
    std::lock_guard<std::mutex> lk(mu);
    if (!up) return testsupport::ServerReply::With(500, "down");
    if (r.path == "/_ping") return testsupport::ServerReply::With(200, "OK", {{"Api-Version", version}});
    return testsupport::ServerReply::With(204);
  });
  auto c = docker::Client::New({"unix://" + engine->SocketPath(), "", std::chrono::seconds(10)});
  ASSERT_TRUE(c.ok());
  auto ctx = runtime::Context::Background();
  EXPECT_TRUE((*c)->NegotiateAPIVersion(ctx).ok()) << "a 500 ping still answers";
  EXPECT_EQ((*c)->APIVersion(), "1.24") << "no version header: the oldest";

  auto fresh = docker::Client::New({"unix://" + dir.File("absent.sock"), "", std::chrono::seconds(10)});
  ASSERT_TRUE(fresh.ok());
  EXPECT_FALSE((*fresh)->NegotiateAPIVersion(ctx).ok());
  EXPECT_EQ((*fresh)->APIVersion(), docker::kClientAPIVersion);

  {
    std::lock_guard<std::mutex> lk(mu);
    up = true;
  }
  // The engine's text goes into request paths: anything but a version is not taken.
  for (auto [engine_version, want] :
       {std::pair{"1.41", "1.41"}, {"1.44", "1.43"}, {"garbage", "1.43"}, {"1.41/../../x", "1.43"}}) {
    {
      std::lock_guard<std::mutex> lk(mu);
      version = engine_version;
    }
    auto n = docker::Client::New({"unix://" + engine->SocketPath(), "", std::chrono::seconds(10)});
    ASSERT_TRUE((*n)->NegotiateAPIVersion(ctx).ok());
    EXPECT_EQ((*n)->APIVersion(), want) << engine_version;
  }
  const size_t before = engine->RequestCount();
  auto fixed = docker::Client::New({"unix://" + engine->SocketPath(), "1.30", std::chrono::seconds(10)});
  ASSERT_TRUE((*fixed)->NegotiateAPIVersion(ctx).ok());
  EXPECT_TRUE((*fixed)->ContainerStart(ctx, "abc").ok());
  auto reqs = engine->Requests();
  ASSERT_EQ(reqs.size(), before + 1);
  EXPECT_EQ(reqs.back().target, "/v1.30/containers/abc/start");
  // IDs never reach a path unchecked.
  EXPECT_EQ((*fixed)->ContainerStart(ctx, "../../x").message(), "invalid container ID");
  EXPECT_EQ((*fixed)->ContainerRemove(ctx, "a?b", true).message(), "invalid container ID");
  EXPECT_EQ(engine->RequestCount(), before + 1);
}

// The TLS files of the engine's tools, in a directory of the test's own.
struct CertDir {
  testsupport::TempDir dir;
  CertDir(const testsupport::TestCA& trusted, const testsupport::TestCA::Leaf& client) {
    trusted.WriteCertFile(dir.File("ca.pem"));
    dir.Write("cert.pem", client.cert_pem);
    dir.Write("key.pem", client.key_pem);
  }
};

TEST(Client, AddressesAndDefaultPorts) {
  auto engine_ca = testsupport::TestCA::Create("engine CA");
  CertDir certs(engine_ca, engine_ca.IssueClient("agent"));
  struct Case {
    std::string host;
    bool tls;
    std::string base, error;
  };
  const std::vector<Case> cases = {
      {"unix:///run/docker.sock", false, "http://localhost", ""},
      {"unix:///run/docker.sock", true, "http://localhost", ""},  // a local socket is reached as it is
      {"tcp://10.0.0.1", false, "http://10.0.0.1:2375", ""},
      {"tcp://10.0.0.1", true, "https://10.0.0.1:2376", ""},
      {"tcp://engine.example:4000/", true, "https://engine.example:4000", ""},
      {"tcp://[fd00::1]", false, "http://[fd00::1]:2375", ""},
      {"tcp://[fd00::1]:9", true, "https://[fd00::1]:9", ""},
      {"tcp://engine/base", false, "http://engine:2375/base", ""},
      {"http://engine:80", false, "http://engine:80", ""},
      {"http://engine:80", true, "", "TLS is asked for but the docker host `http://engine:80` is plain http"},
      {"tcp://", false, "", "unable to parse docker host `tcp://`"},
      {"ssh://engine", false, "", "unable to parse docker host `ssh://engine`"},
  };
  for (const auto& c : cases) {
    docker::ClientOptions o;
    o.host = c.host;
    if (c.tls) o.tls_cert_path = certs.dir.path();
    auto got = docker::Client::New(o);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.host << ": " << got.error().message();
      EXPECT_EQ((*got)->BaseURL(), c.base) << c.host;
    } else {
      ASSERT_FALSE(got.ok()) << c.host;
      EXPECT_EQ(got.error().message(), c.error) << c.host;
    }
  }
}

// An engine on TCP that requires a client certificate: the agent's client
// verifies the engine against "ca.pem" only and presents "cert.pem" with
// "key.pem"; any other combination never reaches the engine.
TEST(Client, TLSEngineWithClientCertificate) {
  auto engine_ca = testsupport::TestCA::Create("engine CA");
  auto client_ca = testsupport::TestCA::Create("engine clients CA");
  auto stranger = testsupport::TestCA::Create("stranger CA");
  auto engine = testsupport::TestServer::StartHTTPS(engine_ca, {.client_ca = &client_ca});
  engine->SetHandler([](const testsupport::ServerRequest& r) {
    if (r.path == "/_ping") return testsupport::ServerReply::With(200, "OK", {{"Api-Version", "1.41"}});
    return testsupport::ServerReply::With(204);
  });
  const std::string host = "tcp://127.0.0.1:" + std::to_string(engine->Port());
  struct Case {
    const char* name;
    const testsupport::TestCA& trusted;  // written as ca.pem
    testsupport::TestCA::Leaf client;    // cert.pem and key.pem
    bool reaches;
  };
  const std::vector<Case> cases = {
      {"the engine's CA and a client certificate of its clients' CA", engine_ca, client_ca.IssueClient("agent-1"),
       true},
      {"a client certificate of another CA", engine_ca, stranger.IssueClient("agent-2"), false},
      {"an engine that does not chain to ca.pem", stranger, client_ca.IssueClient("agent-3"), false},
  };
  auto ctx = runtime::Context::Background();
  for (const auto& c : cases) {
    CertDir certs(c.trusted, c.client);
    const size_t before = engine->RequestCount();
    auto client = docker::Client::New({host, "", std::chrono::seconds(10), certs.dir.path()});
    ASSERT_TRUE(client.ok()) << c.name << ": " << client.error().message();
    EXPECT_EQ((*client)->BaseURL(), "https://127.0.0.1:" + std::to_string(engine->Port()));
    runtime::Error ping = (*client)->NegotiateAPIVersion(ctx);
    runtime::Error start = (*client)->ContainerStart(ctx, "abc");
    if (c.reaches) {
      EXPECT_TRUE(ping.ok()) << c.name << ": " << ping.message();
      EXPECT_TRUE(start.ok()) << c.name << ": " << start.message();
      EXPECT_EQ((*client)->APIVersion(), "1.41");
      auto reqs = engine->Requests();
      ASSERT_EQ(reqs.size(), before + 2) << c.name;
      EXPECT_EQ(reqs.back().target, "/v1.41/containers/abc/start");
      EXPECT_EQ(reqs.back().client_cn, "agent-1");
    } else {
      EXPECT_FALSE(ping.ok()) << c.name;
      EXPECT_FALSE(start.ok()) << c.name;
      EXPECT_EQ(engine->RequestCount(), before) << c.name;
    }
  }
  // Plain TCP to the same engine gets nowhere either.
  auto plain = docker::Client::New({host, "", std::chrono::seconds(10)});
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE((*plain)->NegotiateAPIVersion(ctx).ok());

  // TLS files that cannot serve fail the client's creation, naming the file.
  testsupport::TempDir empty;
  auto missing = docker::Client::New({host, "", std::chrono::seconds(10), empty.path()});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + empty.File("ca.pem") + ": No such file or directory");
  CertDir no_key(engine_ca, client_ca.IssueClient("agent-4"));
  std::filesystem::remove(no_key.dir.File("key.pem"));
  auto keyless = docker::Client::New({host, "", std::chrono::seconds(10), no_key.dir.path()});
  ASSERT_FALSE(keyless.ok());
  EXPECT_EQ(keyless.error().message(), "open " + no_key.dir.File("key.pem") + ": No such file or directory");
}

}  // namespace
