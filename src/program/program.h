// The body of the agent service: Start launches the run task, which starts
// the workers of the configured roles in a fixed order; Stop shuts them
// down in a fixed order so that every event already produced is delivered
// or spooled. A worker that dies of an unexpected error stops the agent
// with status 1; a restart request stops it with status 0, and the init
// system or the watchdog starts it again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cnc/client.h"
#include "config/identity.h"
#include "delivery/buffer/buffer.h"
#include "delivery/monitoring/watcher.h"
#include "delivery/pipeline/pipeline.h"
#include "kit/runtime/context.h"
#include "kit/runtime/error.h"
#include "kit/runtime/supervisor.h"
#include "platform/logging/log.h"
#include "query/tolv/tolv.h"
#include "service/service.h"
#include "sources/audit/collector.h"
#include "sources/monitoring/stats.h"
#include "sources/pcap/collector.h"

namespace logging {
class QueltaWriter;
}
namespace optimization {
class EventIgnorer;
}

namespace config {
class Store;
}

namespace program {

inline constexpr size_t kEventBufferSize = 100;

class Program;

// Run by every worker as it ends, with the exception that ended it (null
// when it ended normally).
using CrashHook = std::function<void(Program&, std::exception_ptr)>;

// What the program is handed instead of making it; the defaults are the
// agent's own.
struct Collaborators {
  // Ends the process (default: flush the log outputs, then _exit).
  std::function<void(int status)> exit;
  // Runs the agent's delivery pipeline (default: pipeline::RunEventsPipeline).
  std::function<runtime::Error(pipeline::Config)> run_pipeline;
  // Runs the C&C client (default: cnc::RunCnC).
  std::function<runtime::Error(const runtime::Context&, cnc::Config)> run_cnc;
  // The plugins of every query scope (default: exec, list_processes,
  // kill_process and docker).
  tolv::PluginFactory query_plugins;
  // Opens the audit collector's client (default: the kernel's).
  audit::ClientOpener audit_client;
  // Lists the host's addresses for the events' host.ip (default: the
  // host's interfaces).
  config::InterfaceLister interface_lister;
  // The configuration every component's settings are made from (default:
  // the process's store). Must outlive the program.
  const config::Store* store = nullptr;
  // How long a failed audit start waits before it stops the agent: without
  // rules, and for any other failure.
  std::chrono::nanoseconds audit_wait_no_rules = std::chrono::seconds(300);
  std::chrono::nanoseconds audit_wait_other = std::chrono::seconds(60);
  // The update watcher's periodic check; true when an update was installed
  // (default: the self-updater, at once and then hourly).
  std::function<bool(const runtime::Context&)> watch_for_update;
  // What the DNS collector is handed besides the ignore rules (default: the
  // host's interfaces and live captures).
  pcap::Collaborators dns;
};

class Program : public service::Interface, public std::enable_shared_from_this<Program> {
 public:
  explicit Program(Collaborators with = {});
  ~Program() override;

  // Logs "Starting Agent", creates the root context and starts the run
  // task. Returns at once.
  runtime::Error Start(service::Service& s) override;
  // The stop sequence; waits for every worker. Safe to call more than once
  // and from several threads at the same time.
  runtime::Error Stop(service::Service& s) override;
  // Stops the agent and ends the process with status 0.
  void Restart();

  // Before Start: the crash hook (default ExitOnPanic) and the capacity of
  // the events queue (0 means 100).
  void SetOnPanic(CrashHook hook) { onPanic_ = std::move(hook); }
  void SetEventBufferSize(size_t n) { eventBufferSize_ = n; }

  // Adds one worker on a task of its own, stopped with the run task's
  // workers. The crash hook runs after the worker is counted out, so a hook
  // that stops the agent never waits for its own worker.
  void AddWorker(std::function<void()> body);

  // The events queue (null outside the event-collector role or before the
  // run task made it).
  buffer::EventQueue* Events() const { return events_.get(); }
  const runtime::Context& Context() const { return context_; }
  // Blocks until the run task has started every worker and returned.
  void WaitRunTask();

 private:
  // The stages of the ordered stop: the run task, the event collectors
  // (which the stop waits for before it closes the events queue), the
  // sources they wait for, the workers that read the queue or live as long
  // as the agent, and background tasks nothing waits for before the end.
  enum Stage : int { kRunStage, kCollectorsStage, kSourcesStage, kWorkersStage, kBackgroundStage };
  // What an unexpected error in a task does: stop the agent with status 1
  // (the crash hook), log it and let the agent run on, or end the process
  // with status 2.
  enum class Policy { kCrashStop, kLogAndContinue, kEndProcess };
  // One worker of the run task: started when its role gate passes.
  struct Worker {
    const char* name;
    bool (*gate)(const config::Store&);  // null: every role
    Policy policy;
    const char* recovery;  // kLogAndContinue: the line logged
    // Made from the settings read before anything starts; returns the
    // fatal stop it ended with (null when it ended normally).
    std::function<std::exception_ptr()> run;
  };

