#include "program/program.h"

#include <stdexcept>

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
  // Normally Stop has run; make sure no task outlives the record (the
  // supervisor, destroyed first, waits for the rest).
  cancel_();
  if (started_) {
    tasks_.WaitStage(kRunStage);
    if (events_) events_->Close();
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
  started_ = true;
  // The collectors' fatal stop takes the crash hook; any other unexpected
  // error of the run task ends the process with status 2.
  auto err = tasks_.Go(
      "run",
      [this] {
        if (auto fatal = run()) std::rethrow_exception(fatal);
      },
      [this](std::exception_ptr e) {
        if (e != startFatal_) runtime::ExitProcess(2, "unexpected error: " + runtime::DescribeException(e));
        onPanic_(*this, e);
      },
      kRunStage);
  if (err) throw std::runtime_error(err.message());
  return {};
}

void Program::AddWorker(std::function<void()> body) {
  start("worker", kWorkersStage, Policy::kCrashStop, [body = std::move(body)]() -> std::exception_ptr {
    body();
    return nullptr;
  });
}

void Program::start(const char* name, Stage stage, Policy policy, std::function<std::exception_ptr()> body,
                    const char* recovery) {
  runtime::CrashHandler onCrash;
  std::function<void()> task;
  switch (policy) {
    case Policy::kEndProcess:
      task = [body = std::move(body)] {
        if (auto err = body()) std::rethrow_exception(err);
      };
      break;
    case Policy::kLogAndContinue:
      task = [this, body = std::move(body), recovery] {
        runtime::RunGuarded(
            [&] {
              if (auto err = body()) std::rethrow_exception(err);
            },
            utils::LoggedRecovery(recovery));
        onPanic_(*this, nullptr);
      };
      break;
    case Policy::kCrashStop:
      task = [this, body = std::move(body)] {
        if (auto err = body()) std::rethrow_exception(err);
        onPanic_(*this, nullptr);
      };
      onCrash = [this](std::exception_ptr e) { onPanic_(*this, e); };
      break;
  }
  if (auto err = tasks_.Go(name, std::move(task), std::move(onCrash), stage)) {
    throw std::runtime_error(err.message());
  }
}

void Program::crashOnTask(std::exception_ptr err) {
  auto started = tasks_.Go(
      "crash", [err] { std::rethrow_exception(err); }, [this](std::exception_ptr e) { onPanic_(*this, e); },
      kBackgroundStage);
  // No thread for the stop: end at once, as the crash would.
  if (started) endProcess(1);
}

void Program::restartOnTask() {
  if (auto err = tasks_.Go(
          "restart", [this] { Restart(); }, nullptr, kBackgroundStage)) {
    throw std::runtime_error(err.message());
  }
}

void Program::WaitRunTask() { tasks_.WaitStage(kRunStage); }

std::exception_ptr Program::run() {
  // Every setting is read here, once, before the first worker starts.
  const config::Store& store = *with_.store;
  const bool updatesDisabled = store.GetBool("DisableAutoUpdate");
  auto pipelineSettings = pipeline::AgentSettings::From(store);
  cnc::Config cncSettings = cnc::Config::From(store);
  tolv::PluginFactory plugins = with_.query_plugins;
  if (!plugins) {
    // Every query scope gets new instances, in this order.
    plugins = [docker = plugins::DockerSettings::From(store)] {
      return std::vector<std::shared_ptr<vql::Plugin>>{
          std::make_shared<plugins::ExecPlugin>(), std::make_shared<plugins::ListProcessesPlugin>(),
          std::make_shared<plugins::KillProcessPlugin>(), std::make_shared<plugins::DockerPlugin>(docker)};
    };
  }
  auto complianceSettings = compliance::Settings::From(store);
  auto complianceHTTP = config::ServerHTTPSettings(store);
  // The client closes the queries queue, the runner the results queue.
  auto queries = std::make_shared<cnc::QueryQueue>(0);
  auto results = std::make_shared<cnc::ResultQueue>(0);

  // The start-up steps, in their fixed order.
  const Worker workers[] = {
      {"pipeline", config::ShouldRunEventCollector, Policy::kCrashStop, nullptr,
       [this, pipelineSettings] { return runPipelineWorker(pipelineSettings); }},
      {"host-ips", config::ShouldRunEventCollector, Policy::kEndProcess, nullptr,
       [ctx = context_, lister = with_.interface_lister]() -> std::exception_ptr {
         config::HostIPsUpdater(ctx, std::chrono::hours(1), lister);
         return nullptr;
       }},
      {"logs-watcher", nullptr, Policy::kCrashStop, nullptr,
       [this]() -> std::exception_ptr {
         runLogsWatcher();
         return nullptr;
       }},
      {"cnc", config::ShouldRunCnC, Policy::kCrashStop, nullptr,
       [this, cncSettings, queries, results] { return runCnCWorker(cncSettings, queries, results); }},
      {"query-runner", config::ShouldRunCnC, Policy::kCrashStop, nullptr,
       [this, plugins, queries, results] { return runQueryRunnerWorker(plugins, queries, results); }},
      // Whatever the roles; an unexpected error here is logged and the
      // agent runs on without updates.
      {"update-watcher", nullptr, Policy::kLogAndContinue, "Update watcher exited",
       [this, updatesDisabled]() -> std::exception_ptr {
         runUpdateWatcher(updatesDisabled);
         return nullptr;
       }},
      {"compliance", config::ShouldRunComplianceCollector, Policy::kCrashStop, nullptr,
       [this, complianceSettings, complianceHTTP]() -> std::exception_ptr {
         compliance::Collector collector(utils::NewHTTPClient(complianceHTTP), complianceSettings);
         collector.Run(context_);
         return nullptr;
       }},
  };

  if (config::ShouldRunEventCollector(store)) {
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
      startFatal_ = fatal;
      return fatal;
    }
  }
  for (const Worker& w : workers) {
    if (w.gate && !w.gate(store)) continue;
    Stage stage = w.policy == Policy::kEndProcess ? kBackgroundStage : kWorkersStage;
    start(w.name, stage, w.policy, w.run, w.recovery);
  }
  return nullptr;
}

