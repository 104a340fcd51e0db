// The installer's and the uninstaller's steps with injected services, an
// injected intake transport and the fixed directories in a temporary tree.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/identity.h"
#include "lifecycle/fakes.h"
#include "lifecycle/install/install.h"
#include "lifecycle/install/setup_lock.h"
#include "lifecycle/watchdog/watchdog.h"
#include "support/log_capture.h"
#include "support/test_server.h"

namespace fs = std::filesystem;
using lifecycletest::FakeService;
using lifecycletest::NotInstalledWrapped;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Records each batch the shipper posts.
class RecordingTransport : public shipper::Transport {
 public:
  shipper::PostResult Post(const runtime::Context&, const std::string& url, const shipper::Headers&,
                           std::string_view body, size_t) override {
    std::lock_guard<std::mutex> lk(mu_);
    urls.push_back(url);
    bodies.emplace_back(body);
    shipper::PostResult r;
    r.status = status;
    return r;
  }
  // The events of every batch, decoded.
  std::vector<nlohmann::json> Events() {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& b : bodies) {
      auto j = nlohmann::json::parse(b);
      EXPECT_EQ(j["jsons"].size(), 1u);
      for (const auto& e : j["jsons"]) out.push_back(nlohmann::json::parse(e.get<std::string>()));
    }
    return out;
  }
  std::mutex mu_;
  std::vector<std::string> urls, bodies;
  int status = 200;
};

// The watchdog and the install subcommands send their log lines through one
// sender: the same line at the same level reaches the same URL as the same
// batch bytes, the time stamp aside.
TEST(LogLines, WatchdogAndInstallerSendTheSameBatch) {
  const std::string url = "http://127.0.0.1:1/batch";
  auto from_watchdog = std::make_shared<RecordingTransport>();
  {
    watchdog::Settings s;
    s.intake_key = "K";
    s.intake_url = url;
    s.interval = std::chrono::hours(1);
    watchdog::Watchdog w(std::make_shared<FakeService>(), s, from_watchdog);
    FakeService self;
    ASSERT_FALSE(w.Start(self));
    w.Log(logging::Level::kInfo, "Agent installed");
    ASSERT_FALSE(w.Stop(self));
  }
  auto from_installer = std::make_shared<RecordingTransport>();
  install::LogSender sender({"K", url, {}}, from_installer);
  sender.Send("Agent installed");

  ASSERT_EQ(from_watchdog->bodies.size(), 2u);  // the line, then "Stopping watchdog"
  ASSERT_EQ(from_installer->bodies.size(), 1u);
  EXPECT_EQ(from_watchdog->urls[0], url);
  EXPECT_EQ(from_installer->urls[0], url);
  const std::regex stamp(R"re(\\"@timestamp\\":\\"[^\\]+\\")re");
  auto masked = [&](const std::string& body) {
    EXPECT_TRUE(std::regex_search(body, stamp)) << body;
    return std::regex_replace(body, stamp, "STAMP");
  };
  EXPECT_EQ(masked(from_watchdog->bodies[0]), masked(from_installer->bodies[0]));
  auto ev = from_installer->Events()[0];
  EXPECT_EQ(ev["event"]["reason"], "Agent installed");
  EXPECT_EQ(ev["log"]["level"], "info");
  EXPECT_EQ(ev["log"]["logger"], "QUELTA-IO-Endpoint");
  EXPECT_EQ(nlohmann::json::parse(from_installer->bodies[0])["intake_key"], "K");
}

