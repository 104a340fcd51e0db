// The DNS capture collector: captures DNS traffic (UDP and TCP port 53)
// on the host's interfaces, one capture task per interface, looks for new
// interfaces every refresh period, and turns every DNS message into events
// (mapping.h) that go through the ignore rules and its own repeat
// aggregator to the output queue.
//
// A packet that cannot be decoded, or whose handling fails, is skipped and
// counted: no packet from the network can end a capture. A capture that
// ends while the collector runs (interface down or gone, read error) frees
// its interface, and the next refresh starts it again when the interface
// qualifies; an interface recreated under the same name is captured anew.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event/source.h"
#include "kit/runtime/context.h"
#include "kit/runtime/error.h"
#include "kit/runtime/supervisor.h"
#include "sources/aggregator/aggregator.h"
#include "sources/pcap/capture.h"
#include "sources/pcap/decode.h"
#include "sources/pcap/mapping.h"

namespace pcap {

inline constexpr size_t kAggregatorSizeMB = 100;
inline constexpr std::chrono::seconds kRefreshPeriod{60};

// Counters of the collector, shared by its capture tasks.
struct Stats {
  std::atomic<uint64_t> Packets{0};         // packets read from the captures
  std::atomic<uint64_t> Messages{0};        // DNS messages decoded
  std::atomic<uint64_t> Malformed{0};       // packets or messages skipped as malformed
  std::atomic<uint64_t> Truncated{0};       // messages cut short whose complete part was used
  std::atomic<uint64_t> SkippedAnswers{0};  // answer records left out of a message for their bad data
  std::atomic<uint64_t> IncompleteTCP{0};   // TCP segments ending inside a message (not reassembled)
  std::atomic<uint64_t> Failures{0};        // packets whose handling raised an unexpected error
  std::atomic<uint64_t> KernelDrops{0};     // packets the kernel dropped, added as each capture ends
};

// Decodes and maps the packets of one capture task. One per task: it
// keeps the decoded records for reuse.
class PacketHandler {
 public:
  PacketHandler(Mapper& mapper, Stats& stats, std::string device);
  // Handles one captured packet of link type `link`. Never throws: a
  // malformed packet or a failure is counted and logged.
  void Handle(int link, std::string_view data, std::chrono::system_clock::time_point captured);

 private:
  void HandleMessages();

  Mapper& mapper_;
  Stats& stats_;
  std::string device_;
  Packet packet_;
  DNSMessage msg_;
};

// What the collector is handed instead of making it; every member is
// optional and the default is the agent's own.
struct Collaborators {
  // The ignore rules; unset means nothing is ignored.
  std::shared_ptr<EventIgnorer> Ignorer;
  // The kernel's interface directory.
  std::string InterfaceDir = "/sys/class/net";
  // libpcap's device list; unset means PcapDevices.
  DeviceLister Devices;
  // Opens a capture; unset means OpenLive.
  CaptureOpener Open;
  // The interface index of a name, 0 when unknown; unset means
  // if_nametoindex.
  std::function<unsigned(const std::string&)> IfIndex;
  // How often new interfaces are looked for; zero means 60 s.
  std::chrono::nanoseconds RefreshPeriod{0};
  // The name test; unset means the built-in exclusion lists.
  std::optional<NameFilter> Names;
  aggregator::Options Aggregator;
};

class Collector;
// Discovers the interfaces (libpcap's failure is returned as it is) and
// reads the built-in exclusion lists.
runtime::Result<std::unique_ptr<Collector>> NewCollector(Collaborators with = {});

class Collector : public event::Source {
 public:
  ~Collector() override;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  std::string_view Name() const override { return "dns"; }
  // Captures until the context ends, then ends every capture, flushes the
  // repeat summaries and returns. Runs once.
  runtime::Error Run(const runtime::Context& ctx, event::EventQueue& out) override;
  // "packets", "dns_messages", "malformed", "incomplete_tcp", "failures",
  // "kernel_drops", "truncated", "skipped_answers", "events", "ignored".
  event::SourceStatistics Statistics() const override;

  // The interfaces captured at creation.
  const std::vector<std::string>& DevicesForTest() const { return devices_; }
  const Stats& StatsForTest() const { return stats_; }

 private:
  friend runtime::Result<std::unique_ptr<Collector>> NewCollector(Collaborators with);
  Collector(Collaborators with, std::vector<std::string> devices, NameFilter names);

  struct Capture;
  // Starts the capture task of `device` (replacing an ended one).
  void StartCapture(const runtime::Context& ctx, const std::string& device);
  void CaptureDNS(Capture& c);
  // One refresh: starts the captures of new interfaces, of interfaces
  // whose capture ended and of interfaces recreated under their name.
  void RefreshInterfaceList(const runtime::Context& ctx);
  void StopCaptures();

  Collaborators with_;
  // Interfaces found at creation.
  std::vector<std::string> devices_;
  NameFilter names_;
  Stats stats_;
  std::unique_ptr<Mapper> mapper_;
  std::unique_ptr<aggregator::Aggregator> aggregator_;
  // Every interface a capture was started for; touched by Run's thread only.
  // (shared with its task, which marks its end on it).
  std::map<std::string, std::shared_ptr<Capture>> captures_;
  std::atomic<bool> ran_{false};
  // The capture tasks. Last: they use the members above until joined.
  runtime::Supervisor tasks_;
};

}  // namespace pcap
