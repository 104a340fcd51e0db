// The inactivity watcher: sits between the audit and DNS collectors and
// the agent's events queue, forwards every event unchanged, and each time
// a whole idle period passes without one emits an "agent-inactivity"
// event and asks the agent to restart. The accumulated idle time survives
// restarts in "time_without_events.txt" in the configuration directory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "event/event.h"
#include "event/source.h"
#include "kit/runtime/channel.h"
#include "kit/runtime/error.h"
#include "kit/runtime/ticker.h"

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
  // `input` is the collectors' hand-off queue; closing it ends the
  // watcher. `restart` is the agent's restart, run on a thread of its own;
  // it may be empty.
  EventsWatcher(EventsWatcherSettings settings, EventQueue& input, std::function<void()> restart)
      : settings_(std::move(settings)), input_(input), restart_(std::move(restart)) {}

  std::string_view Name() const override { return "inactivity watcher"; }
  // Forwards every event to `out` until the input is closed and drained,
  // then writes the idle time to the file; the context is not its stop
  // (see event::Source). A negative idle period throws
  // std::invalid_argument before anything else happens.
  runtime::Error Run(const runtime::Context& ctx, EventQueue& out) override;
  // "events" forwarded, "inactivity" events emitted.
  event::SourceStatistics Statistics() const override;

  const EventsWatcherSettings& SettingsForTest() const { return settings_; }
  // The accumulated idle time (only meaningful once Run ended).
  std::chrono::nanoseconds TimeWithoutEvents() const { return timeWithoutEvents_; }
  std::string TimeWithoutEventsPath() const;

 private:
  void initTimeWithoutEvents();
  void run(runtime::Ticker& ticker, EventQueue& out);
  void persistTimeWithoutEvents();
  // A pooled event; the caller releases it.
  event::ECSEvent* getInactivityEvent() const;

  const EventsWatcherSettings settings_;
  EventQueue& input_;
  std::function<void()> restart_;
  std::chrono::nanoseconds timeWithoutEvents_{0};
  std::atomic<uint64_t> forwarded_{0};
  std::atomic<uint64_t> inactivity_{0};
};

// A watcher, with a zero NoEventsThreshold replaced by 30 minutes.
std::unique_ptr<EventsWatcher> NewEventsWatcher(EventsWatcherSettings settings, EventQueue& input,
                                                std::function<void()> restart);

}  // namespace monitoring
