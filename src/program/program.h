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

// A count of running tasks that can be waited on.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  // Blocks until the count is zero.
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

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
  std::function<runtime::Error(cnc::Config)> run_cnc;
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

  // Adds one worker on a task of its own, counted in the run task's group.
  // The crash hook runs after the count is released, so a hook that stops
  // the agent never waits for its own worker.
  void AddWorker(std::function<void()> body);

  // The events queue (null outside the event-collector role or before the
  // run task made it).
  buffer::EventQueue* Events() const { return events_.get(); }
  const runtime::Context& Context() const { return context_; }
  // Blocks until the run task has started every worker and returned.
  void WaitRunTask();

 private:
  void run();
  // A worker or set-up step that ends with a fatal stop returns the error
  // for the crash hook (null when it ended normally).
  std::exception_ptr runPipelineWorker();
  // The C&C workers: the client and the query runner, over two hand-off
  // queues (queries from the client's poller, results to its sender).
  std::exception_ptr runCnCWorker(std::shared_ptr<cnc::QueryQueue> queries, std::shared_ptr<cnc::ResultQueue> results);
  std::exception_ptr runQueryRunnerWorker(std::shared_ptr<cnc::QueryQueue> queries,
                                          std::shared_ptr<cnc::ResultQueue> results);
  // Starts a task counted in `wg` that runs the crash hook when it ends.
  void goCounted(WaitGroup& wg, std::function<void()> body);
  // The same for a task whose count was already added.
  void spawnCounted(WaitGroup& wg, std::function<std::exception_ptr()> body);
  // Runs the crash hook for an unexpected error on the calling thread.
  void crash(std::exception_ptr err);
  // The event collectors: inactivity watcher, rule engine, audit collector,
  // source closer, statistics, counted in collectorWg_, which Stop waits
  // for before it closes the events queue.
  std::exception_ptr startCollectors(const runtime::Context& ctx, buffer::EventQueue* events);
  std::exception_ptr startEventsCollectors(buffer::EventQueue* queue, WaitGroup& collectorWg,
                                           const std::shared_ptr<optimization::EventIgnorer>& ignorer);
  // Runs one source on the agent's context (or the one given) until it
  // stops.
  void runSource(event::Source& source, buffer::EventQueue& out);
  void runSource(event::Source& source, buffer::EventQueue& out, const runtime::Context& ctx);
  std::exception_ptr runAuditCollector(buffer::EventQueue& out);
  // Run step 5: checks for updates until the context ends; an installed
  // update restarts the agent.
  void runUpdateWatcher();
  // The log-file watcher's worker: ends at once without "LogFiles".
  void runLogsWatcher();
  void stop();  // cannot fail
  void endProcess(int status);

  Collaborators with_;
  runtime::Context context_;
  runtime::CancelFunc cancel_;
  std::unique_ptr<WaitGroup> collectorWg_;  // set by the collector wiring
  std::unique_ptr<WaitGroup> sourcesWg_;
  // What the collectors touch for each event they publish, and the
  // inactivity watcher's stop (once the collectors are done).
  std::shared_ptr<event::Activity> activity_;
  runtime::CancelFunc stopWatcher_;
  std::unique_ptr<monitoring::EventsWatcher> watcher_;
  std::shared_ptr<optimization::EventIgnorer> ignorer_;
  std::unique_ptr<audit::Collector> auditCollector_;
  std::unique_ptr<pcap::Collector> dnsCollector_;  // when "EnableDNSResolutions"
  std::unique_ptr<monitoring::StatsCollector> stats_;
  WaitGroup pipelineWg_;
  std::unique_ptr<buffer::EventQueue> events_;
  std::shared_ptr<logging::QueltaWriter> queltaWriter_;
  service::Service* service_ = nullptr;
  CrashHook onPanic_;
  size_t eventBufferSize_ = kEventBufferSize;
  std::atomic<bool> needRestart_{false};
  std::atomic<bool> crash_stop_{false};  // a crash's stop sequence has begun

  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
  std::thread run_thread_;
  WaitGroup run_done_;
  std::atomic<bool> started_{false};
  std::mutex stop_mu_;  // one stop sequence at a time

  // Crashes whose hook has not finished, and whether the process has been
  // told to end; guarded by exit_mu_.
  std::mutex exit_mu_;
  std::condition_variable exit_cv_;
  int crashes_pending_ = 0;
  bool exited_ = false;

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
