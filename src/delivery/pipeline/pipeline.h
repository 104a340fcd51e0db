// One delivery pipeline for one intake key: batching buffer, router,
// shipper, forwarder and spool cleaner, wired by two hand-off queues and
// sharing one spool directory. Stops only when its events queue is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "delivery/buffer/buffer.h"
#include "delivery/shipper/shipper.h"
#include "kit/runtime/error.h"
#include "platform/utils/http/http.h"

namespace config {
class Store;
}

namespace pipeline {

struct Config {
  buffer::EventQueue* Events = nullptr;       // input; closing it stops the pipeline
  std::string IntakeKey;                      // request bodies; names the spool directory
  std::string FilePath;                       // spool root
  std::string IntakeBatchURL;                 // empty: the default intake batch URL
  int MaxNumEvents = 0;                       // 0: 250
  std::chrono::nanoseconds FlushInterval{0};  // 0: 5 s
  int NumConsumers = 0;                       // 0: 1
  bool Blocking = false;                      // wait for a sender instead of spooling
  int64_t BufferCacheSize = 0;                // spool quota in MB of 10^6 bytes; <= 0: 100

  // Timings, zero for the agent's values (tests shorten them).
  std::chrono::nanoseconds ShutdownGrace{0};           // 5 s for senders after the router ends
  std::chrono::nanoseconds BackoffInitialInterval{0};  // 500 ms
  std::chrono::nanoseconds BackoffMaxInterval{0};      // 60 s
  std::chrono::nanoseconds CleanerInterval{0};         // 10 min
  // The HTTP side of the shipper; null for the agent's server HTTP client.
  std::shared_ptr<shipper::Transport> Transport;
  // Told of every batch delivered or written to the spool, by the
  // positions of its events in the order taken from Events. Optional.
  buffer::Acknowledge Delivered;
};

inline constexpr std::chrono::seconds kDefaultShutdownGrace{5};

// The spool directory of a key: FilePath joined with the version 5 UUID of
// the key's bytes under the agent's fixed namespace.
std::string SpoolDir(const std::string& file_path, const std::string& intake_key);

// Builds, runs and waits for the pipeline, on the caller's thread and a
// few of its own. Returns the first constructor error, or the error of a
// thread the system would not give, with nothing taken from Events; else
// no error after a complete stop.
runtime::Error RunEventsPipeline(Config cfg);

// What the agent's own pipeline takes from the configuration. Every value
// has a reading (texts that do not convert read as zero), and the
// pipeline's parts apply their own defaults to zero values.
struct AgentSettings {
  std::string IntakeKey;                      // "IntakeKey"
  std::string FilePath;                       // spool root: "events" in the data directory
  std::string IntakeBatchURL;                 // "IntakeBatchUrl", else by "Region"
  int MaxNumEvents = 0;                       // "MaxNumEvents", clamped to int
  std::chrono::nanoseconds FlushInterval{0};  // "FlushInterval"
  int64_t BufferCacheSize = 0;                // "EventBufferCacheSize"
  utils::HTTPSettings HTTP;                   // the intake client's: "HTTPProxyURL", "CABundlePath"

  static AgentSettings From(const config::Store& store);
};

// The agent's own pipeline: the pipeline for the intake key spooling under
// the settings' root, two senders, never blocking, shipping through the
// server client of the settings' HTTP (same proxy and roots as every
// server request).
Config AgentConfig(buffer::EventQueue* events, const AgentSettings& settings);
// Runs that pipeline; one that cannot be built is a "panic" log and a
// fatal stop: the error returned is for the worker's crash hook (null after
// a normal stop).
[[nodiscard]] std::exception_ptr RunAgentPipeline(buffer::EventQueue* events, const AgentSettings& settings);

}  // namespace pipeline