TEST(InstallOptions, TableRules) {
  struct Case {
    const char* what;
    install::InstallOptions opts;
    const char* existing;  // YAML already in the store
    std::vector<std::pair<std::string, nlohmann::json>> want;
  } cases[] = {
      {"key and collector over an existing file",
       {.IntakeKey = "K2", .EventCollector = true},
       "IntakeKey: K1\nToken: T1\nAgentName: host-a\nDisableAutoUpdate: true\nRegion: abc1\n",
       {{"IntakeKey", "K2"},
        {"Token", "T1"},
        {"AgentName", "host-a"},
        {"DisableAutoUpdate", true},
        {"Region", ""},
        {"Roles", {"event-collector"}}}},
      {"no role: an empty list", {.Token = "T"}, "", {{"Roles", nlohmann::json::array()}, {"Token", "T"}}},
      {"every option",
       {.IntakeKey = "K",
        .Token = "T",
        .DisableAutoUpdate = true,
        .PlaybookRunner = true,
        .EventCollector = true,
        .ComplianceCollector = true,
        .RemoteOptimizationRules = true,
        .AgentName = "n",
        .Region = "xyz9"},
       "",
       {{"IntakeKey", "K"},
        {"Token", "T"},
        {"DisableAutoUpdate", true},
        {"Roles", {"event-collector", "playbook-runner", "compliance-collector"}},
        {"RemoteOptimizationRules", true},
        {"AgentName", "n"},
        {"Region", "xyz9"}}},
  };
  for (const auto& c : cases) {
    config::Store store;
    ASSERT_TRUE(store.LoadYaml(c.existing).ok()) << c.what;
    install::ApplyInstallOptions(c.opts, store);
    for (const auto& [k, v] : c.want) {
      nlohmann::json got = nlohmann::json::parse(store.Get(k).dump());
      EXPECT_EQ(got, v) << c.what << ": " << k;
    }
    if (!c.opts.DisableAutoUpdate && !std::string(c.existing).empty()) {
      EXPECT_TRUE(store.GetBool("DisableAutoUpdate")) << "left unchanged";
    }
  }
}

TEST(InstallAndStartService, EveryStatusAnswer) {
  // The set-up lock lives in the data directory: a scratch one, never the
  // host's.
  testsupport::TempDir dir;
  config::SetDirsForTest({dir.File("opt"), dir.File("etc"), dir.File("var/backup"), dir.path(), dir.File("log"), ""});
  struct Restore {
    ~Restore() {
      config::SetDirsForTest({"/opt/endpoint-agent", "/etc/endpoint-agent", "/var/lib/endpoint-agent/backup",
                              "/var/lib/endpoint-agent", "/var/log/endpoint-agent", ""});
    }
  } restore;
  auto not_installed = NotInstalledWrapped();
  auto broken = runtime::Error::New("init system broken");
  struct Case {
    const char* what;
    std::vector<runtime::Result<service::Status>> statuses;
    runtime::Error install_err, start_err;
    bool ok;
    std::vector<std::string> calls;
  } cases[] = {
      {"running", {service::StatusRunning}, {}, {}, true, {"status"}},
      {"stopped", {service::StatusStopped}, {}, {}, true, {"status", "start"}},
      {"unknown", {service::StatusUnknown}, {}, {}, true, {"status", "start"}},
      {"not installed", {not_installed}, {}, {}, true, {"status", "install", "start"}},
      {"install fails", {not_installed}, runtime::Error::New("no"), {}, false, {"status", "install"}},
      {"start fails", {service::StatusStopped}, {}, runtime::Error::New("no"), false, {"status", "start"}},
      {"status fails", {broken}, {}, {}, false, {"status"}},
  };
  for (const auto& c : cases) {
    auto logs = testsupport::LogCapture::Install();
    FakeService svc;
    svc.Script(c.statuses);
    svc.install_err = c.install_err;
    svc.start_err = c.start_err;
    auto err = install::InstallAndStartService(svc);
    EXPECT_EQ(err.ok(), c.ok) << c.what;
    EXPECT_EQ(svc.Calls(), c.calls) << c.what;
  }
}

TEST(StopServiceIfNeeded, EveryStatusAnswer) {
  struct Case {
    const char* what;
    runtime::Result<service::Status> status;
    runtime::Error stop_err;
    bool ok;
    const char* line;
    std::vector<std::string> calls;
  } cases[] = {
      {"running", service::StatusRunning, {}, true, "Fake Service service is running, stopping it", {"status", "stop"}},
      {"stopped", service::StatusStopped, {}, true, "Fake Service service is not running", {"status"}},
      {"not installed", NotInstalledWrapped(), {}, true, "Fake Service service is not installed", {"status"}},
      {"status fails",
       runtime::Error::New("x"),
       {},
       false,
       "Impossible to get Fake Service service status",
       {"status"}},
      {"stop fails",
       service::StatusRunning,
       runtime::Error::New("x"),
       false,
       "Impossible to stop Fake Service service",
       {"status", "stop"}},
  };
  for (const auto& c : cases) {
    auto logs = testsupport::LogCapture::Install();
    FakeService svc;
    svc.Script({c.status});
    svc.stop_err = c.stop_err;
    EXPECT_EQ(install::StopServiceIfNeeded(svc).ok(), c.ok) << c.what;
    EXPECT_EQ(logs->With(c.line).size(), 1u) << c.what;
    if (!c.ok) {
      EXPECT_EQ(logs->With(c.line)[0]["level"], "fatal") << c.what;
    }
    EXPECT_EQ(svc.Calls(), c.calls) << c.what;
  }
}

