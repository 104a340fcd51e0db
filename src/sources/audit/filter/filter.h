// Fixed filters that drop known noise from audit events before they are
// enriched: the agent's own activity and ends of processes it never saw
// start, routine file activity of the container engine, of users' caches
// and of the init system, connections whose only known endpoint is the
// local host, and "power_abuse" accesses that concern the user's own files.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "event/event.h"
#include "sources/collectors/process_tracker.h"

namespace filter {

// One filter. (Named apart from Filters::Filter, which C++ would
// otherwise read as a constructor.)
class EventFilter {
 public:
  virtual ~EventFilter() = default;
  // True when the event must be dropped.
  virtual bool Filter(const event::ECSEvent& ev) = 0;
};

// Drops events of the agent (or its children) and ends of processes the
// tracker does not hold.
class ProcessFilter : public EventFilter {
 public:
  ProcessFilter(int64_t pid, collectors::ProcessTracker& tracker) : pid_(pid), tracker_(tracker) {}
  bool Filter(const event::ECSEvent& ev) override;

 private:
  int64_t pid_;
  collectors::ProcessTracker& tracker_;
};

class FilesFilter : public EventFilter {
 public:
  bool Filter(const event::ECSEvent& ev) override;
};

class SocketFilter : public EventFilter {
 public:
  bool Filter(const event::ECSEvent& ev) override;
};

class PowerAbuseFilter : public EventFilter {
 public:
  bool Filter(const event::ECSEvent& ev) override;
};

class Filters : public EventFilter {
 public:
  explicit Filters(std::vector<std::unique_ptr<EventFilter>> fs) : fs_(std::move(fs)) {}
  // True as soon as one filter drops the event (later ones are not asked).
  bool Filter(const event::ECSEvent& ev) override;

 private:
  std::vector<std::unique_ptr<EventFilter>> fs_;
};

// The four filters in order: process (the agent's PID and the audit
// source's tracker), file activity, socket, power abuse.
Filters NewFilters(int64_t agent_pid, collectors::ProcessTracker& tracker);

}  // namespace filter
