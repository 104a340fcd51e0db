// The watchdog: a second system service running the agent's executable
// with the argument "watchdog". Every interval (60 s) it asks the init
// system for the agent service's state and starts it when it is not
// running. With an intake key each of its log lines but the first is also
// sent to the intake as a one-event batch (best effort, never retried).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "delivery/shipper/log_line.h"
#include "delivery/shipper/shipper.h"
#include "kit/runtime/context.h"
#include "kit/runtime/error.h"
#include "kit/runtime/task.h"
#include "platform/logging/log.h"
#include "platform/utils/http/http.h"
#include "service/service.h"

namespace config {
class Store;
}

namespace watchdog {

inline constexpr const char* kDisplayName = "Queltaio Agent Watchdog";
inline constexpr const char* kDescription = "Queltaio Agent Watchdog, making sure the main service is up and running";
inline constexpr const char* kArgument = "watchdog";

struct Settings {
  std::string intake_key;  // empty: the lines stay local
  std::string intake_url;  // the intake batch URL
  utils::HTTPSettings http;
  std::chrono::nanoseconds interval = std::chrono::seconds(60);
  std::string executable;  // the installed agent executable the service runs

  static Settings From(const config::Store& store);
};

// The watchdog's service definition for the executable at `executable`.
service::Config ServiceConfig(const std::string& executable);

// The body of the watchdog service (its Start and Stop run in the
// "watchdog" mode under the service manager).
class Watchdog : public service::Interface {
 public:
  // `transport` null: the server transport of `settings.http`.
  Watchdog(std::shared_ptr<service::Service> monitored, Settings settings,
           std::shared_ptr<shipper::Transport> transport = nullptr);
  ~Watchdog() override;

  runtime::Error Start(service::Service& s) override;
  runtime::Error Stop(service::Service& s) override;

  // The check task: one check every interval, the first one interval
  // after the call, until `ctx` ends. Start runs it on a task of its own.
  void Run(const runtime::Context& ctx);
  // One check: true when it started the agent service.
  bool CheckService();
  // Writes one log line and, once started with an intake key, sends it to
  // the intake.
  void Log(logging::Level level, const std::string& text);

 private:
  std::shared_ptr<service::Service> monitored_;
  Settings settings_;
  std::shared_ptr<shipper::Transport> transport_;

  std::mutex mu_;  // guards the fields below against a Stop racing Start
  runtime::Context context_;
  runtime::CancelFunc cancel_;
  std::unique_ptr<runtime::TaskGroup> wg_;
  std::shared_ptr<const shipper::LogLineSender> log_sender_;
};

// The watchdog's service for the executable at `executable` (newWatchdog).
// `body`, when given, receives the service's body.
runtime::Result<std::shared_ptr<service::Service>> NewWatchdogAt(std::shared_ptr<service::Service> monitored,
                                                                 const std::string& executable, Settings settings,
                                                                 std::shared_ptr<Watchdog>* body = nullptr);

// The watchdog's service for the installed executable. Cannot fail with its
// fixed name; a failure logs "Failed to create the service" at panic level,
// which raises.
std::shared_ptr<service::Service> NewWatchdog(std::shared_ptr<service::Service> monitored, Settings settings = {});

}  // namespace watchdog
