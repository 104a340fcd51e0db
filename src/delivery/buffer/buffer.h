// The batching buffer (events queue -> batches by count and by time) and
// the router (batch -> a free sender, or the spool directory).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "event/raw_batch.h"
#include "kit/runtime/channel.h"
#include "kit/runtime/error.h"

namespace buffer {

class Cleaner;

inline constexpr int kDefaultMaxNumEvents = 250;
inline constexpr std::chrono::seconds kDefaultFlushInterval{5};
// Shorter intervals only spin a core on timed flushes: they are raised to this.
inline constexpr std::chrono::milliseconds kMinFlushInterval{100};
// The batch list reserves at most this many slots up front and grows past
// it as events come: a huge MaxNumEvents must not reserve gigabytes.
inline constexpr size_t kMaxReservedEvents = 4096;

// Why a batch was cut.
using Reason = std::string;
inline const Reason kMaxEventsReached = "MaxEventsReached";
inline const Reason kMaxIntervalReached = "MaxIntervalReached";
inline const Reason kManualFlush = "ManualFlush";

struct Batch {
  Reason reason;
  std::vector<event::RawEvent> Events;
  // The position of the first event in the order the buffer took them
  // from its queue (counting from 0): with Acknowledge, the producer learns
  // which of its events are safe.
  uint64_t First = 0;
};

// Told once a batch of events taken from the events queue has been
// delivered, or written to the spool (or refused for good by the intake):
// the position of its first event and how many. A producer keeps what it
// may have to send again until then. Runs on the pipeline's threads and
// must not block.
using Acknowledge = std::function<void(uint64_t first, size_t count)>;
using BatchPtr = std::unique_ptr<Batch>;
using EventQueue = runtime::Channel<event::RawEvent>;
using BatchQueue = runtime::Channel<BatchPtr>;

struct Config {
  EventQueue* Events = nullptr;
  BatchQueue* Batches = nullptr;
  int MaxNumEvents = 0;                       // <= 0: 250
  std::chrono::nanoseconds FlushInterval{0};  // <= 0: 5 s; below 100 ms: 100 ms
};

// Each stage keeps its own copy of its settings: nothing the caller does to
// its struct afterwards reaches a running stage.
class Buffer {
 public:
  explicit Buffer(Config cfg);
  // Drains the events queue until it is closed; then flushes what is left,
  // closes the batches queue and returns.
  void Consume();
  // The settings in use, defaults applied.
  const Config& config() const { return cfg_; }

 private:
  void flush(const Reason& reason);

  Config cfg_;
  std::vector<event::RawEvent> events_;
  uint64_t taken_ = 0;  // events taken from the queue so far
};

// Checks the settings and gives zero ones their defaults.
runtime::Result<std::unique_ptr<Buffer>> NewBuffer(Config cfg);

struct RouterConfig {
  BatchQueue* IncomingBatches = nullptr;
  BatchQueue* OutgoingBatches = nullptr;
  std::string FilePath;
  bool Blocking = false;
  // Blocking mode: the pipeline's stop (its events queue closed). A router
  // already waiting for a sender when the stop comes holds up the buffer,
  // so its input cannot close; this ends that wait. Optional.
  runtime::Context Stop;
  // Told of every file spooled, to hold the quota at once. Optional.
  Cleaner* Quota = nullptr;
  // Told of every batch spooled. Optional.
  Acknowledge Delivered;
};

class Router {
 public:
  explicit Router(RouterConfig cfg) : cfg_(std::move(cfg)) {}
  // Routes batches until the incoming queue is closed and drained, then
  // closes the outgoing queue. In blocking mode the wait for a sender lasts
  // until the stop (input closed, or `Stop` ended); from then on a batch
  // that no sender takes at once is spooled, so a stop never hangs on an
  // intake that is down.
  void Consume();
  const RouterConfig& config() const { return cfg_; }

 private:
  void routeBatch(BatchPtr batch, const runtime::Context& stop);
  RouterConfig cfg_;
};

// Checks the settings and creates the spool directory (mode 0750).
runtime::Result<std::unique_ptr<Router>> NewRouter(RouterConfig cfg);

}  // namespace buffer