void Program::runUpdateWatcher(bool disabled) {
  logging::Info().Msg("Starting update watcher");
  if (disabled) return;
  bool installed = false;
  if (with_.watch_for_update) {
    installed = with_.watch_for_update(context_);
  } else {
    // The service outlives the program's run; the updater only borrows it.
    std::shared_ptr<service::Service> svc(service_, [](service::Service*) {});
    auto settings = install::UpdaterSettings::From(*with_.store);
    settings.executable_path = config::GetExecutableFullPath();
    install::Updater updater(svc, std::move(settings));
    installed = updater.WatchForUpdate(context_, std::chrono::hours(1));
  }
  if (installed) {
    logging::Info().Msg("Exiting service so it can be restarted by the system");
    restartOnTask();
  }
  logging::Info().Msg("Update Watcher stopped");
}

std::exception_ptr Program::startCollectors(const runtime::Context& ctx, buffer::EventQueue* events) {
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
    watcher_ = monitoring::NewEventsWatcher(std::move(*watcherSettings), activity_, [this] { restartOnTask(); });
    start("events-watcher", kCollectorsStage, Policy::kCrashStop,
          [this, events, watcherCtx = watcherCtx]() -> std::exception_ptr {
            runSource(*watcher_, *events, watcherCtx);
            return nullptr;
          });
  }

  ignorer_ = optimization::NewEventIgnorer(optimization::IgnorerSettings::From(store), ctx);
  start("ignore-rules", kCollectorsStage, Policy::kCrashStop, [this, ctx]() -> std::exception_ptr {
    ignorer_->StartRefreshLoop(ctx);
    return nullptr;
  });

  if (auto fatal = startEventsCollectors(events, ignorer_)) return fatal;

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
    start("stats", kCollectorsStage, Policy::kCrashStop, [this, events]() -> std::exception_ptr {
      runSource(*stats_, *events);
      return nullptr;
    });
  }
  return nullptr;
}

std::exception_ptr Program::startEventsCollectors(buffer::EventQueue* queue,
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
  }

  // The sources start before their closer, which waits for their stage.
  start("audit", kSourcesStage, Policy::kCrashStop, [this, queue] { return runAuditCollector(*queue); });
  if (dnsCollector_) {
    start("dns", kSourcesStage, Policy::kCrashStop, [this, queue]() -> std::exception_ptr {
      runSource(*dnsCollector_, *queue);
      return nullptr;
    });
  }
  start("sources-closer", kCollectorsStage, Policy::kCrashStop, [this]() -> std::exception_ptr {
    runtime::CancelOnReturn stopWatcher(stopWatcher_);
    tasks_.WaitStage(kSourcesStage);
    return nullptr;
  });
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

std::exception_ptr Program::runPipelineWorker(pipeline::AgentSettings settings) {
  auto cfg = pipeline::AgentConfig(events_.get(), settings);
  if (auto err = with_.run_pipeline(std::move(cfg))) {
    return logging::Panic().Err(err).Stop("Impossible to start the events pipeline");
  }
  logging::Info().Msg("Event pipeline stopped");
  return nullptr;
}

std::exception_ptr Program::runCnCWorker(cnc::Config c, std::shared_ptr<cnc::QueryQueue> queries,
                                         std::shared_ptr<cnc::ResultQueue> results) {
  logging::Info().Msg("CnC is enabled");
  c.Queries = std::move(queries);
  c.Results = std::move(results);
  // An unexpected error in one of the client's threads takes this worker's
  // crash path, on a task of its own: the stop it makes waits for this
  // worker, which waits for the thread that failed.
  c.OnCrash = [this](std::exception_ptr e) { crashOnTask(e); };
  if (auto err = with_.run_cnc(context_, std::move(c))) {
    return logging::Panic().Err(err).Stop("Impossible to start the CnC management");
  }
  logging::Info().Msg("CnC stopped");
  return nullptr;
}

std::exception_ptr Program::runQueryRunnerWorker(tolv::PluginFactory plugins, std::shared_ptr<cnc::QueryQueue> queries,
                                                 std::shared_ptr<cnc::ResultQueue> results) {
  tolv::Config c;
  c.Queries = std::move(queries);
  c.Results = std::move(results);
  auto runner = tolv::New(c, std::move(plugins));
  if (!runner.ok()) {
    return logging::Panic().Err(runner.error()).Stop("Create the TOLV runner failed");
  }
  (*runner)->Run(context_);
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
  opts.ServerHTTP = settings->HTTP;
  auto watcher = logstail::NewWatcher(settings->LogFiles, settings->Pipeline, opts);
  if (!watcher.ok()) return;  // already logged where it applies
  (*watcher)->Run(context_);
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
    tasks_.WaitStage(kRunStage);
  }
  tasks_.WaitStage(kCollectorsStage);
  // Stopped before the close, so no log line is sent on a closed queue.
  if (queltaWriter_) queltaWriter_->Stop();
  if (events_) events_->Close();
  tasks_.WaitStage(kWorkersStage);
  if (needRestart_) endProcess(0);
  lk.unlock();
  // A worker's crash ends the process with status 1: a stop requested by
  // the service manager at the same time must not return first and let
  // the process end with status 0. A crash's own stop does not wait.
  if (!tasks_.InCrashHandler()) tasks_.WaitCrashHandlers();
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
