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

std::unique_ptr<EventsWatcher> NewEventsWatcher(EventsWatcherSettings settings,
                                                std::shared_ptr<event::Activity> activity,
                                                std::function<void()> restart) {
  if (settings.NoEventsThreshold == std::chrono::nanoseconds::zero()) {
    settings.NoEventsThreshold = kDefaultNoEventsThreshold;
  }
  return std::make_unique<EventsWatcher>(std::move(settings), std::move(activity), std::move(restart));
}

std::string EventsWatcher::TimeWithoutEventsPath() const { return settings_.StateDir + "/" + kTimeWithoutEventsFile; }

event::SourceStatistics EventsWatcher::Statistics() const {
  return {{"events", activity_->Count()}, {"inactivity", inactivity_.load()}};
}

runtime::Error EventsWatcher::Run(const runtime::Context& ctx, EventQueue& out) {
  logging::Info().Msg("Starting Events watcher");
  if (settings_.NoEventsThreshold <= std::chrono::nanoseconds::zero()) {
    throw std::invalid_argument("non-positive interval for the inactivity ticker");
  }
  initTimeWithoutEvents();
  run(ctx, out);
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

bool EventsWatcher::sawEvent(runtime::TimePoint& deadline) {
  runtime::TimePoint last;
  if (!activity_->Last(last) || last <= seen_) return false;
  seen_ = last;
  timeWithoutEvents_ = std::chrono::nanoseconds::zero();
  deadline = last + settings_.NoEventsThreshold;
  return true;
}

void EventsWatcher::run(const runtime::Context& ctx, EventQueue& out) {
  const auto period = settings_.NoEventsThreshold;
  // Events published before the start count from the start.
  (void)activity_->Last(seen_);
  auto deadline = runtime::SteadyClock::now() + period;
  while (!ctx.WaitUntil(deadline)) {
    if (sawEvent(deadline)) continue;
    if (runtime::SteadyClock::now() < deadline) continue;  // woke a hair early
    timeWithoutEvents_ += period;
    // Keeps its rhythm: the next period starts where this one ended.
    deadline += period;
    emitInactivity(out);
  }
  // Events of the collectors' last moments set the idle time back too.
  (void)sawEvent(deadline);
}

void EventsWatcher::emitInactivity(EventQueue& out) {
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
    // Only asked for: the restart stops the agent, which waits for this
    // watcher, so the owner runs it elsewhere.
    restart_();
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