TEST(ManagePermissionError, AdministratorLinesOrFatal) {
  {
    auto logs = testsupport::LogCapture::Install();
    EXPECT_TRUE(install::ManagePermissionError(runtime::ErrnoError("open config.yaml", EACCES)));
    auto lines = logs->Entries();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["message"], "Permission denied while trying to write the config file.");
    EXPECT_EQ(lines[1]["message"], "Please try running the application as an administrator (root) to proceed.");
  }
  auto logs = testsupport::LogCapture::Install();
  EXPECT_TRUE(install::ManagePermissionError(runtime::ErrnoError("open config.yaml", ENOSPC)));
  auto lines = logs->Entries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "fatal");
  EXPECT_EQ(lines[0]["message"], "Something wrong happened while trying to write the config file");
  EXPECT_FALSE(lines[0].contains("error"));
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    config::SetDirsForTest({root_ + "/opt", root_ + "/etc", root_ + "/var/backup", root_ + "/var", root_ + "/log", ""});
    source_ = dir_.Write("build-agent", "the agent executable");
    store_.Set("IntakeBatchUrl", "http://127.0.0.1:1/batch");
  }
  void TearDown() override {
    config::SetDirsForTest({"/opt/endpoint-agent", "/etc/endpoint-agent", "/var/lib/endpoint-agent/backup",
                            "/var/lib/endpoint-agent", "/var/log/endpoint-agent", ""});
  }
  install::Collaborators With() {
    install::Collaborators w;
    w.store = &store_;
    w.new_service = [this]() -> runtime::Result<std::shared_ptr<service::Service>> {
      return std::shared_ptr<service::Service>(agent_);
    };
    w.executable_path = [this]() -> runtime::Result<std::string> { return source_; };
    w.install_path = config::GetExecutableFullPath();
    w.transport = transport_;
    w.enroll = [this](const install::EnrollRequest& r) {
      enrolled_.push_back(r);
      return enroll_err_;
    };
    return w;
  }
  testsupport::TempDir dir_;
  std::string root_, source_;
  config::Store store_;
  std::shared_ptr<FakeService> agent_ = std::make_shared<FakeService>("QUELTAIO Endpoint Agent");
  std::shared_ptr<FakeService> watchdog_ = std::make_shared<FakeService>("Queltaio Agent Watchdog");
  std::shared_ptr<RecordingTransport> transport_ = std::make_shared<RecordingTransport>();
  std::vector<install::EnrollRequest> enrolled_;
  runtime::Error enroll_err_;
};

TEST_F(InstallerTest, InstallRunsEveryStepAndSendsTwoEvents) {
  auto logs = testsupport::LogCapture::Install();
  agent_->Script({service::StatusRunning, NotInstalledWrapped()});
  install::InstallOptions opts{.IntakeKey = "K", .EventCollector = true};
  auto svc = install::Install(opts, With());
  ASSERT_TRUE(svc.ok()) << svc.error().message();
  EXPECT_EQ(svc->get(), agent_.get());
  // Running: stopped first; then installed and started after the copy.
  EXPECT_EQ(agent_->Calls(), (std::vector<std::string>{"status", "stop", "status", "install", "start"}));
  for (const auto& d : {"/opt", "/var", "/log", "/var/old-binaries"}) {
    EXPECT_EQ(fs::status(root_ + d).permissions() & fs::perms::all, fs::perms(0700)) << d;
  }
  EXPECT_EQ(ReadAll(root_ + "/opt/agent"), "the agent executable");
  EXPECT_EQ(fs::status(root_ + "/opt/agent").permissions() & fs::perms::all, fs::perms(0755));
  config::Store written;
  ASSERT_TRUE(written.LoadYaml(ReadAll(root_ + "/etc/config.yaml")).ok());
  EXPECT_EQ(written.GetString("IntakeKey"), "K");
  EXPECT_EQ(written.GetStringSlice("Roles"), std::vector<std::string>{"event-collector"});
  EXPECT_TRUE(enrolled_.empty());

  auto events = transport_->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"]["reason"], "Installing the agent");
  EXPECT_FALSE(events[0].contains("action") && events[0]["action"].contains("properties"));
  EXPECT_EQ(events[1]["event"]["reason"], "Agent installed");
  auto props = events[1]["action"]["properties"];
  EXPECT_EQ(props["AutoUpdate"], true);
  EXPECT_EQ(props["AgentVersion"], config::AgentVersion());
  EXPECT_EQ(props["Roles"], nlohmann::json({"event-collector"}));
  EXPECT_EQ(transport_->urls[0], "http://127.0.0.1:1/batch");

  std::vector<std::string> order;
  for (const auto& e : logs->Entries()) order.push_back(e["message"]);
  auto pos = [&](const std::string& m) { return std::find(order.begin(), order.end(), m) - order.begin(); };
  EXPECT_LT(pos("Creating the configuration file"), pos("Writing configuration file"));
  EXPECT_LT(pos("Writing configuration file"), pos("Creating directories"));
  EXPECT_LT(pos("Creating directories"), pos("Moving executable to the installation directory"));
  EXPECT_LT(pos("Moving executable to the installation directory"), pos("Starting the service"));
}

