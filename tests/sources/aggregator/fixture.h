// Shared pieces of the aggregator tests: events keyed by their action, a
// movable clock, and reading what the aggregator sent.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sources/aggregator/aggregator.h"

namespace aggtest {

// Events are folded by action; the action "single" is never folded.
struct ByAction : aggregator::EventAggregation {
  std::string AggregationKey(const event::ECSEvent& ev) override { return ev.Event->Action; }
  bool CanBeAggregated(const event::ECSEvent& ev) override { return ev.Event->Action != "single"; }
};

inline event::ECSEvent* Make(const std::string& action, const std::string& ts, const std::string& extra = "") {
  event::ECSEvent* ev = event::NewEvent();
  ev->Event->Action = action;
  ev->Event->Category = {"process"};
  ev->Timestamp = ts;
  ev->Process->Name = extra;
  return ev;
}

inline std::vector<nlohmann::json> Drain(aggregator::Output& out) {
  std::vector<nlohmann::json> got;
  event::RawEvent raw;
  while (out.TryRecv(raw) == runtime::ChanStatus::kOk) got.push_back(nlohmann::json::parse(raw.bytes()));
  return got;
}

// "2024-05-02T10:MM:SSZ" and the matching Unix second.
inline std::string At(int minute, int second = 0) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2024-05-02T10:%02d:%02dZ", minute, second);
  return buf;
}
inline int64_t Sec(int minute, int second = 0) { return 1714644000 + minute * 60 + second; }

}  // namespace aggtest
