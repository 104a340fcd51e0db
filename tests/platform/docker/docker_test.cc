#include "platform/docker/docker.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "support/test_server.h"

namespace {

std::string Frame(int stream, const std::string& data) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(stream);
  const uint32_t n = static_cast<uint32_t>(data.size());
  h[4] = static_cast<char>(n >> 24);
  h[5] = static_cast<char>(n >> 16);
  h[6] = static_cast<char>(n >> 8);
  h[7] = static_cast<char>(n);
  return h + data;
}

TEST(Demultiplex, Frames) {
  struct Case {
    const char* name;
    std::string raw;
    size_t cap;
    std::string out, err, error;  // error "" for success
  };
  const std::string big(70000, 'x');
  const std::vector<Case> cases = {
      {"interleaved", Frame(1, "a") + Frame(2, "b") + Frame(1, "c") + Frame(2, ""), 100, "ac", "b", ""},
      {"empty stream", "", 100, "", "", ""},
      {"long frame", Frame(1, big), 70000, big, "", ""},
      {"stdin frames are skipped", Frame(0, "in") + Frame(1, "o"), 100, "o", "", ""},
      {"header cut short", Frame(1, "a") + std::string(5, '\0'), 100, "", "",
       "malformed log stream: frame header cut short"},
      {"frame cut short", Frame(1, "abcdef").substr(0, 11), 100, "", "", "malformed log stream: frame cut short"},
      {"unknown stream", Frame(3, "a"), 100, "", "", "malformed log stream: unknown stream 3"},
      {"over the cap", Frame(1, "abc") + Frame(1, "de"), 4, "", "", "output too large"},
      {"cap per stream", Frame(1, "abcd") + Frame(2, "efgh"), 4, "abcd", "efgh", ""},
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
  EXPECT_TRUE(docker::Demultiplex(Frame(1, "abc"), 2).error().Is(docker::ErrOutputTooLarge()));
}

TEST(OptionsFromEnvironment, EngineToolsVariables) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string host, version, error;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, "unix:///var/run/docker.sock", "", ""},
      {"host", {{"DOCKER_HOST", "tcp://10.0.0.1:2375"}}, "tcp://10.0.0.1:2375", "", ""},
      {"fixed version", {{"DOCKER_API_VERSION", "1.40"}}, "unix:///var/run/docker.sock", "1.40", ""},
      {"bad version", {{"DOCKER_API_VERSION", "v1/../x"}}, "", "", "invalid DOCKER_API_VERSION `v1/../x`"},
      {"TLS asked for",
       {{"DOCKER_TLS_VERIFY", "1"}},
       "",
       "",
       "TLS to the container engine (DOCKER_TLS_VERIFY, DOCKER_CERT_PATH) is not supported"},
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

}  // namespace
