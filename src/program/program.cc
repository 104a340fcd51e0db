#include "program/program.h"

#include "config/config.h"
#include "config/identity.h"
#include "delivery/forward/forward.h"
#include "kit/runtime/task.h"
#include "lifecycle/install/updater.h"
#include "optimization/ignorer.h"
#include "platform/utils/http/http.h"
#include "platform/utils/recover.h"
#include "query/plugins/docker.h"
#include "query/plugins/exec.h"
#include "query/plugins/process.h"
#include "sources/compliance/collector.h"
#include "sources/logstail/logstail.h"

namespace program {

namespace {

// Set while a worker's crash hook runs on this thread: a stop from there
// is the crash's own and must not wait for the crash to end.
thread_local bool t_crash_stop = false;

std::mutex g_syslog_mu;
std::shared_ptr<logging::SystemLogger> g_syslog;

std::shared_ptr<logging::SystemLogger> SystemLogger() {
  std::lock_guard<std::mutex> lk(g_syslog_mu);
  return g_syslog;
}

}  // namespace

void SetSystemLogger(std::shared_ptr<logging::SystemLogger> logger) {
  std::lock_guard<std::mutex> lk(g_syslog_mu);
  g_syslog = std::move(logger);
}

// ---- WaitGroup ----

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> lk(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    --count_;
  }
  cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return count_ <= 0; });
}

// ---- Program ----

Program::Program(Collaborators with) : with_(std::move(with)) {
  if (!with_.exit) {
    with_.exit = [](int status) {
      logging::FlushAll();
      runtime::ExitProcess(status, "");
    };
  }
  if (!with_.run_pipeline) with_.run_pipeline = pipeline::RunEventsPipeline;
  if (!with_.run_cnc) with_.run_cnc = cnc::RunCnC;
  if (!with_.interface_lister) with_.interface_lister = config::ListInterfaceAddrs;
  if (!with_.store) with_.store = &config::Store::Process();
}

