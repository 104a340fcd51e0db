// The audit collector: opens the kernel audit interface, programs it (rules,
// enabled flag, backlog limit, failure mode, audit daemon registration) when
// it owns it, reads raw records, reassembles them into events and runs each
// event through coalescing, name resolution, ECS formatting, the drop
// filters, the enrichers, the ignore rules and the repeat aggregator, which
// hands the event's JSON to the collectors' queue.
//
// When another audit daemon owns the kernel, or the configuration keeps the
// system's rules, the collector only reads: it joins the read-only multicast
// group and changes nothing in the kernel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event/event.h"
#include "event/ignorer.h"
#include "event/source.h"
#include "kit/runtime/channel.h"
#include "kit/runtime/context.h"
#include "kit/runtime/error.h"
#include "libaudit/libaudit.h"
#include "sources/aggregator/aggregator.h"
#include "sources/audit/enricher/enricher.h"
#include "sources/audit/filter/filter.h"
#include "sources/collectors/process_tracker.h"

namespace config {
class Store;
}

namespace audit {

// "you must be root to read audit logs on Linux"
const runtime::Error& ErrNotRoot();
// "no rules are configured": the kernel holds no audit rule.
const runtime::Error& ErrNoRules();

// Logged at info once the collector receives records: its rules are loaded
// and it is registered with the kernel (or subscribed to the multicast
// group). scripts/run-agent.sh waits for it.
inline constexpr const char* kCollectingMessage = "Collecting audit events";

// What the collector needs of an audit client.
class Clienter : public RuleClienter {
 public:
  virtual runtime::Error Close() = 0;
  virtual runtime::Result<libaudit::AuditStatus> GetStatus() = 0;
  // A blocking receive ends with an error once Interrupt was called.
  virtual runtime::Result<libaudit::RawAuditMessage> Receive(bool nonBlocking) = 0;
  // Blocks like Receive for the first record, then appends every record
  // ready now (up to `max`) to `out`. Records in `out` are good even when
  // an error is returned. The default calls Receive.
  virtual runtime::Error ReceiveBurst(std::vector<libaudit::RawAuditMessage>& out, size_t max);
  virtual runtime::Error SetBacklogLimit(uint32_t limit, libaudit::WaitMode wm) = 0;
  virtual runtime::Error SetEnabled(bool enabled, libaudit::WaitMode wm) = 0;
  virtual runtime::Error SetFailure(libaudit::FailureMode fm, libaudit::WaitMode wm) = 0;
  virtual runtime::Error SetPID(libaudit::WaitMode wm) = 0;
  // Ends a blocked Receive at once; any thread, never blocks.
  virtual void Interrupt() = 0;
  // True for a client of the read-only multicast group.
  virtual bool Multicast() const = 0;
};

// Opens the client the collector reads from: (rule text, keep the system's
// rules) -> client.
using ClientOpener =
    std::function<runtime::Result<std::unique_ptr<Clienter>>(const std::string& rules, bool useSystemRules)>;

// What this source needs of the ignore rules (the event layer's interface).
using event::EventIgnorer;
using event::IgnorerAdapter;

using EventQueue = event::EventQueue;

inline constexpr int kDefaultNumConsumers = 200;
inline constexpr int kDefaultEventBufferSize = 16384;
// Records read from the kernel in one go at most.
inline constexpr size_t kReceiveBurst = 32;
inline constexpr size_t kAggregatorSizeMB = 25;
// Events in flight in the reassembler, and how long one may wait.
inline constexpr int kReassemblerMaxInFlight = 10000;
inline constexpr std::chrono::seconds kReassemblerTimeout{30};
inline constexpr std::chrono::milliseconds kMaintenanceInterval{500};
// Drops and losses are logged at most once per this period.
inline constexpr std::chrono::seconds kDropLogPeriod{300};
// How long a stop may spend processing what was already read.
inline constexpr std::chrono::seconds kDefaultDrainTimeout{5};

// What the configuration decides about the collector.
struct Settings {
  // "audit.num_consumers": events handled at once; 0 means 200.
  int NumConsumers = 0;
  // "audit.event_buffer_size": reassembled-event queue capacity and kernel
  // backlog limit; 0 means 16384.
  int EventBufferSize = 0;
  // "audit.use_system_rules": keep the kernel's rules, never load ours.
  bool UseSystemRules = false;
  // "audit.rules": rule text; empty means the built-in rules.
  std::string Rules;
  // The collector's own process tracker and enricher chain.
  collectors::ProcessTrackerSettings Tracker;
  enricher::Settings Enrichers;