TEST_F(InstallerTest, ReinstallOverTheInstalledExecutableKeepsABackup) {
  auto logs = testsupport::LogCapture::Install();
  install::InstallOptions opts{.IntakeKey = "K", .EventCollector = true};
  ASSERT_TRUE(install::Install(opts, With()).ok());
  source_ = dir_.Write("build-agent-2", "a newer agent");
  ASSERT_TRUE(install::Install(opts, With()).ok());
  EXPECT_EQ(ReadAll(root_ + "/opt/agent"), "a newer agent");
  EXPECT_EQ(ReadAll(root_ + "/opt/agent.old"), "the agent executable");
  // Run from the install directory itself: only the mode is reset.
  source_ = root_ + "/opt/agent";
  ASSERT_TRUE(install::Install(opts, With()).ok());
  EXPECT_EQ(logs->With("Executable is already in the installation directory").size(), 1u);
  EXPECT_EQ(ReadAll(root_ + "/opt/agent"), "a newer agent");
  // The next start removes the backups.
  fs::copy_file(root_ + "/opt/agent.old", root_ + "/opt/agent.1.old");
  fs::create_directory(root_ + "/opt/keep.old");
  EXPECT_TRUE(install::RemoveOldBinaries(root_ + "/opt", std::chrono::system_clock::now()));
  EXPECT_FALSE(fs::exists(root_ + "/opt/agent.old"));
  EXPECT_FALSE(fs::exists(root_ + "/opt/agent.1.old"));
  EXPECT_TRUE(fs::exists(root_ + "/opt/keep.old"));
  EXPECT_TRUE(fs::exists(root_ + "/opt/agent"));
  EXPECT_FALSE(install::RemoveOldBinaries(root_ + "/absent", std::chrono::system_clock::now()));
}

// Temporary files of replacements that a crash left: those written before
// this run started go; a newer one may be another process's replacement in
// progress and stays, as does anything else.
TEST_F(InstallerTest, HousekeepingRemovesReplacementLeftoversOlderThanTheRun) {
  const std::string opt = root_ + "/opt";
  fs::create_directories(opt);
  const auto started = std::chrono::system_clock::now();
  auto write_aged = [&](const std::string& name, std::chrono::seconds age) {
    dir_.Write("opt/" + name, "partial executable");
    auto t = started - age;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (opt + "/" + name).c_str(), times, 0), 0);
  };
  write_aged("agent", std::chrono::seconds(3600));
  write_aged("agent.new-a1B2c3", std::chrono::seconds(3600));  // a crash's leftover
  write_aged("agent.new-Zz9Yy8", std::chrono::seconds(1));
  write_aged("agent.new-q7W8e9", std::chrono::seconds(-5));   // written since this run started
  write_aged("agent.new-short", std::chrono::seconds(3600));  // not a name a replacement makes
  write_aged("notes.new-abcdef.txt", std::chrono::seconds(3600));
  fs::create_directory(opt + "/dir.new-abcdef");
  EXPECT_TRUE(install::RemoveOldBinaries(opt, started));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(opt)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"agent", "agent.new-q7W8e9", "agent.new-short", "dir.new-abcdef",
                                            "notes.new-abcdef.txt"}));
}

