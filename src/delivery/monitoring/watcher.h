// The inactivity watcher: follows when the audit and DNS collectors last
// published an event (their shared event::Activity, checked from its own
// timer; no event passes through it), and each time a whole idle period
// passes without one emits an "agent-inactivity" event and asks the agent
// to restart. The accumulated idle time survives
// restarts in "time_without_events.txt" in the configuration directory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "event/activity.h"
#include "event/event.h"
#include "event/source.h"
#include "kit/runtime/channel.h"
#include "kit/runtime/error.h"

namespace config {
class Store;
}

namespace monitoring {

using EventQueue = event::EventQueue;

inline constexpr const char* kTimeWithoutEventsFile = "time_without_events.txt";
inline constexpr std::chrono::nanoseconds kDefaultNoEventsThreshold = std::chrono::minutes(30);

// What the configuration decides about the watcher.
struct EventsWatcherSettings {
  // "NoEventsThreshold": the idle period; zero becomes 30 minutes at
  // construction.
  std::chrono::nanoseconds NoEventsThreshold{0};
  // Where "time_without_events.txt" lives (the configuration directory).
  std::string StateDir;

  static runtime::Result<EventsWatcherSettings> From(const config::Store& store);
};

class EventsWatcher : public event::Source {
 public:
  // `activity` is touched by the collectors for every event they publish.
  // `restart` asks for the agent's restart and returns at once (the
  // restart waits for this watcher, so it must run on another task); it
  // may be empty.
  EventsWatcher(EventsWatcherSettings settings, std::shared_ptr<event::Activity> activity,
                std::function<void()> restart)
      : settings_(std::move(settings)), activity_(std::move(activity)), restart_(std::move(restart)) {}

  std::string_view Name() const override { return "inactivity watcher"; }
  // Sends the inactivity events to `out` until the context ends (the
  // agent ends it once the collectors are done), then writes the idle time
  // to the file. A negative idle period throws std::invalid_argument
  // before anything else happens.
  runtime::Error Run(const runtime::Context& ctx, EventQueue& out) override;
  // "events" the collectors published, "inactivity" events emitted.
  event::SourceStatistics Statistics() const override;

  const EventsWatcherSettings& SettingsForTest() const { return settings_; }
  // The accumulated idle time (only meaningful once Run ended).
  std::chrono::nanoseconds TimeWithoutEvents() const { return timeWithoutEvents_; }
  std::string TimeWithoutEventsPath() const;

 private:
  void initTimeWithoutEvents();
  void run(const runtime::Context& ctx, EventQueue& out);
  // Whether an event came since the last look; one that did sets the idle
  // time back to zero and moves the next deadline to a period after it.
  bool sawEvent(runtime::TimePoint& deadline);
  void emitInactivity(EventQueue& out);
  void persistTimeWithoutEvents();
  // A pooled event; the caller releases it.
  event::ECSEvent* getInactivityEvent() const;

  const EventsWatcherSettings settings_;
  const std::shared_ptr<event::Activity> activity_;
  std::function<void()> restart_;
  std::chrono::nanoseconds timeWithoutEvents_{0};
  runtime::TimePoint seen_{};  // the latest event already accounted for
  std::atomic<uint64_t> inactivity_{0};
};

// A watcher, with a zero NoEventsThreshold replaced by 30 minutes.
std::unique_ptr<EventsWatcher> NewEventsWatcher(EventsWatcherSettings settings,
                                                std::shared_ptr<event::Activity> activity,
                                                std::function<void()> restart);

}  // namespace monitoring
