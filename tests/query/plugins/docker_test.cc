#include "query/plugins/docker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/utils/http/http.h"
#include "query/plugins/collect.h"
#include "support/engine_stream.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_server.h"

namespace {

using testsupport::EngineFrame;

using plugintest::Drain;
using plugintest::Keys;
using testsupport::ServerReply;
using testsupport::ServerRequest;
using vql::Value;

// curl's one-time set-up loads OpenSSL's configuration, which gives the
// thread running it an error state that OpenSSL frees when the thread ends.
// Run first on a plugin's detached thread, that thread may still be ending
// when a short test's process exits, and the leak checker reports the state.
// So the set-up runs here, on the main thread, before any test.
class HTTPSetUpOnMainThread : public ::testing::Environment {
 public:
  void SetUp() override { utils::HTTPClient warm{utils::HTTPClientSettings{}}; }
};
[[maybe_unused]] const auto* const kHTTPSetUp = ::testing::AddGlobalTestEnvironment(new HTTPSetUpOnMainThread);

const std::string kID = "4f2c1d0e9b8a7f6e5d4c3b2a190817263544536271809a8b7c6d5e4f3a2b1c0d";

std::string Chunked(const std::vector<std::string>& parts) {
  std::string out;
  char len[32];
  for (const auto& p : parts) {
    std::snprintf(len, sizeof len, "%zx\r\n", p.size());
    out += len + p + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A stand-in engine on a Unix socket: every step answers as a real engine
// does unless the test overrides it by step name.
struct Engine {
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::TestServer> server;
  std::mutex mu;  // guards overrides, read by the server's threads
  std::map<std::string, ServerReply> overrides;
  std::string logs = EngineFrame(1, "hello ") + EngineFrame(2, "warn") + EngineFrame(1, "world");

  Engine() {
    server = testsupport::TestServer::StartUnix(dir.File("engine.sock"));
    server->SetHandler([this](const ServerRequest& r) { return Answer(r); });
  }
  // On TCP with TLS: a certificate from `engine_ca`, and a client
  // certificate from `clients_ca` required.
  Engine(const testsupport::TestCA& engine_ca, const testsupport::TestCA& clients_ca) {
    server = testsupport::TestServer::StartHTTPS(engine_ca, {.client_ca = &clients_ca});
    server->SetHandler([this](const ServerRequest& r) { return Answer(r); });
  }

  static std::string Step(const ServerRequest& r) {
    const std::string& p = r.path;
    if (p == "/_ping") return "ping";
    if (p.ends_with("/images/create")) return "pull";
    if (p.ends_with("/containers/create")) return "create";
    if (p.ends_with("/start")) return "start";
    if (p.ends_with("/wait")) return "wait";
    if (p.ends_with("/logs")) return "logs";
    if (r.method == "DELETE") return "remove";
    return "other";
  }

  ServerReply Answer(const ServerRequest& r) {
    const std::string step = Step(r);
    {
      std::lock_guard<std::mutex> lk(mu);
      if (auto it = overrides.find(step); it != overrides.end()) return it->second;
    }
    if (step == "ping") return ServerReply::With(200, "OK", {{"Api-Version", "1.41"}});
    if (step == "pull") {
      // Progress arrives chunked and slowly, as a real pull's does.
      ServerReply rep = ServerReply::With(200,
                                          Chunked({R"({"status":"Pulling"})"
                                                   "\n",
                                                   R"({"status":"Downloaded"})"
                                                   "\n"}),
                                          {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}});
      rep.trickle = std::chrono::milliseconds(1);
      return rep;
    }
    if (step == "create") return ServerReply::With(201, R"({"Id":")" + kID + R"(","Warnings":[]})");
    if (step == "start" || step == "remove") return ServerReply::With(204);
    if (step == "wait") return ServerReply::With(200, R"({"StatusCode":3,"Error":null})");
    if (step == "logs") {
      return ServerReply::With(
          200, Chunked({logs.substr(0, 5), logs.substr(5)}),
          {{"Content-Type", "application/vnd.docker.multiplexed-stream"}, {"Transfer-Encoding", "chunked"}});
    }
    return ServerReply::With(404, R"({"message":"page not found"})");
  }

  void Override(const std::string& step, ServerReply r) {
    std::lock_guard<std::mutex> lk(mu);
    overrides[step] = std::move(r);
  }

  std::vector<std::string> Steps() const {
    std::vector<std::string> s;
    for (const auto& r : server->Requests()) s.push_back(Step(r));
    return s;
  }
  ServerRequest Find(const std::string& step) const {
    for (const auto& r : server->Requests())
      if (Step(r) == step) return r;
    return {};
  }

  plugins::DockerPlugin::Options Options() const {
    plugins::DockerPlugin::Options o;
    const std::string host = "unix://" + server->SocketPath();
    o.factory = [host] { return docker::Client::New({host, "", std::chrono::seconds(30)}); };
    o.getenv = [](const char*) -> const char* { return nullptr; };
    return o;
  }
};

vql::CallArgs Args(Value image, Value cmd = nullptr, Value env = nullptr) {
  vql::CallArgs a;
  if (!image.is_null()) a.emplace_back("image", std::move(image));
  if (!cmd.is_null()) a.emplace_back("cmd", std::move(cmd));
  if (!env.is_null()) a.emplace_back("env", std::move(env));
  return a;
}

vql::Row Result(bool failed, std::string error, std::string out, std::string err) {
  plugins::DockerResult r{failed, std::move(error), std::move(out), std::move(err)};
  return r.ToRow();
}

std::vector<vql::Row> RunDocker(plugins::DockerSettings s, plugins::DockerPlugin::Options o, vql::CallArgs args,
                                runtime::Context ctx = runtime::Context::Background()) {
  auto d = Drain(plugins::DockerPlugin(std::move(s), std::move(o)).Call(ctx, nullptr, std::move(args)));
  EXPECT_TRUE(d.closed);
  return d.rows;
}

TEST(DockerPlugin, Info) {
  auto i = plugins::DockerPlugin(plugins::DockerSettings{}).Info();
  EXPECT_EQ(i.name, "docker");
  EXPECT_EQ(i.doc, "Runs a docker container");
  ASSERT_EQ(i.args.size(), 3u);
  EXPECT_EQ(i.args[0].name, "env");
  EXPECT_EQ(i.args[0].doc, "Environment variables pass to the docker container.");
  EXPECT_EQ(i.args[1].name, "image");
  EXPECT_TRUE(i.args[1].required);
  EXPECT_EQ(i.args[1].doc, "Image to use for the container.");
  EXPECT_EQ(i.args[2].name, "cmd");
  EXPECT_EQ(i.args[2].doc, "Command to run.");
  EXPECT_EQ(Keys(plugins::DockerResult().ToRow()), (std::vector<std::string>{"Failed", "Error", "Stdout", "Stderr"}));
}

TEST(DockerPlugin, SettingsFromTheStore) {
  config::Store store;
  auto empty = plugins::DockerSettings::From(store);
  EXPECT_TRUE(empty.http_proxy_url.empty());
  EXPECT_TRUE(empty.no_proxy_domains.empty());
  EXPECT_TRUE(empty.ca_bundle_path.empty());
  ASSERT_TRUE(store
                  .LoadYaml("HTTPProxyURL: http://proxy:3128\nNoProxyDomains: [a.example, b.example]\n"
                            "CABundlePath: /etc/agent/ca.pem\n")
                  .ok());
  auto s = plugins::DockerSettings::From(store);
  EXPECT_EQ(s.http_proxy_url, "http://proxy:3128");
  EXPECT_EQ(s.no_proxy_domains, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(s.ca_bundle_path, "/etc/agent/ca.pem");
}

TEST(DockerPlugin, CallSequenceAndBodies) {
  Engine engine;
  plugins::DockerSettings s;
  s.ca_bundle_path = "/etc/agent/ca.pem";
  s.http_proxy_url = "http://proxy:3128";
  s.no_proxy_domains = {"a.example", "b.example"};
  Value env = Value::object();
  env["A"] = "1";
  env["N"] = 2;
  auto logs = testsupport::LogCapture::Install();
  auto rows = RunDocker(s, engine.Options(), Args("alpine", Value::array({"sh", "-c", "echo hi"}), env));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], Result(false, "", "hello world", "warn")) << "a non-zero exit status is no failure";

  EXPECT_EQ(engine.Steps(), (std::vector<std::string>{"ping", "pull", "create", "start", "wait", "logs", "remove"}));
  auto reqs = engine.server->Requests();
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/v1.41/images/create?fromImage=alpine&tag=latest");
  EXPECT_EQ(reqs[3].target, "/v1.41/containers/" + kID + "/start");
  EXPECT_EQ(reqs[4].target, "/v1.41/containers/" + kID + "/wait?condition=not-running");
  EXPECT_EQ(reqs[5].method, "GET");
  EXPECT_EQ(reqs[5].target, "/v1.41/containers/" + kID + "/logs?stdout=1&stderr=1");
  EXPECT_EQ(reqs[6].target, "/v1.41/containers/" + kID + "?force=1");

  auto body = nlohmann::ordered_json::parse(reqs[2].body);
  EXPECT_EQ(reqs[2].target, "/v1.41/containers/create");
  EXPECT_EQ(reqs[2].Header("Content-Type"), "application/json");
  EXPECT_EQ(body["Image"], "alpine");
  EXPECT_EQ(body["Cmd"], nlohmann::ordered_json::array({"sh", "-c", "echo hi"}));
  EXPECT_EQ(body["Tty"], false);
  EXPECT_EQ(body["Env"],
            nlohmann::ordered_json::array(
                {"A=1", "http_proxy=http://proxy:3128", "https_proxy=http://proxy:3128", "all_proxy=http://proxy:3128",
                 "no_proxy=a.example,b.example", "REQUESTS_CA_BUNDLE=/etc/ssl/certs/custom_bundle.crt",
                 "CURL_CA_BUNDLE=/etc/ssl/certs/custom_bundle.crt", "SSL_CERT_FILE=/etc/ssl/certs/custom_bundle.crt"}));
  EXPECT_EQ(body["HostConfig"]["Binds"],
            nlohmann::ordered_json::array({"/etc/agent/ca.pem:/etc/ssl/certs/custom_bundle.crt:ro"}));
  EXPECT_EQ(body.size(), 5u) << body.dump();

  auto started = logs->With("Docker: Running container");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["Image"], "alpine");
  EXPECT_EQ(started[0]["cmd"], nlohmann::ordered_json::array({"sh", "-c", "echo hi"}));
  auto result = logs->With("Result");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]["StdErr"], "warn");
}