TEST_F(InstallerTest, PlaybookRunnerEnrolsAndAFailureEndsBeforeAnyService) {
  auto logs = testsupport::LogCapture::Install();
  install::InstallOptions opts{.Token = "T", .PlaybookRunner = true};
  store_.Set("ServerUrl", "https://127.0.0.1:9");
  enroll_err_ = runtime::Error::New("401 Unauthorized");
  auto svc = install::Install(opts, With());
  ASSERT_FALSE(svc.ok());
  ASSERT_EQ(enrolled_.size(), 1u);
  EXPECT_EQ(enrolled_[0].token, "T");
  EXPECT_EQ(enrolled_[0].server_url, "https://127.0.0.1:9");
  auto fatal = logs->With("Playbook runner enrollment failed. Is the token correct?");
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0]["level"], "fatal");
  EXPECT_FALSE(fatal[0].contains("error"));
  EXPECT_TRUE(agent_->Calls().empty());
  EXPECT_FALSE(fs::exists(root_ + "/opt/agent"));
  // Without an intake key nothing was sent.
  EXPECT_TRUE(transport_->bodies.empty());
  EXPECT_EQ(logs->With("No intake key configured, skipping log sending").size(), 1u);
}

TEST_F(InstallerTest, FailuresOfTheServiceEndTheInstallation) {
  struct Case {
    const char* what;
    std::vector<runtime::Result<service::Status>> statuses;
    runtime::Error start_err;
    const char* line;
  } cases[] = {
      {"status unreadable", {runtime::Error::New("x")}, {}, "Impossible to get QUELTAIO Endpoint Agent service status"},
      {"start fails",
       {service::StatusStopped, service::StatusStopped},
       runtime::Error::New("x"),
       "Impossible to install and start the service"},
  };
  for (const auto& c : cases) {
    auto logs = testsupport::LogCapture::Install();
    agent_ = std::make_shared<FakeService>("QUELTAIO Endpoint Agent");
    agent_->Script(c.statuses);
    agent_->start_err = c.start_err;
    transport_->bodies.clear();
    auto svc = install::Install({.IntakeKey = "K", .EventCollector = true}, With());
    EXPECT_FALSE(svc.ok()) << c.what;
    ASSERT_EQ(logs->With(c.line).size(), 1u) << c.what;
    EXPECT_EQ(logs->With(c.line)[0]["level"], "fatal");
    EXPECT_EQ(transport_->Events().size(), 1u) << c.what << ": only the first event";
  }
}

TEST_F(InstallerTest, UninstallRemovesEverythingInOrder) {
  struct Case {
    const char* what;
    std::vector<runtime::Result<service::Status>> agent, watchdog;
    runtime::Error agent_uninstall, watchdog_uninstall;
    bool ok;
  } cases[] = {
      {"both running",
       {service::StatusRunning, service::StatusStopped, service::StatusStopped},
       {service::StatusRunning, service::StatusStopped},
       {},
       {},
       true},
      {"neither installed", {NotInstalledWrapped()}, {NotInstalledWrapped()}, {}, {}, true},
      {"watchdog uninstall fails",
       {service::StatusStopped},
       {service::StatusStopped},
       {},
       runtime::Error::New("x"),
       true},
      {"agent uninstall fails",
       {service::StatusStopped},
       {service::StatusStopped},
       runtime::Error::New("x"),
       {},
       false},
  };
  for (const auto& c : cases) {
    auto logs = testsupport::LogCapture::Install();
    for (const auto& d : {"/opt", "/etc", "/var/backup", "/var/events", "/log"}) fs::create_directories(root_ + d);
    store_.Set("IntakeKey", "K");
    transport_->bodies.clear();
    agent_ = std::make_shared<FakeService>("agent");
    watchdog_ = std::make_shared<FakeService>("watchdog");
    agent_->Script(c.agent);
    watchdog_->Script(c.watchdog);
    agent_->uninstall_err = c.agent_uninstall;
    watchdog_->uninstall_err = c.watchdog_uninstall;
    auto err = install::Uninstall(*agent_, *watchdog_, With());
    EXPECT_EQ(err.ok(), c.ok) << c.what;
    auto events = transport_->Events();
    if (c.ok) {
      for (const auto& d : {"/opt", "/etc", "/var", "/log"}) EXPECT_FALSE(fs::exists(root_ + d)) << c.what << d;
      ASSERT_EQ(events.size(), 2u) << c.what;
      EXPECT_EQ(events[0]["event"]["reason"], "Uninstalling the agent");
      EXPECT_EQ(events[1]["event"]["reason"], "Agent uninstalled");
    } else {
      EXPECT_TRUE(fs::exists(root_ + "/opt")) << c.what;
      EXPECT_EQ(events.size(), 1u) << c.what;
      EXPECT_EQ(logs->With("Impossible to uninstall service").size(), 1u);
    }
    bool watchdog_installed = c.watchdog[0].ok();
    if (c.ok) {
      EXPECT_EQ(watchdog_->Count("uninstall"), watchdog_installed ? 1u : 0u) << c.what;
    }
    if (c.watchdog_uninstall) {
      EXPECT_EQ(logs->With("Impossible to uninstall watchdog service").size(), 1u);
    }
    // The watchdog is stopped before the agent, so it cannot start it again.
    auto wc = watchdog_->Calls();
    if (std::string(c.what) == "both running") {
      EXPECT_EQ(wc[1], "stop");
      EXPECT_EQ(agent_->Calls()[1], "stop");
    }
  }
}

