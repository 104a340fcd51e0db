// The inactivity watcher: sits between the audit and DNS collectors and
// the agent's events queue, forwards every event unchanged, and each time
// a whole idle period passes without one emits an "agent-inactivity"
// event and asks the agent to restart. The accumulated idle time survives
// restarts in "time_without_events.txt" in the configuration directory.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "event/event.h"
#include "kit/runtime/channel.h"
#include "kit/runtime/error.h"
#include "kit/runtime/ticker.h"

namespace monitoring {

using EventQueue = runtime::Channel<event::RawEvent>;

inline constexpr const char* kTimeWithoutEventsFile = "time_without_events.txt";
inline constexpr std::chrono::nanoseconds kDefaultNoEventsThreshold = std::chrono::minutes(30);

struct EventsWatcherConfig {
  // The collectors' hand-off queue; closing it ends the watcher. Required.
  EventQueue* InputEvents = nullptr;
  // The agent's events queue. Required; must stay open until Start returns.
  EventQueue* OutputEvents = nullptr;
  // The idle period; zero becomes 30 minutes at construction.
  std::chrono::nanoseconds NoEventsThreshold{0};
  // The agent's restart, run on a thread of its own; may be empty.
  std::function<void()> RestartFn;
};

class EventsWatcher {
 public:
  // The settings record is the caller's and must outlive the watcher.
  explicit EventsWatcher(EventsWatcherConfig* cfg) : cfg_(cfg) {}

  // Runs on the caller's thread until InputEvents is closed and drained,
  // then writes the idle time to the file. A negative idle period throws
  // std::invalid_argument before anything else happens.
  void Start();

  // The accumulated idle time (for tests; only meaningful once Start ended).
  std::chrono::nanoseconds TimeWithoutEvents() const { return timeWithoutEvents_; }

  std::string getTimeWithoutEventsPath() const;

 private:
  void initTimeWithoutEvents();
  void run(runtime::Ticker& ticker);
  void persistTimeWithoutEvents();
  // A pooled event; the caller releases it.
  event::ECSEvent* getInactivityEvent() const;

  EventsWatcherConfig* cfg_;
  std::chrono::nanoseconds timeWithoutEvents_{0};
};

// "events channels are required" when a queue is missing; otherwise a
// watcher, with a zero NoEventsThreshold replaced in `cfg` by 30 minutes.
runtime::Result<std::unique_ptr<EventsWatcher>> NewEventsWatcher(EventsWatcherConfig* cfg);

}  // namespace monitoring