// Without cmd the image's own command runs; without CA bundle nothing is bound.
TEST(DockerPlugin, MinimalContainer) {
  Engine engine;
  auto rows = RunDocker({}, engine.Options(), Args("registry.example:5000/team/tool@sha256:ab12"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["Failed"], false);
  auto pull = engine.Find("pull");
  EXPECT_EQ(pull.target, "/v1.41/images/create?fromImage=registry.example%3A5000%2Fteam%2Ftool&tag=sha256%3Aab12");
  auto body = nlohmann::ordered_json::parse(engine.Find("create").body);
  EXPECT_FALSE(body.contains("Cmd"));
  EXPECT_EQ(body["Env"], nlohmann::ordered_json::array());
  EXPECT_EQ(body["HostConfig"], nlohmann::ordered_json::object());
}

TEST(DockerPlugin, EnvironmentTable) {
  struct Case {
    const char* name;
    plugins::DockerSettings settings;
    Value env;
    std::map<std::string, std::string> agent;
    std::vector<std::string> want;
  };
  const std::string ca = "/etc/ssl/certs/custom_bundle.crt";
  const std::vector<Case> cases = {
      {"given upper-case proxy wins over the configuration's",
       {"http://cfg:1", {}, ""},
       Value{{"HTTP_PROXY", "http://given:2"}},
       {},
       {"HTTP_PROXY=http://given:2", "https_proxy=http://cfg:1", "all_proxy=http://cfg:1"}},
      {"CA bundle: variables and no agent ssl_cert_file",
       {"", {}, "/etc/agent/ca.pem"},
       Value::object(),
       {{"ssl_cert_file", "/agent/own.pem"}},
       {"REQUESTS_CA_BUNDLE=" + ca, "CURL_CA_BUNDLE=" + ca, "SSL_CERT_FILE=" + ca}},
      {"two no-proxy domains",
       {"", {"a.example", "b.example"}, ""},
       Value::object(),
       {},
       {"no_proxy=a.example,b.example"}},
      {"agent variables, lower case first, in the fixed order",
       {},
       Value::object(),
       {{"HTTPS_PROXY", "http://upper:1"},
        {"http_proxy", "http://lower:1"},
        {"HTTP_PROXY", "http://ignored:1"},
        {"REQUESTS_CA_BUNDLE", "/r.pem"}},
       {"http_proxy=http://lower:1", "https_proxy=http://upper:1", "requests_ca_bundle=/r.pem"}},
      {"given lower-case form blocks the agent's upper-case one",
       {},
       Value{{"no_proxy", "x"}},
       {{"NO_PROXY", "y"}},
       {"no_proxy=x"}},
      {"only texts are passed, in the given order",
       {},
       Value{{"B", "2"}, {"N", 1}, {"L", Value::array({"x"})}, {"A", "1"}},
       {},
       {"B=2", "A=1"}},
  };
  for (const auto& c : cases) {
    auto got = plugins::DockerEnvironment(c.settings, c.env, [&](const char* n) -> const char* {
      auto it = c.agent.find(n);
      return it == c.agent.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(DockerPlugin, FailingSteps) {
  struct Case {
    const char* name;
    std::string step;
    ServerReply reply;
    std::string error;   // the row's Error
    std::string stderr;  // the row's Stderr
    bool removed;        // a removal was asked for
  };
  const std::vector<Case> cases = {
      {"pull refused", "pull", ServerReply::With(500, R"({"message":"registry down"})"),
       "Docker: Error pulling the image", "Error pulling the image: Error response from daemon: registry down", false},
      {"image that could not be pulled", "create",
       ServerReply::With(404, R"({"message":"No such image: nope:latest"})"), "Docker: Error creating the container",
       "Error creating the container: Error response from daemon: No such image: nope:latest", false},
      {"create answer without an ID", "create", ServerReply::With(201, R"({"Id":"../x"})"),
       "Docker: Error creating the container", "Error creating the container: invalid container create answer", false},
      {"start fails", "start", ServerReply::With(500, R"({"message":"no such runtime"})"),
       "Docker: Error starting the container",
       "Error starting the container: Error response from daemon: no such runtime", true},
      {"wait fails", "wait", ServerReply::With(500, ""), "Docker: Error waiting for the container to finish",
       "Error waiting for the container to finish: Error response from daemon: Internal Server Error", true},
      {"answer that is not JSON", "start", ServerReply::With(502, "  bad gateway page\n"),
       "Docker: Error starting the container",
       "Error starting the container: Error response from daemon: bad gateway page", true},
      {"JSON without a message", "wait", ServerReply::With(409, R"({"other":1})"),
       "Docker: Error waiting for the container to finish",
       "Error waiting for the container to finish: Error response from daemon: Conflict", true},
      {"logs refused", "logs", ServerReply::With(404, R"({"message":"gone"})"),
       "Docker: Error retrieving container logs", "Error retrieving container logs: Error response from daemon: gone",
       true},
      {"malformed frame", "logs",
       ServerReply::With(200, EngineFrame(1, "ok") + std::string("\x01\0\0\0\0\0\0\x09"
                                                                 "abc",
                                                                 11)),
       "Docker: Error retrieving container logs",
       "Error retrieving container logs: malformed log stream: frame cut short", true},
      {"unknown stream byte", "logs", ServerReply::With(200, EngineFrame(7, "x")),
       "Docker: Error retrieving container logs",
       "Error retrieving container logs: malformed log stream: unknown stream 7", true},
      {"engine drops the connection", "start", ServerReply::Drop(), "Docker: Error starting the container", "", true},
  };
  for (const auto& c : cases) {
    Engine engine;
    engine.Override(c.step, c.reply);
    auto logs = testsupport::LogCapture::Install();
    auto rows = RunDocker({}, engine.Options(), Args("alpine"));
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0]["Failed"], true) << c.name;
    EXPECT_EQ(rows[0]["Error"], c.error) << c.name;
    if (!c.stderr.empty()) {
      EXPECT_EQ(rows[0]["Stderr"], c.stderr) << c.name;
    } else {
      EXPECT_TRUE(rows[0]["Stderr"].get<std::string>().starts_with(c.error.substr(8) + ": ")) << c.name;
    }
    auto steps = engine.Steps();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "remove"), c.removed ? 1 : 0) << c.name;
    EXPECT_EQ(logs->Count(c.error), 1u) << c.name;
  }
}

TEST(DockerPlugin, OutputTooLarge) {
  Engine engine;
  auto o = engine.Options();
  o.max_output = 8;
  engine.logs = EngineFrame(1, "12345") + EngineFrame(1, "6789");
  auto rows = RunDocker({}, o, Args("alpine"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], Result(true, "output too large", "", "Error retrieving container logs: output too large"));
  // A raw stream beyond what two capped streams can make (here 2 B + 8 MiB
  // of headers' allowance) is cut off at the raw cap.
  engine.logs = EngineFrame(1, std::string(9u << 20, 'x'));
  o.max_output = 1;
  rows = RunDocker({}, o, Args("alpine"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["Error"], "output too large");
}

TEST(DockerPlugin, NoEngineAndBadAddress) {
  testsupport::TempDir dir;
  {
    testsupport::ScopedEnv host("DOCKER_HOST", ("unix://" + dir.File("absent.sock")).c_str());
    testsupport::ScopedEnv version("DOCKER_API_VERSION", nullptr);
    testsupport::ScopedEnv tls("DOCKER_TLS_VERIFY", nullptr);
    testsupport::ScopedEnv cert("DOCKER_CERT_PATH", nullptr);
    auto rows = RunDocker({}, {}, Args("alpine"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["Error"], "Docker: Error pulling the image") << "a failed ping keeps the default version";
    EXPECT_TRUE(rows[0]["Stderr"].get<std::string>().starts_with("Error pulling the image: container engine request"))
        << rows[0]["Stderr"];
  }
  {
    testsupport::ScopedEnv host("DOCKER_HOST", "ftp://engine");
    auto rows = RunDocker({}, {}, Args("alpine"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], Result(true, "Docker: Error creating client", "",
                              "Error creating client: unable to parse docker host `ftp://engine`"));
  }
}

// The engine's own variables select TLS: the engine is verified against
// DOCKER_CERT_PATH's ca.pem and the agent presents its cert.pem; files that
// cannot serve fail the call at its first step.
TEST(DockerPlugin, EngineOverTLSFromTheEnvironment) {
  const auto engine_ca = testsupport::TestCA::Create("engine CA");
  const auto clients_ca = testsupport::TestCA::Create("engine clients CA");
  Engine engine(engine_ca, clients_ca);
  testsupport::TempDir certs;
  engine_ca.WriteCertFile(certs.File("ca.pem"));
  const auto leaf = clients_ca.IssueClient("agent");
  certs.Write("cert.pem", leaf.cert_pem);
  certs.Write("key.pem", leaf.key_pem);

  testsupport::ScopedEnv host("DOCKER_HOST", ("tcp://127.0.0.1:" + std::to_string(engine.server->Port())).c_str());
  testsupport::ScopedEnv version("DOCKER_API_VERSION", nullptr);
  testsupport::ScopedEnv verify("DOCKER_TLS_VERIFY", "1");
  testsupport::ScopedEnv path("DOCKER_CERT_PATH", certs.path().c_str());
  plugins::DockerPlugin::Options o;
  o.getenv = [](const char*) -> const char* { return nullptr; };
  auto rows = RunDocker({}, o, Args("alpine"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], Result(false, "", "hello world", "warn"));
  EXPECT_EQ(engine.Steps(), (std::vector<std::string>{"ping", "pull", "create", "start", "wait", "logs", "remove"}));
  for (const auto& r : engine.server->Requests()) EXPECT_EQ(r.client_cn, "agent") << r.target;

  std::filesystem::remove(certs.File("cert.pem"));
  const size_t before = engine.server->RequestCount();
  rows = RunDocker({}, o, Args("alpine"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], Result(true, "Docker: Error creating client", "",
                            "Error creating client: open " + certs.File("cert.pem") + ": No such file or directory"));
  EXPECT_EQ(engine.server->RequestCount(), before);
}

TEST(DockerPlugin, BadArguments) {
  Engine engine;
  for (auto args : {Args(nullptr), Args(3), Args("alpine", Value::array({1})), Args("alpine", nullptr, "A=1")}) {
    auto rows = RunDocker({}, engine.Options(), args);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], Result(true, "Error parsing args", "", ""));
  }
  auto rows = RunDocker({}, engine.Options(), Args("bad image name"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0],
            Result(true, "Docker: Error pulling the image", "", "Error pulling the image: invalid reference format"));
  EXPECT_EQ(engine.Steps(), (std::vector<std::string>{"ping"})) << "nothing reached the engine but the ping";
}

// A cancel while the container runs ends the wait at once and the
// container is still removed.
TEST(DockerPlugin, CancelDuringWait) {
  Engine engine;
  engine.Override("wait", ServerReply::Hang());
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  plugins::DockerPlugin plugin({}, engine.Options());
  auto stream = plugin.Call(ctx, nullptr, Args("alpine"));
  ASSERT_TRUE(engine.server->WaitForRequests(5, std::chrono::seconds(30)));
  ASSERT_EQ(engine.Steps().back(), "wait");
  cancel();
  auto d = Drain(stream, std::chrono::seconds(30));
  ASSERT_TRUE(d.closed);
  ASSERT_LE(d.rows.size(), 1u);
  if (!d.rows.empty()) {
    EXPECT_EQ(d.rows[0]["Error"], "Docker: Error waiting for the container to finish");
  }
  auto steps = engine.Steps();
  EXPECT_EQ(steps.back(), "remove");
  EXPECT_EQ(engine.Find("remove").target, "/v1.41/containers/" + kID + "?force=1");
}

}  // namespace

namespace {

// Calls run side by side, each with its own client and container.
TEST(DockerPlugin, CallsSideBySide) {
  Engine engine;
  plugins::DockerPlugin plugin({}, engine.Options());
  std::vector<vql::RowStream> streams;
  for (int i = 0; i < 4; ++i) streams.push_back(plugin.Call(runtime::Context::Background(), nullptr, Args("alpine")));
  for (auto& s : streams) {
    auto d = Drain(s);
    ASSERT_TRUE(d.closed);
    ASSERT_EQ(d.rows.size(), 1u);
    EXPECT_EQ(d.rows[0], Result(false, "", "hello world", "warn"));
  }
  auto steps = engine.Steps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "create"), 4);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "remove"), 4);
}

}  // namespace