  // Starts the run task's steps; returns the collectors' fatal stop.
  std::exception_ptr run();
  // Starts `body` on a supervised task under `policy`; counted tasks
  // (crash stop, log and continue) call the crash hook with null when they
  // end normally. No thread to be had is an unexpected error here.
  void start(const char* name, Stage stage, Policy policy, std::function<std::exception_ptr()> body,
             const char* recovery = nullptr);
  // A worker or set-up step that ends with a fatal stop returns the error
  // for the crash hook (null when it ended normally).
  std::exception_ptr runPipelineWorker(pipeline::AgentSettings settings);
  // The C&C workers: the client and the query runner, over two hand-off
  // queues (queries from the client's poller, results to its sender).
  std::exception_ptr runCnCWorker(cnc::Config c, std::shared_ptr<cnc::QueryQueue> queries,
                                  std::shared_ptr<cnc::ResultQueue> results);
  std::exception_ptr runQueryRunnerWorker(tolv::PluginFactory plugins, std::shared_ptr<cnc::QueryQueue> queries,
                                          std::shared_ptr<cnc::ResultQueue> results);
  // Runs the crash hook for an unexpected error on a supervised task of
  // its own (the caller may be one the stop waits for).
  void crashOnTask(std::exception_ptr err);
  // The event collectors: inactivity watcher, rule engine, audit collector,
  // source closer, statistics, which Stop waits for before it closes the
  // events queue.
  std::exception_ptr startCollectors(const runtime::Context& ctx, buffer::EventQueue* events);
  std::exception_ptr startEventsCollectors(buffer::EventQueue* queue,
                                           const std::shared_ptr<optimization::EventIgnorer>& ignorer);
  // Runs one source on the agent's context (or the one given) until it
  // stops.
  void runSource(event::Source& source, buffer::EventQueue& out);
  void runSource(event::Source& source, buffer::EventQueue& out, const runtime::Context& ctx);
  std::exception_ptr runAuditCollector(buffer::EventQueue& out);
  // Run step 5: checks for updates until the context ends; an installed
  // update restarts the agent.
  void runUpdateWatcher(bool disabled);
  // The log-file watcher's worker: ends at once without "LogFiles".
  void runLogsWatcher();
  // Restarts the agent from a task of its own: the caller may be one the
  // stop waits for.
  void restartOnTask();
  void stop();  // cannot fail
  void endProcess(int status);

  Collaborators with_;
  runtime::Context context_;
  runtime::CancelFunc cancel_;
  // The fatal stop the collectors' set-up ended with.
  std::exception_ptr startFatal_;
  // What the collectors touch for each event they publish, and the
  // inactivity watcher's stop (once the collectors are done).
  std::shared_ptr<event::Activity> activity_;
  runtime::CancelFunc stopWatcher_;
  std::unique_ptr<monitoring::EventsWatcher> watcher_;
  std::shared_ptr<optimization::EventIgnorer> ignorer_;
  std::unique_ptr<audit::Collector> auditCollector_;
  std::unique_ptr<pcap::Collector> dnsCollector_;  // when "EnableDNSResolutions"
  std::unique_ptr<monitoring::StatsCollector> stats_;
  std::unique_ptr<buffer::EventQueue> events_;
  std::shared_ptr<logging::QueltaWriter> queltaWriter_;
  service::Service* service_ = nullptr;
  CrashHook onPanic_;
  size_t eventBufferSize_ = kEventBufferSize;
  std::atomic<bool> needRestart_{false};
  std::atomic<bool> crash_stop_{false};  // a crash's stop sequence has begun
  std::atomic<bool> started_{false};
  std::mutex stop_mu_;  // one stop sequence at a time

  // Whether the process has been told to end; guarded by exit_mu_.
  std::mutex exit_mu_;
  std::condition_variable exit_cv_;
  bool exited_ = false;

  // Every thread of the program. Last: destroyed first, it waits for the
  // tasks while everything they touch is still there.
  runtime::Supervisor tasks_;

  friend void ExitOnPanic(Program& p, std::exception_ptr e);
};

// The default crash hook: after an unexpected error, log "The program
// encountered an error and must exits", stop the agent and end the process
// with status 1. Does nothing when the worker ended normally.
void ExitOnPanic(Program& p, std::exception_ptr e);

// The agent's service definition.
service::Config ServiceConfig();

// Makes the agent's program and service. A failure logs at panic level
// "Failed to create the service" and returns that message (the entry point
// ends with status 2).
runtime::Result<std::shared_ptr<service::Service>> NewService(Collaborators with = {});

// The service manager's system logger, kept by the entry point for the
// stop sequence's "Stopping Agent" line.
void SetSystemLogger(std::shared_ptr<logging::SystemLogger> logger);

}  // namespace program
