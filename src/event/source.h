// The one shape of an event source: a component that produces events (the
// audit collector, the statistics collector, the DNS and log-file sources)
// or reports on other sources' events (the inactivity watcher), onto an
// output queue.
//
// A source is built from its typed settings (a `Settings` value next to the
// component, made once by `Settings::From` at start, where bad values are
// refused) and the collaborators it is handed; it is then run on a context
// with the queue it sends to. The context ending is the stop: the source
// hands on, within its own bound, what it had already taken in, then
// returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "event/event.h"
#include "kit/runtime/channel.h"
#include "kit/runtime/context.h"
#include "kit/runtime/error.h"

namespace event {

using EventQueue = runtime::Channel<RawEvent>;

// Named counters, in a fixed order per source.
using SourceStatistics = std::vector<std::pair<std::string, uint64_t>>;

class Source {
 public:
  virtual ~Source() = default;

  // The name the agent's wiring uses in its log lines.
  virtual std::string_view Name() const = 0;

  // Runs on the caller's thread until the stop described above. `out` must
  // stay open until Run returns. An error means the source could not start
  // or stopped on a fault; a stop is not an error.
  virtual runtime::Error Run(const runtime::Context& ctx, EventQueue& out) = 0;

  // The counters so far; safe from any thread, also while Run runs.
  virtual SourceStatistics Statistics() const = 0;
};

}  // namespace event
