#include "sources/audit/enricher/docker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_server.h"

namespace {

const std::string kID = "4f2c1d0e9b8a7f6e5d4c3b2a190817263544536271809a8b7c6d5e4f3a2b1c0d";

struct EventPtr {
  event::ECSEvent* ev = event::NewEvent();
  ~EventPtr() { ev->Reset(); }
  event::ECSEvent* operator->() { return ev; }
  event::ECSEvent& operator*() { return *ev; }
};

// A stand-in container engine on a Unix socket: ping with its API version,
// container inspect for known IDs, 404 for others, 500 while `failing`.
struct Engine {
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::TestServer> server;
  std::map<std::string, nlohmann::json> containers;
  std::atomic<bool> failing{false};

  Engine() {
    containers[kID] = {{"Id", kID},
                       {"Name", "/web-1"},
                       {"Config", {{"Image", "nginx:1.25"}, {"Labels", {{"app", "web"}, {"tier", "front"}}}}}};
    server = testsupport::TestServer::StartUnix(dir.File("engine.sock"));
    server->SetHandler([this](const testsupport::ServerRequest& r) {
      if (r.path == "/_ping") return testsupport::ServerReply::With(200, "OK", {{"Api-Version", "1.41"}});
      if (failing) return testsupport::ServerReply::With(500, R"({"message":"engine trouble"})");
      const std::string prefix = "/v1.41/containers/";
      if (r.path.rfind(prefix, 0) == 0 && r.path.size() > prefix.size() + 5) {
        std::string id = r.path.substr(prefix.size(), r.path.size() - prefix.size() - 5);
        auto it = containers.find(id);
        if (it != containers.end()) return testsupport::ServerReply::With(200, it->second.dump());
      }
      return testsupport::ServerReply::With(404, R"({"message":"No such container"})");
    });
  }
  std::string Host() const { return "unix://" + server->SocketPath(); }
  size_t Inspects() const {
    size_t n = 0;
    for (auto& r : server->Requests()) n += r.path.find("/containers/") != std::string::npos;
    return n;
  }
};

// cgroup files served from memory, counting reads.
struct Cgroups {
  std::map<std::string, std::string> files;
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
  enricher::ReadFileFunc Reader() {
    auto f = files;
    auto r = reads;
    return [f, r](const std::string& path) -> runtime::Result<std::string> {
      ++*r;
      auto it = f.find(path);
      if (it == f.end()) return runtime::Error::New("no such file");
      return it->second;
    };
  }
};

TEST(ContainerIDFromCgroup, FirstDockerLineAndFirst64WordCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "" for not found
  };
  const std::vector<Case> cases = {
      {"v2 scope", "0::/system.slice/docker-" + kID + ".scope\n", kID},
      {"v1 docker dir", "12:pids:/docker/" + kID + "\n11:cpu:/docker/" + kID + "\n", kID},
      {"no docker line", "0::/user.slice/session-1.scope\n", ""},
      {"docker without an ID", "3:cpu:/docker/short\n4:pids:/docker/" + kID + "\n", ""},
      {"four parts are skipped", "1:a:b:/docker/" + kID + "\n2:cpu:/docker/" + kID + "\n", kID},
      {"longer run: its first 64", "0::/docker/" + kID + "ffff\n", kID},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    auto got = enricher::ContainerIDFromCgroup(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(got.error().Is(enricher::ErrContainerIDNotFound())) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(DockerInfo, StoredFormRoundTrips) {
  enricher::DockerInfo d{"id", "web", "nginx", {{"a", "b"}}};
  std::string text = enricher::EncodeDockerInfo(d);
  EXPECT_EQ(text, R"({"ID":"id","Name":"web","ImageName":"nginx","Labels":{"a":"b"}})");
  auto back = enricher::DecodeDockerInfo(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Labels, d.Labels);
  EXPECT_FALSE(enricher::DecodeDockerInfo("{x").ok());
}

struct Fixture {
  Engine engine;
  Cgroups cg;
  std::shared_ptr<std::atomic<int64_t>> clock = std::make_shared<std::atomic<int64_t>>(1000);
  std::unique_ptr<enricher::DockerEnricher> d;

  void Build() {
    enricher::DockerEnricherOptions o;
    auto c = clock;
    o.cache_clock = [c] { return c->load(); };
    o.read_file = cg.Reader();
    d = enricher::NewDockerEnricher(engine.Host(), o);
    ASSERT_TRUE(d);
  }
};

TEST(DockerEnricher, ContainerProcessGetsTheContainerFields) {
  Fixture f;
  f.cg.files["/proc/100/cgroup"] = "0::/system.slice/docker-" + kID + ".scope\n";
  f.Build();
  for (int round = 0; round < 2; ++round) {
    EventPtr e;
    e->Process->Pid = 100;
    f.d->Enrich(*e);
    EXPECT_EQ(e->Container->ID, kID);
    EXPECT_EQ(e->Container->Name, "web-1");
    EXPECT_EQ(e->Container->Image->Name, "nginx:1.25");
    EXPECT_EQ(e->Container->Runtime, "docker");
    EXPECT_EQ(e->Container->Labels, (std::map<std::string, std::string>{{"app", "web"}, {"tier", "front"}}));
  }
  EXPECT_EQ(f.engine.Inspects(), 1u) << "the second event is served from the cache";
  EXPECT_EQ(*f.cg.reads, 1);

  // The end of the container's process drops its entry.
  EventPtr end;
  end->Process->Pid = 100;
  end->Event->Action = "end";
  end->Event->Category = {"process"};
  f.d->Enrich(*end);
  EXPECT_EQ(end->Container->Runtime, "docker");
  EXPECT_FALSE(f.d->CacheForTest().Get("100").ok());
}

TEST(DockerEnricher, ProcessOutsideContainersIsCachedAsSuchForAnHour) {
  Fixture f;
  f.cg.files["/proc/200/cgroup"] = "0::/user.slice/session-3.scope\n";
  f.Build();
  for (int i = 0; i < 3; ++i) {
    EventPtr e;
    e->Process->Pid = 200;
    f.d->Enrich(*e);
    EXPECT_TRUE(e->Container->Runtime.empty());
  }
  EXPECT_EQ(*f.cg.reads, 1);
  EXPECT_EQ(*f.d->CacheForTest().Get("200"), "");
  EXPECT_EQ(f.engine.Inspects(), 0u);
  *f.clock += 3600;
  f.d->CacheForTest().CleanUp();
  EventPtr e;
  e->Process->Pid = 200;
  f.d->Enrich(*e);
  EXPECT_EQ(*f.cg.reads, 2) << "read again after the hour";
}

TEST(DockerEnricher, FailedInspectIsLoggedAndNotCached) {
  Fixture f;
  f.cg.files["/proc/300/cgroup"] = "0::/docker/" + kID + "\n";
  f.Build();
  f.engine.failing = true;
  {
    auto logs = testsupport::LogCapture::Install();
    EventPtr e;
    e->Process->Pid = 300;
    f.d->Enrich(*e);
    EXPECT_TRUE(e->Container->ID.empty());
    auto lines = logs->WithMessage("Failed to inspect container");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("engine trouble"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"level\":\"error\""), std::string::npos);
  }
  EXPECT_FALSE(f.d->CacheForTest().Get("300").ok());
  f.engine.failing = false;
  EventPtr e;
  e->Process->Pid = 300;
  f.d->Enrich(*e);
  EXPECT_EQ(e->Container->ID, kID) << "asked again";
}

TEST(DockerEnricher, ParentIsResolvedWhenThePidIsNotInAContainer) {
  Fixture f;
  f.cg.files["/proc/400/cgroup"] = "0::/docker/" + kID + "\n";
  f.Build();
  EventPtr e;
  e->Process->Pid = 0;
  e->Process->Parent->Pid = 400;
  f.d->Enrich(*e);
  EXPECT_TRUE(f.d->CacheForTest().Get("400").ok()) << "the parent's container is looked up and cached";
  EXPECT_EQ(f.engine.Inspects(), 1u);
}

TEST(DockerClient, HostsAndUnreachableEngine) {
  for (const char* bad : {"", "unix://", "ftp://x", "tcp://"}) EXPECT_FALSE(enricher::NewDockerClient(bad).ok()) << bad;
  EXPECT_TRUE(enricher::NewDockerClient("tcp://127.0.0.1:2375").ok());
  testsupport::TempDir dir;
  auto c = enricher::NewDockerClient("unix://" + dir.File("absent.sock"));
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE((*c)->ContainerInspect(runtime::Context::Background(), kID).ok());
  {
    auto logs = testsupport::LogCapture::Install();
    EXPECT_EQ(enricher::NewDockerEnricher("ftp://x"), nullptr);
    EXPECT_EQ(logs->Count("Failed to instantiate docker client"), 1u);
  }
}

// The engine is always reached directly, whatever proxy the environment
// names, and an oversized answer fails the request instead of filling memory.
TEST(DockerClient, DirectAndCapped) {
  auto proxy = testsupport::ConnectProxy::Start();
  testsupport::ScopedEnv env_proxy("HTTP_PROXY", proxy->URL().c_str());
  auto tcp = testsupport::TestServer::StartHTTP();
  tcp->SetHandler([](const testsupport::ServerRequest& r) {
    if (r.path == "/_ping") return testsupport::ServerReply::With(200, "OK", {{"Api-Version", "1.41"}});
    return testsupport::ServerReply::With(200, std::string((8u << 20) + 1, ' '));
  });
  std::string host = tcp->URL();
  host.replace(0, 4, "tcp");  // "tcp://127.0.0.1:<port>"
  auto c = enricher::NewDockerClient(host);
  ASSERT_TRUE(c.ok());
  auto got = (*c)->ContainerInspect(runtime::Context::Background(), kID);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "container engine answer too large");
  auto reqs = tcp->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/v1.41/containers/" + kID + "/json");
  EXPECT_EQ(reqs[1].Header("User-Agent"), "");
  EXPECT_TRUE(proxy->RequestLines().empty());
}

// End to end: a real process moved into a cgroup directory named like the
// engine's, read through /proc, inspected on the stand-in engine.
TEST(DockerEnricherLive, RealProcessInADockerCgroup) {
  const std::string base = "/sys/fs/cgroup/pids/docker";
  const std::string dir = base + "/" + kID;
  bool made_base = ::mkdir(base.c_str(), 0755) == 0;
  if (::mkdir(dir.c_str(), 0755) != 0) {
    if (made_base) ::rmdir(base.c_str());
    GTEST_SKIP() << "cannot create a cgroup under " << base << ": " << std::strerror(errno);
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  bool moved = false;
  {
    std::ofstream procs(dir + "/cgroup.procs");
    procs << pid << "\n";
    procs.flush();
    moved = procs.good();
  }
  Engine engine;
  std::string id_in_cgroup;
  if (moved) {
    auto d = enricher::NewDockerEnricher(engine.Host());
    ASSERT_TRUE(d);
    EventPtr e;
    e->Process->Pid = pid;
    d->Enrich(*e);
    id_in_cgroup = e->Container->ID;
    EXPECT_EQ(e->Container->Name, "web-1");
    EXPECT_EQ(e->Container->Runtime, "docker");
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::rmdir(dir.c_str());
  if (made_base) ::rmdir(base.c_str());
  if (!moved) GTEST_SKIP() << "cannot move a process into " << dir;
  EXPECT_EQ(id_in_cgroup, kID);
}

}  // namespace
