// DNS messages as ECS events: one event per question (each with every
// retained answer), or one event for the answers of a message without
// questions; names the name filter rejects are left out; each finished
// event goes through the ignore rules, then to a sink (the collector's
// repeat aggregator), which takes it over.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "event/event.h"
#include "event/ignorer.h"
#include "kit/runtime/error.h"
#include "platform/utils/condition.h"
#include "sources/aggregator/aggregator.h"
#include "sources/pcap/decode.h"

namespace pcap {

// The DNS name test: a name passes unless an exclude condition of one of
// the filters matches it (utils::ValueMatchesFilter).
using NameFilter = std::vector<utils::ValueFilter>;

// The two built-in exclusion filters, read from the data file compiled
// into the agent ("dns_exclusions.txt").
runtime::Result<NameFilter> BuiltinNameFilters();
// Reads filters from that file's text: "<list> <kind> <value>" per line,
// list a number from 1, kind "equals", "ends-with" or "starts-with"; blank
// lines and lines starting with "#" are skipped.
runtime::Result<NameFilter> ParseNameFilters(std::string_view text);

// The name test compiled for speed, with the result of
// utils::ValueMatchesFilter over the same filters: equals values in a hash
// set, ends-with values bucketed by their last four bytes, starts-with
// values scanned. Filters with include lists or other kinds of condition
// are tested by utils::ValueMatchesFilter itself.
class NameMatcher {
 public:
  explicit NameMatcher(NameFilter filter);
  // It holds views into its own filters.
  NameMatcher(const NameMatcher&) = delete;
  NameMatcher& operator=(const NameMatcher&) = delete;
  bool Passes(std::string_view name) const;

 private:
  static uint32_t Tail(std::string_view s);

  NameFilter filter_;
  bool general_ = false;
  std::unordered_set<std::string_view> equals_;
  std::unordered_map<uint32_t, std::vector<std::string_view>> endsByTail_;
  std::vector<std::string_view> shortEnds_;  // shorter than four bytes
  std::vector<std::string_view> starts_;
};

// What this source needs of the ignore rules (the event layer's interface).
using event::EventIgnorer;
using event::IgnorerAdapter;

// Takes over a finished event (the aggregator's Aggregate).
using EventSink = std::function<runtime::Error(event::ECSEvent*)>;

class Mapper {
 public:
  // `ignorer` may be null.
  Mapper(const NameFilter& filter, std::shared_ptr<EventIgnorer> ignorer, EventSink sink);

  // The events of one decoded message of `packet`. Returns the first sink
  // failure; the other events are still handed on.
  runtime::Error ManageSourcePacket(const DNSMessage& msg, const Packet& packet);

  uint64_t Events() const { return events_.load(std::memory_order_relaxed); }
  uint64_t Ignored() const { return ignored_.load(std::memory_order_relaxed); }

 private:
  runtime::Error ManageSourcePacketQuestions(const DNSMessage& msg, const Packet& packet);
  runtime::Error ManageSourcePacketOnlyAnswers(const DNSMessage& msg, const Packet& packet);
  // Ignore rules, then the sink.
  runtime::Error Hand(event::ECSEvent* ev);

  NameMatcher names_;
  std::shared_ptr<EventIgnorer> ignorer_;
  EventSink sink_;
  std::atomic<uint64_t> events_{0};
  std::atomic<uint64_t> ignored_{0};
};

// The field fillers, each writing into one event.
// "@timestamp", provider, category, type and code.
void AddMetaData(event::ECSEvent& ev, std::chrono::system_clock::time_point captured);
// Action, outcome, response code, op code, identifier, type, header flags.
void FormatHeader(event::ECSEvent& ev, const DNSMessage& msg);
void FormatQuestion(event::ECSEvent& ev, const DNSQuestion& q);
// Every answer whose owner name passes `names`; false when none did.
bool FormatAnswers(event::ECSEvent& ev, const DNSMessage& msg, const NameMatcher& names);
void FormatAnswer(event::DNSAnswerFields& out, const DNSRecord& r);
// The answer's data text by its type.
std::string FormatData(const DNSRecord& r);
// Source and destination addresses (IPv4, else IPv6).
void ManageIPLayer(event::ECSEvent& ev, const Packet& packet);
// Ports and network.transport (UDP, else TCP).
void ManageTransportProtocolsLayer(event::ECSEvent& ev, const Packet& packet);

// Names of the header's codes and of record types and classes.
std::string_view ResponseCodeName(unsigned code);
std::string_view OpCodeName(unsigned code);
std::string_view TypeName(unsigned type);
std::string_view ClassName(unsigned cls);

// How DNS events are folded: every DNS event takes part; the key holds the
// header flags, op code, question and response code, and for results the
// answers' data, names and types, never identifiers, addresses, ports or
// TTLs.
class PcapEventAggregation : public aggregator::EventAggregation {
 public:
  bool CanBeAggregated(const event::ECSEvent& ev) override;
  std::string AggregationKey(const event::ECSEvent& ev) override;
};

}  // namespace pcap
