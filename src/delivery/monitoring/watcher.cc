#include "delivery/monitoring/watcher.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "config/config.h"
#include "config/identity.h"
#include "delivery/monitoring/duration.h"
#include "kit/runtime/task.h"
#include "kit/runtime/ticker.h"
#include "kit/text/time.h"
#include "platform/logging/log.h"
#include "platform/utils/file.h"

namespace monitoring {

runtime::Result<EventsWatcherSettings> EventsWatcherSettings::From(const config::Store& store) {
  EventsWatcherSettings s;
  s.NoEventsThreshold = store.GetDuration("NoEventsThreshold");
  s.StateDir = config::ConfigDir();
  return s;
}

std::unique_ptr<EventsWatcher> NewEventsWatcher(EventsWatcherSettings settings, EventQueue& input,
                                                std::function<void()> restart) {
  if (settings.NoEventsThreshold == std::chrono::nanoseconds::zero()) {
    settings.NoEventsThreshold = kDefaultNoEventsThreshold;
  }
  return std::make_unique<EventsWatcher>(std::move(settings), input, std::move(restart));
}

std::string EventsWatcher::TimeWithoutEventsPath() const { return settings_.StateDir + "/" + kTimeWithoutEventsFile; }

event::SourceStatistics EventsWatcher::Statistics() const {
  return {{"events", forwarded_.load()}, {"inactivity", inactivity_.load()}};
}

runtime::Error EventsWatcher::Run(const runtime::Context&, EventQueue& out) {
  logging::Info().Msg("Starting Events watcher");
  if (settings_.NoEventsThreshold <= std::chrono::nanoseconds::zero()) {
    throw std::invalid_argument("non-positive interval for the inactivity ticker");
  }
  runtime::Ticker ticker(settings_.NoEventsThreshold);
  initTimeWithoutEvents();
  run(ticker, out);
  persistTimeWithoutEvents();
  logging::Info().Msg("Stopped Events watcher");
  return {};
}

void EventsWatcher::initTimeWithoutEvents() {
  const std::string path = TimeWithoutEventsPath();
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

void EventsWatcher::run(runtime::Ticker& ticker, EventQueue& out) {
  const auto period = ticker.Period();
  for (;;) {
    event::RawEvent in;
    // Waiting for an event with the next tick as deadline combines both
    // sources; an event handed over is always taken, never lost to a tick.
    auto st = input_.Recv(in, runtime::Context(), ticker.Next());
    if (st == runtime::ChanStatus::kClosed) return;
    if (st == runtime::ChanStatus::kOk) {
      ticker.Reset(period);
      timeWithoutEvents_ = std::chrono::nanoseconds::zero();
      if (out.Send(in) != runtime::ChanStatus::kOk) {
        logging::Error().Msg("Events queue closed, dropping a collector event");
      } else {
        forwarded_.fetch_add(1, std::memory_order_relaxed);
      }
      continue;
    }
    if (!ticker.Fire()) continue;  // woke a hair early
    timeWithoutEvents_ += period;
    auto raw = getInactivityEvent()->ToRawEvent();
    if (raw) {
      if (out.Send(*raw) != runtime::ChanStatus::kOk) {
        logging::Error().Msg("Events queue closed, dropping the inactivity event");
      } else {
        inactivity_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (restart_) {
      logging::Error().Msg("Agent inactivity detected, restarting agent");
      // The restart stops the agent, which waits for this watcher: it must
      // not run on this thread.
      runtime::Spawn(restart_).detach();
    }
  }
}

void EventsWatcher::persistTimeWithoutEvents() {
  if (auto err = utils::WriteFileAtomic(TimeWithoutEventsPath(), FormatDuration(timeWithoutEvents_), 0644)) {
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
