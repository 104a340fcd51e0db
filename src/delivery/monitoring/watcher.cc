#include "delivery/monitoring/watcher.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "delivery/monitoring/duration.h"
#include "config/identity.h"
#include "kit/text/time.h"
#include "platform/logging/log.h"
#include "kit/runtime/task.h"
#include "kit/runtime/ticker.h"
#include "platform/utils/file.h"

namespace monitoring {

runtime::Result<std::unique_ptr<EventsWatcher>> NewEventsWatcher(EventsWatcherConfig* cfg) {
  if (cfg == nullptr || cfg->InputEvents == nullptr || cfg->OutputEvents == nullptr) {
    return runtime::Error::New("events channels are required");
  }
  if (cfg->NoEventsThreshold == std::chrono::nanoseconds::zero()) {
    cfg->NoEventsThreshold = kDefaultNoEventsThreshold;
  }
  return std::make_unique<EventsWatcher>(cfg);
}

std::string EventsWatcher::getTimeWithoutEventsPath() const {
  return config::ConfigDir() + "/" + kTimeWithoutEventsFile;
}

void EventsWatcher::Start() {
  logging::Info().Msg("Starting Events watcher");
  if (cfg_->NoEventsThreshold <= std::chrono::nanoseconds::zero()) {
    throw std::invalid_argument("non-positive interval for the inactivity ticker");
  }
  runtime::Ticker ticker(cfg_->NoEventsThreshold);
  initTimeWithoutEvents();
  run(ticker);
  persistTimeWithoutEvents();
  logging::Info().Msg("Stopped Events watcher");
}

void EventsWatcher::initTimeWithoutEvents() {
  const std::string path = getTimeWithoutEventsPath();
  auto content = utils::ReadFile(path);
  if (!content) return;  // no file (or unreadable): start from zero
  auto parsed = ParseDuration(*content);
  if (parsed) {
    timeWithoutEvents_ = *parsed;
  } else {
    logging::Warn().Err(parsed.error()).Msg("Failed to parse time_without_events from file, using default value");
  }
  // The value now lives in memory; a crash before the next write must not
  // count it twice.
  (void)::unlink(path.c_str());
}

void EventsWatcher::run(runtime::Ticker& ticker) {
  const auto period = ticker.Period();
  for (;;) {
    event::RawEvent in;
    // Waiting for an event with the next tick as deadline combines both
    // sources; an event handed over is always taken, never lost to a tick.
    auto st = cfg_->InputEvents->Recv(in, runtime::Context(), ticker.Next());
    if (st == runtime::ChanStatus::kClosed) return;
    if (st == runtime::ChanStatus::kOk) {
      ticker.Reset(period);
      timeWithoutEvents_ = std::chrono::nanoseconds::zero();
      if (cfg_->OutputEvents->Send(in) != runtime::ChanStatus::kOk) {
        logging::Error().Msg("Events queue closed, dropping a collector event");
      }
      continue;
    }
    if (!ticker.Fire()) continue;  // woke a hair early
    timeWithoutEvents_ += period;
    auto raw = getInactivityEvent()->ToRawEvent();
    if (raw) {
      if (cfg_->OutputEvents->Send(*raw) != runtime::ChanStatus::kOk) {
        logging::Error().Msg("Events queue closed, dropping the inactivity event");
      }
    }
    if (cfg_->RestartFn) {
      logging::Error().Msg("Agent inactivity detected, restarting agent");
      // The restart stops the agent, which waits for this watcher: it must
      // not run on this thread.
      runtime::Spawn(cfg_->RestartFn).detach();
    }
  }
}

void EventsWatcher::persistTimeWithoutEvents() {
  if (auto err = utils::WriteFileAtomic(getTimeWithoutEventsPath(), FormatDuration(timeWithoutEvents_), 0644)) {
    logging::Error().Err(err).Msg("Failed to write time_without_events to file");
  }
}

event::ECSEvent* EventsWatcher::getInactivityEvent() const {
  event::ECSEvent* ev = event::NewEvent();
  ev->Timestamp = text::FormatRfc3339Nano(std::chrono::system_clock::now());
  ev->Event->Kind = "metric";
  ev->Event->Category = {"host"};
  ev->Event->Type = {"info"};
  ev->Event->Action = "agent-inactivity";
  ev->Action->Properties["time_without_events"] =
      json::Value(static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(timeWithoutEvents_).count()));
  return ev;
}

}  // namespace monitoring