  // Reads the keys, then Check.
  static runtime::Result<Settings> From(const config::Store& store);
  // Refuses values out of range, then puts the defaults in place of the
  // zeros and the empty rule text.
  runtime::Error Check();
};

// How long the collector waits.
struct Waits {
  // For another audit daemon to leave.
  std::chrono::nanoseconds BackOffInitialInterval = std::chrono::milliseconds(100);
  std::chrono::nanoseconds BackOffMaxInterval = std::chrono::seconds(1);
  std::chrono::nanoseconds BackOffMaxElapsedTime = std::chrono::seconds(10);
  // Bound on the processing a stop does.
  std::chrono::nanoseconds Drain = kDefaultDrainTimeout;
};

// What the collector is handed instead of making it; every member is
// optional and the default is the agent's own.
struct Collaborators {
  // How the client is opened; unset means OpenAuditClient.
  ClientOpener OpenClient;
  // The ignore rules; unset means nothing is ignored.
  std::shared_ptr<EventIgnorer> Ignorer;
  // The process tracker's options (its GUID namespace, the agent ID).
  collectors::ProcessTrackerOptions Tracker;
  // The drop filters; unset means the agent's filters over the collector's
  // tracker.
  std::unique_ptr<filter::EventFilter> Filter;
  // The enricher chain; unset means the agent's chain over that tracker.
  std::unique_ptr<enricher::Enricher> Enricher;
  aggregator::Options Aggregator;
  audit::Waits Waits;
};

// Counters a stop and the tests read.
struct Stats {
  std::atomic<uint64_t> Received{0};       // records read from the kernel
  std::atomic<uint64_t> FilteredTypes{0};  // records of types never reassembled
  std::atomic<uint64_t> Dropped{0};        // events dropped on a full queue
  std::atomic<uint64_t> Lost{0};           // events the kernel or reassembler lost
  std::atomic<uint64_t> Handled{0};        // events through the whole chain
  std::atomic<uint64_t> Abandoned{0};      // records or events a stop gave up on
  std::atomic<uint64_t> Inline{0};         // events the receive thread handled itself
};

class Collector;
// Checks the settings and opens the client (its error is returned as it is).
runtime::Result<std::unique_ptr<Collector>> NewAuditCollector(Settings settings, Collaborators with = {});

class Collector : public event::Source {
 public:
  ~Collector() override;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  std::string_view Name() const override { return "audit"; }
  // Runs until the context ends (then processes what was already read,
  // flushes the repeat summaries and returns no error) or until start-up
  // fails (returns the error). The client is closed when it returns.
  runtime::Error Run(const runtime::Context& ctx, EventQueue& out) override;
  // "records", "filtered_types", "dropped", "lost", "events", "abandoned".
  event::SourceStatistics Statistics() const override;

  // For tests: the counters, the settings in force (defaults in place) and
  // the waits.
  const Stats& StatsForTest() const { return stats_; }
  const Settings& SettingsForTest() const { return settings_; }
  const Waits& WaitsForTest() const { return waits_; }
  // Workers that handle events: "audit.num_consumers" at most, and no more
  // than the machine's processors.
  size_t WorkerCount() const;

 private:
  friend runtime::Result<std::unique_ptr<Collector>> NewAuditCollector(Settings settings, Collaborators with);
  Collector(Settings settings, Collaborators with);

  class streamHandler;
  class eventLanes;
  using Records = std::vector<std::unique_ptr<auparse::AuditMessage>>;

  runtime::Result<libaudit::AuditStatus> waitForNoDaemon(const runtime::Context& ctx);
  runtime::Error checkRules();
  runtime::Error checkAndUpdateStatus();
  struct runState;
  // run = start (the aggregator, the receive and maintenance tasks, the
  // workers), then drain (the workers' end, the aggregator's flush, the
  // tasks joined, the stop lines). A start that cannot have a thread stops
  // what it started and returns the error.
  runtime::Error run(const runtime::Context& root, EventQueue& out);
  runtime::Error start(runState& r);
  void receive(runState& r);
  void work(runState& r, size_t lane);
  runtime::Error drain(runState& r);
  void sendEvents(Records& msgs);
  runtime::Error handle(Records& msgs);

  const Settings settings_;
  const Waits waits_;
  ClientOpener openClient_;
  std::shared_ptr<EventIgnorer> ignorer_;
  aggregator::Options aggregatorOptions_;
  // The tracker outlives the filters and the chain that hold it.
  std::unique_ptr<collectors::ProcessTracker> tracker_;
  std::unique_ptr<filter::EventFilter> filter_;
  std::unique_ptr<enricher::Enricher> enricher_;
  std::unique_ptr<Clienter> client_;
  // Set while Run runs.
  std::unique_ptr<aggregator::Aggregator> aggregator_;
  Stats stats_;
};

// The default client opener: root only; probes the kernel to choose between
// a unicast client (the collector owns the audit settings) and a multicast
// one (it only reads).
runtime::Result<std::unique_ptr<Clienter>> OpenAuditClient(const std::string& rules, bool useSystemRules);

// Wraps an open netlink audit client.
std::unique_ptr<Clienter> WrapClient(std::unique_ptr<libaudit::AuditClient> client, bool multicast);

enum class SocketType { kUnicast, kMulticast };
// Chooses the socket type from the kernel's status, the rule text, the
// use-system-rules flag and the kernel release ("" when it cannot be read).
runtime::Result<SocketType> ChooseSocketType(const libaudit::AuditStatus& status, std::string_view rules,
                                             bool useSystemRules, std::string_view kernelRelease);
// Whether a kernel release supports the multicast group (3.16 and later).
bool MulticastSupported(std::string_view kernelRelease);

// Whether a record type goes to the reassembler: user-space and kernel
// event records (1100..2999) and the login record, never the end-of-event
// marker (1329).
bool IsReassembled(uint16_t type);

// How audit events are folded into repeat summaries.
class AuditEventAggregation : public aggregator::EventAggregation {
 public:
  bool CanBeAggregated(const event::ECSEvent& ev) override;
  std::string AggregationKey(const event::ECSEvent& ev) override;
};

}  // namespace audit