Program::~Program() {
  // Normally Stop has run; make sure no task outlives the record.
  cancel_();
  if (started_) {
    run_done_.Wait();
    if (events_) events_->Close();
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(threads_mu_);
    threads.swap(threads_);
  }
  if (run_thread_.joinable()) threads.push_back(std::move(run_thread_));
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

runtime::Error Program::Start(service::Service& s) {
  bool disable = with_.store->GetBool("DisableAutoUpdate");
  logging::Info()
      .Str("agent_version", config::AgentVersion())
      .Bool("AutoUpdate", !disable)
      .Str("Hostname", config::Hostname())
      .Msg("Starting Agent");
  // Each problem is logged there; the count is not needed here.
  (void)config::LogRoleProblems(*with_.store);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  context_ = ctx;
  cancel_ = cancel;
  service_ = &s;
  if (!onPanic_) onPanic_ = ExitOnPanic;
  if (eventBufferSize_ == 0) eventBufferSize_ = kEventBufferSize;
  run_done_.Add();
  started_ = true;
  // The run task's own top has no crash hook: an unexpected error there
  // ends the process with status 2.
  run_thread_ = runtime::Spawn([this] { run(); });
  return {};
}

void Program::AddWorker(std::function<void()> body) { goCounted(pipelineWg_, std::move(body)); }

void Program::goCounted(WaitGroup& wg, std::function<void()> body) {
  wg.Add();
  spawnCounted(wg, [body = std::move(body)]() -> std::exception_ptr {
    body();
    return nullptr;
  });
}

void Program::spawnCounted(WaitGroup& wg, std::function<std::exception_ptr()> body) {
  std::lock_guard<std::mutex> lk(threads_mu_);
  threads_.push_back(runtime::Spawn([this, &wg, body = std::move(body)] {
    std::exception_ptr err;
    try {
      err = body();
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      std::lock_guard<std::mutex> g(exit_mu_);
      ++crashes_pending_;
    }
    wg.Done();
    t_crash_stop = err != nullptr;
    onPanic_(*this, err);
    t_crash_stop = false;
    if (err) {
      {
        std::lock_guard<std::mutex> g(exit_mu_);
        --crashes_pending_;
      }
      exit_cv_.notify_all();
    }
  }));
}

void Program::crash(std::exception_ptr err) {
  {
    std::lock_guard<std::mutex> g(exit_mu_);
    ++crashes_pending_;
  }
  t_crash_stop = true;
  onPanic_(*this, err);
  t_crash_stop = false;
  {
    std::lock_guard<std::mutex> g(exit_mu_);
    --crashes_pending_;
  }
  exit_cv_.notify_all();
}

void Program::WaitRunTask() { run_done_.Wait(); }

void Program::run() {
  // The start-up steps, in their fixed order. Workers owned by features
  // that this build does not have yet are named in the log, not faked.
  bool start_done = false;
  auto finish_start = [&] {
    if (!start_done) {
      start_done = true;
      run_done_.Done();
    }
  };
  try {
    if (config::ShouldRunEventCollector(*with_.store)) {
      events_ = std::make_unique<buffer::EventQueue>(eventBufferSize_);
      // From here on the agent's own info-and-above log lines become events.
      queltaWriter_ = logging::RegisterQUELTAWriter(events_.get());
      // The collectors' set-up runs under the crash hook: its fatal stop or
      // an unexpected error stops the agent with status 1.
      std::exception_ptr fatal;
      try {
        fatal = startCollectors(context_, events_.get());
      } catch (...) {
        fatal = std::current_exception();
      }
      if (fatal) {
        finish_start();
        crash(fatal);
        return;
      }
      pipelineWg_.Add();
      spawnCounted(pipelineWg_, [this] { return runPipelineWorker(); });
      std::lock_guard<std::mutex> lk(threads_mu_);
      // Not counted and without crash hook: an unexpected error there ends
      // the process.
      threads_.push_back(runtime::Spawn([ctx = context_, lister = with_.interface_lister] {
        config::HostIPsUpdater(ctx, std::chrono::hours(1), lister);
      }));
    }
    AddWorker([this] { runLogsWatcher(); });
    if (config::ShouldRunCnC(*with_.store)) {
      // The client closes the queries queue, the runner the results queue.
      auto queries = std::make_shared<cnc::QueryQueue>(0);
      auto results = std::make_shared<cnc::ResultQueue>(0);
      pipelineWg_.Add();
      spawnCounted(pipelineWg_, [this, queries, results] { return runCnCWorker(queries, results); });
      pipelineWg_.Add();
      spawnCounted(pipelineWg_, [this, queries, results] { return runQueryRunnerWorker(queries, results); });
    }
    // Step 5: the update watcher, whatever the roles.
    AddWorker([this] {
      // Its own handler instead of the crash hook: an unexpected error here
      // is logged and the agent runs on without updates.
      runtime::RunGuarded([this] { runUpdateWatcher(); }, utils::LoggedRecovery("Update watcher exited"));
    });
    if (config::ShouldRunComplianceCollector(*with_.store)) {
      auto collector = std::make_shared<compliance::Collector>(
          context_, utils::NewHTTPClient(config::ServerHTTPSettings(*with_.store)),
          compliance::Settings::From(*with_.store));
      AddWorker([collector] { collector->StartComplianceCollector(); });
    }
  } catch (...) {
    finish_start();
    throw;
  }
  finish_start();
  pipelineWg_.Wait();
}

void Program::runUpdateWatcher() {
  logging::Info().Msg("Starting update watcher");
  if (with_.store->GetBool("DisableAutoUpdate")) return;
  bool installed = false;
  if (with_.watch_for_update) {
    installed = with_.watch_for_update(context_);
  } else {
    // The service outlives the program's run; the updater only borrows it.
    std::shared_ptr<service::Service> svc(service_, [](service::Service*) {});
    auto settings = install::UpdaterSettings::From(*with_.store);
    settings.executable_path = config::GetExecutableFullPath();
    install::Updater updater(context_, svc, std::move(settings));
    installed = updater.WatchForUpdate(std::chrono::hours(1));
  }
  if (installed) {
    logging::Info().Msg("Exiting service so it can be restarted by the system");
    std::lock_guard<std::mutex> lk(threads_mu_);
    threads_.push_back(runtime::Spawn([this] { Restart(); }));
  }
  logging::Info().Msg("Update Watcher stopped");
}

std::exception_ptr Program::startCollectors(const runtime::Context& ctx, buffer::EventQueue* events) {
  collectorWg_ = std::make_unique<WaitGroup>();
  WaitGroup& wg = *collectorWg_;
  const config::Store& store = *with_.store;

  auto watcherSettings = monitoring::EventsWatcherSettings::From(store);
  if (!watcherSettings.ok()) {
    logging::Error().Err(watcherSettings.error()).Msg("Could not initialize Event Watcher");
  } else {
    // The collectors publish straight to the events queue and touch this;
    // the watcher ends once they are done, not at the agent's stop, so the
    // idle time it writes counts their last events.
    activity_ = std::make_shared<event::Activity>();
    auto [watcherCtx, stopWatcher] = runtime::WithCancel(runtime::Context::Background());
    stopWatcher_ = stopWatcher;
    watcher_ = monitoring::NewEventsWatcher(std::move(*watcherSettings), activity_, [this] { Restart(); });
    goCounted(wg, [this, events, watcherCtx = watcherCtx] { runSource(*watcher_, *events, watcherCtx); });
  }

  ignorer_ = optimization::NewEventIgnorer(optimization::IgnorerSettings::From(store), ctx);
  goCounted(wg, [this, ctx] { ignorer_->StartRefreshLoop(ctx); });

  if (auto fatal = startEventsCollectors(events, wg, ignorer_)) return fatal;

  auto stats = [&]() -> runtime::Result<std::unique_ptr<monitoring::StatsCollector>> {
    auto settings = monitoring::StatsSettings::From(store);
    if (!settings.ok()) return settings.error();
    monitoring::StatsCollaborators with;
    with.EventIgnorer = std::make_shared<monitoring::IgnorerAdapter<optimization::EventIgnorer>>(ignorer_);
    return monitoring::NewStatsCollector(std::move(*settings), std::move(with));
  }();
  if (!stats.ok()) {
    logging::Error().Err(stats.error()).Msg("Could not initialize Stats Collector");
  } else {
    stats_ = std::move(*stats);
    goCounted(wg, [this, events] { runSource(*stats_, *events); });
  }
  return nullptr;
}

std::exception_ptr Program::startEventsCollectors(buffer::EventQueue* queue, WaitGroup& collectorWg,
                                                  const std::shared_ptr<optimization::EventIgnorer>& ignorer) {
  const config::Store& store = *with_.store;
  auto collector = [&]() -> runtime::Result<std::unique_ptr<audit::Collector>> {
    auto settings = audit::Settings::From(store);
    if (!settings.ok()) return settings.error();
    audit::Collaborators with;
    with.OpenClient = with_.audit_client;
    with.Ignorer = std::make_shared<audit::IgnorerAdapter<optimization::EventIgnorer>>(ignorer);
    with.Tracker.agent_id = config::AgentID();
    with.Aggregator.activity = activity_;
    return audit::NewAuditCollector(std::move(*settings), std::move(with));
  }();
  if (!collector.ok()) {
    stopWatcher_();
    return logging::Panic().Err(collector.error()).Stop("could not initialize Audit collector");
  }
  auditCollector_ = std::move(*collector);

  sourcesWg_ = std::make_unique<WaitGroup>();
  sourcesWg_->Add();  // the audit collector

  if (store.GetBool("EnableDNSResolutions")) {
    pcap::Collaborators dns = with_.dns;
    dns.Ignorer = std::make_shared<pcap::IgnorerAdapter<optimization::EventIgnorer>>(ignorer);
    dns.Aggregator.activity = activity_;
    auto created = pcap::NewCollector(std::move(dns));
    if (!created.ok()) {
      stopWatcher_();
      return logging::Panic().Err(created.error()).Stop("could not initialize Pcap collector");
    }
    dnsCollector_ = std::move(*created);
    sourcesWg_->Add();  // the DNS collector
  }

  goCounted(collectorWg, [this] {
    struct StopWatcher {
      runtime::CancelFunc stop;
      ~StopWatcher() { stop(); }
    } stopWatcher{stopWatcher_};
    sourcesWg_->Wait();
  });

  // Its count is the one added above.
  spawnCounted(*sourcesWg_, [this, queue] { return runAuditCollector(*queue); });
  if (dnsCollector_) {
    spawnCounted(*sourcesWg_, [this, queue]() -> std::exception_ptr {
      runSource(*dnsCollector_, *queue);
      return nullptr;
    });
  }
  return nullptr;
}

void Program::runSource(event::Source& source, buffer::EventQueue& out) { runSource(source, out, context_); }

void Program::runSource(event::Source& source, buffer::EventQueue& out, const runtime::Context& ctx) {
  if (auto err = source.Run(ctx, out)) {
    logging::Error().Err(err).Str("source", std::string(source.Name())).Msg("An event source stopped on an error");
  }
}

std::exception_ptr Program::runAuditCollector(buffer::EventQueue& out) {
  auto err = auditCollector_->Run(context_, out);
  if (!err) return nullptr;
  auto wait = err.Is(audit::ErrNoRules()) ? with_.audit_wait_no_rules : with_.audit_wait_other;
  // A stop during the wait ends it: the agent is stopping anyway.
  if (context_.WaitFor(wait)) return nullptr;
  return logging::Panic().Err(err).Stop("Impossible to start audit collector");
}

std::exception_ptr Program::runPipelineWorker() {
  auto settings = pipeline::AgentSettings::From(*with_.store);
  auto cfg = pipeline::AgentConfig(events_.get(), settings);
  if (auto err = with_.run_pipeline(std::move(cfg))) {
    return logging::Panic().Err(err).Stop("Impossible to start the events pipeline");
  }
  logging::Info().Msg("Event pipeline stopped");
  return nullptr;
}

std::exception_ptr Program::runCnCWorker(std::shared_ptr<cnc::QueryQueue> queries,
                                         std::shared_ptr<cnc::ResultQueue> results) {
  logging::Info().Msg("CnC is enabled");
  cnc::Config c = cnc::Config::From(*with_.store);
  c.Context = context_;
  c.Queries = std::move(queries);
  c.Results = std::move(results);
  // An unexpected error in one of the client's threads takes this worker's
  // crash path, on a thread of its own: the stop it makes waits for this
  // worker, which waits for the thread that failed.
  c.OnCrash = [self = weak_from_this()](std::exception_ptr e) {
    std::thread([self, e] {
      if (auto p = self.lock()) p->crash(e);
    }).detach();
  };
  if (auto err = with_.run_cnc(std::move(c))) {
    return logging::Panic().Err(err).Stop("Impossible to start the CnC management");
  }
  logging::Info().Msg("CnC stopped");
  return nullptr;
}

std::exception_ptr Program::runQueryRunnerWorker(std::shared_ptr<cnc::QueryQueue> queries,
                                                 std::shared_ptr<cnc::ResultQueue> results) {
  tolv::Config c;
  c.Context = context_;
  c.Queries = std::move(queries);
  c.Results = std::move(results);
  tolv::PluginFactory plugins = with_.query_plugins;
  if (!plugins) {
    // Every query scope gets new instances, in this order.
    plugins = [docker = plugins::DockerSettings::From(*with_.store)] {
      return std::vector<std::shared_ptr<vql::Plugin>>{
          std::make_shared<plugins::ExecPlugin>(), std::make_shared<plugins::ListProcessesPlugin>(),
          std::make_shared<plugins::KillProcessPlugin>(), std::make_shared<plugins::DockerPlugin>(docker)};
    };
  }
  auto runner = tolv::New(c, std::move(plugins));
  if (!runner.ok()) {
    return logging::Panic().Err(runner.error()).Stop("Create the TOLV runner failed");
  }
  (*runner)->WatchForQueries();
  logging::Info().Msg("TOLV runner stopped");
  return nullptr;
}

void Program::runLogsWatcher() {
  auto settings = logstail::Settings::From(*with_.store);
  if (!settings.ok()) {
    logging::Error().Err(settings.error()).Msg("Impossible to read logs to watch from config");
    return;
  }
  if (!settings->Configured) return;
  logstail::Options opts;
  opts.OffsetsPath = settings->OffsetsPath;
  auto watcher = logstail::NewWatcher(context_, settings->LogFiles, settings->Pipeline, opts);
  if (!watcher.ok()) return;  // already logged where it applies
  (*watcher)->Run();
  logging::Info().Msg("Logs watcher stopped");
}

runtime::Error Program::Stop(service::Service&) {
  stop();
  return {};
}

void Program::stop() {
  std::unique_lock<std::mutex> lk(stop_mu_);
  logging::Info().Msg("Stopping the agent");
  // The agent stops either way; the system log is a courtesy.
  if (auto syslog = SystemLogger()) (void)syslog->Info("Stopping Agent");
  cancel_();
  if (started_) {
    // The run task may still be making the queue and adding workers; once
    // the context is cancelled it finishes quickly, and waiting for it
    // means no worker is added after the waits below.
    run_done_.Wait();
  }
  if (collectorWg_) collectorWg_->Wait();
  // Stopped before the close, so no log line is sent on a closed queue.
  if (queltaWriter_) queltaWriter_->Stop();
  if (events_) events_->Close();
  pipelineWg_.Wait();
  if (needRestart_) endProcess(0);
  lk.unlock();
  if (!t_crash_stop) {
    // A worker's crash ends the process with status 1: a stop requested by
    // the service manager at the same time must not return first and let
    // the process end with status 0.
    std::unique_lock<std::mutex> wait(exit_mu_);
    exit_cv_.wait(wait, [this] { return exited_ || crashes_pending_ == 0; });
  }
}

void Program::Restart() {
  needRestart_ = true;
  stop();
}

void Program::endProcess(int status) {
  with_.exit(status);
  // Only a test's exit returns: let any caller held back by a crash go on.
  {
    std::lock_guard<std::mutex> lk(exit_mu_);
    exited_ = true;
  }
  exit_cv_.notify_all();
}

void ExitOnPanic(Program& p, std::exception_ptr e) {
  if (!e) return;
  utils::LogPanicError(e, "The program encountered an error and must exits");
  if (p.crash_stop_.exchange(true)) {
    // Another worker's crash is already stopping the agent and ending the
    // process.
    std::unique_lock<std::mutex> wait(p.exit_mu_);
    p.exit_cv_.wait(wait, [&p] { return p.exited_; });
    return;
  }
  p.stop();
  p.endProcess(1);
}

// ---- Service ----

service::Config ServiceConfig() {
  service::Config c;
  c.Name = config::kAgentServiceName;
  c.DisplayName = "QUELTAIO Endpoint Agent";
  c.Description = "QUELTAIO Endpoint Agent collecting events from the host";
  c.Executable = config::GetExecutableFullPath();
  for (const auto& [k, v] : config::AgentServiceOptions()) c.Option.Set(k, v);
  return c;
}

runtime::Result<std::shared_ptr<service::Service>> NewService(Collaborators with) {
  auto p = std::make_shared<Program>(std::move(with));
  auto svc = service::New(p, ServiceConfig());
  if (!svc) {
    std::exception_ptr fatal = logging::Panic().Err(svc.error()).Stop("Failed to create the service");
    return runtime::Error::New(runtime::DescribeException(fatal));
  }
  return *svc;
}

}  // namespace program
