#include "lifecycle/watchdog/watchdog.h"

#include <utility>
#include <vector>

#include "config/config.h"
#include "config/identity.h"
#include "kit/runtime/ticker.h"

namespace watchdog {

Settings Settings::From(const config::Store& store) {
  Settings s;
  s.intake_key = store.GetString("IntakeKey");
  s.intake_url = config::IntakeBatchURL(store);
  s.http = config::ServerHTTPSettings(store);
  return s;
}

service::Config ServiceConfig(const std::string& executable) {
  service::Config c;
  c.Name = config::kWatchdogServiceName;
  c.DisplayName = kDisplayName;
  c.Description = kDescription;
  c.Executable = executable;
  c.Arguments = {kArgument};
  for (const auto& [k, v] : config::WatchdogServiceOptions()) c.Option.Set(k, v);
  return c;
}

Watchdog::Watchdog(std::shared_ptr<service::Service> monitored, Settings settings,
                   std::shared_ptr<shipper::Transport> transport)
    : monitored_(std::move(monitored)), settings_(std::move(settings)), transport_(std::move(transport)) {}

Watchdog::~Watchdog() {
  std::unique_ptr<runtime::TaskGroup> wg;
  {
    std::lock_guard<std::mutex> lk(mu_);
    cancel_();
    wg = std::move(wg_);
  }
  if (wg) wg->Wait();
}

void Watchdog::Log(logging::Level level, const std::string& text) {
  logging::WithLevel(level).Msg(text);
  std::shared_ptr<const shipper::LogLineSender> sender;
  {
    std::lock_guard<std::mutex> lk(mu_);
    sender = log_sender_;
  }
  if (sender) sender->Send(text, logging::LevelName(level));
}

runtime::Error Watchdog::Start(service::Service&) {
  Log(logging::Level::kInfo, "Starting watchdog");
  std::lock_guard<std::mutex> lk(mu_);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  context_ = ctx;
  cancel_ = cancel;
  log_sender_ =
      shipper::LogLineSender::New(ctx, {settings_.intake_key, settings_.intake_url, settings_.http}, transport_);
  wg_ = std::make_unique<runtime::TaskGroup>();
  wg_->Go([this, ctx = ctx] { Run(ctx); });
  return {};
}

void Watchdog::Run(const runtime::Context& ctx) {
  runtime::Ticker ticker(settings_.interval);
  // The first check comes one interval after the start; checks never
  // overlap since they run on this one thread.
  while (ticker.Wait(ctx)) CheckService();
}

runtime::Error Watchdog::Stop(service::Service&) {
  Log(logging::Level::kInfo, "Stopping watchdog");
  std::unique_ptr<runtime::TaskGroup> wg;
  {
    std::lock_guard<std::mutex> lk(mu_);
    cancel_();
    wg = std::move(wg_);
  }
  if (wg) wg->Wait();
  return {};
}

bool Watchdog::CheckService() {
  const std::string name = config::kAgentServiceName;
  auto status = monitored_->Status();
  if (!status.ok()) {
    Log(logging::Level::kError, "Failed to get " + name + " service status: " + status.error().message());
    return false;
  }
  if (*status == service::StatusRunning) return false;
  Log(logging::Level::kInfo, "Service " + name + " is not running, starting it");
  if (auto err = monitored_->Start()) {
    Log(logging::Level::kError, "Failed to start " + name + " service: " + err.message());
    return false;
  }
  Log(logging::Level::kInfo, "Service " + name + " started");
  return true;
}

runtime::Result<std::shared_ptr<service::Service>> NewWatchdogAt(std::shared_ptr<service::Service> monitored,
                                                                 const std::string& executable, Settings settings,
                                                                 std::shared_ptr<Watchdog>* body) {
  auto w = std::make_shared<Watchdog>(std::move(monitored), std::move(settings));
  auto svc = service::New(w, ServiceConfig(executable));
  if (!svc.ok()) return svc.error();
  if (body) *body = w;
  return svc;
}

std::shared_ptr<service::Service> NewWatchdog(std::shared_ptr<service::Service> monitored, Settings settings) {
  const std::string executable = settings.executable;
  auto svc = NewWatchdogAt(std::move(monitored), executable, std::move(settings));
  if (!svc.ok()) logging::Panic().Err(svc.error()).Msg("Failed to create the service");
  return std::move(*svc);
}

}  // namespace watchdog