TEST_F(InstallerTest, CleanDownloadDir) {
  EXPECT_TRUE(install::CleanDownloadDir(root_ + "/var"));  // no "downloads" yet
  fs::create_directories(root_ + "/var/downloads/sub/dir");
  dir_.Write("var/downloads/agent-v2", "x");
  EXPECT_TRUE(install::CleanDownloadDir(root_ + "/var"));
  EXPECT_TRUE(fs::exists(root_ + "/var/downloads"));
  EXPECT_TRUE(fs::is_empty(root_ + "/var/downloads"));
}

}  // namespace

namespace {

// Every path that installs, starts or restarts a service waits for the one
// set-up lock: while another process holds it, none of them touches the
// service.
TEST_F(InstallerTest, EveryPathThatSetsUpAServiceWaitsForTheSetUpLock) {
  fs::create_directories(root_ + "/var");
  const std::string lock_path = install::DefaultServiceSetupLockPath();
  EXPECT_EQ(lock_path, root_ + "/var/service-setup.lock");
  EXPECT_EQ(install::ServiceSetupLockPath(root_ + "/var"), lock_path);
  struct Case {
    const char* what;
    std::function<runtime::Error(service::Service&)> path;
    std::vector<runtime::Result<service::Status>> statuses;
    std::vector<std::string> calls;
  } cases[] = {
      {"installer and housekeeping",
       [](service::Service& s) { return install::InstallAndStartService(s); },
       {NotInstalledWrapped()},
       {"status", "install", "start"}},
      {"self-registration",
       [&](service::Service& s) { return install::RegisterService(s, lock_path); },
       {},
       {"install", "start"}},
      {"updater's restart",
       [&](service::Service& s) { return install::RestartService(s, lock_path); },
       {},
       {"restart"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto logs = testsupport::LogCapture::Install();
    FakeService svc;
    svc.Script(c.statuses);
    runtime::Error err;
    std::thread t;
    {
      install::ServiceSetupLock held(lock_path);  // another process's set-up
      ASSERT_TRUE(held.held());
      t = std::thread([&] { err = c.path(svc); });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_TRUE(svc.Calls().empty());
    }
    t.join();
    EXPECT_FALSE(err);
    EXPECT_EQ(svc.Calls(), c.calls);
    EXPECT_EQ(logs->Count("Going on without the service set-up lock"), 0u);
  }
}

TEST(RegisterService, StartsOnlyWhatItInstalled) {
  testsupport::TempDir dir;
  FakeService installed;
  installed.install_err = runtime::Error::New("Init already exists: /etc/init.d/x");
  EXPECT_TRUE(install::RegisterService(installed, dir.File("service-setup.lock")));
  EXPECT_EQ(installed.Calls(), std::vector<std::string>{"install"});
  // Without the lock's directory it goes on unlocked, and says so.
  auto logs = testsupport::LogCapture::Install();
  FakeService fresh;
  EXPECT_FALSE(install::RegisterService(fresh, dir.File("absent/service-setup.lock")));
  EXPECT_EQ(fresh.Calls(), (std::vector<std::string>{"install", "start"}));
  EXPECT_EQ(logs->Count("Going on without the service set-up lock"), 1u);
}

}  // namespace
