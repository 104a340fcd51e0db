// The forwarder: sender threads that deliver batches through the shipper,
// oldest spool file first, retrying with exponential back-off, and that
// put back on disk whatever they could not deliver before the end.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "delivery/buffer/buffer.h"
#include "delivery/shipper/shipper.h"
#include "kit/runtime/context.h"

namespace buffer {

class Cleaner;

// How often an idle sender looks at the spool directory again.
inline constexpr std::chrono::seconds kIdleSpoolRecheck{1};

struct ForwarderConfig {
  std::optional<runtime::Context> Context;             // required; its end stops retries and senders
  BatchQueue* Batches = nullptr;                       // required
  shipper::Shipper* Shipper = nullptr;                 // required
  std::string FilePath;                                // required: the spool directory
  std::chrono::nanoseconds BackoffInitialInterval{0};  // 0: 500 ms
  std::chrono::nanoseconds BackoffMaxElapsedTime{0};   // 0: no limit
  std::chrono::nanoseconds BackoffMaxInterval{0};      // 0: 60 s
  int NumConsumers = 0;                                // <= 0: 1
  Cleaner* Quota = nullptr;                            // told of every file written; optional
  Acknowledge Delivered;                               // told of every batch delivered or spooled; optional
};

class Forwarder {
 public:
  explicit Forwarder(ForwarderConfig cfg) : cfg_(std::move(cfg)) {}
  // Runs the senders until all have ended, then spools what still arrives.
  void Consume();
  // The settings in use, defaults applied.
  const ForwarderConfig& config() const { return cfg_; }

  // One unit of work: a claimed file (empty path for a queued batch) and
  // its events.
  struct Work {
    std::string path;
    std::vector<event::RawEvent> events;
    // A batch from the queue: its first position, and whether Delivered
    // was told (a spool file read back has no positions).
    uint64_t first = 0;
    bool from_queue = false;
    bool acknowledged = false;
  };
  enum class Got { kWork, kNone, kEnd };

 private:
  // The steps of one sender.
  Got getEventsToSend(Work& w);
  std::string getFileToSend();
  // Sends with back-off. A queued batch whose first attempt fails and may
  // be retried is put on disk (claimed) before the retries, so a crash
  // during an outage loses nothing: `w.path` then names its file.
  runtime::Error sendEvents(Work& w);
  void postSendEvent(Work& w, const runtime::Error& err);
  void consume();
  void consumeRemainingBatches();
  // Returns whether the events are on disk.
  bool spool(const std::vector<event::RawEvent>& events);
  void acknowledge(Work& w);
  ForwarderConfig cfg_;
};

runtime::Result<std::unique_ptr<Forwarder>> NewForwarder(ForwarderConfig cfg);

}  // namespace buffer
