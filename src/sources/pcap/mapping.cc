#include "sources/pcap/mapping.h"

#include <cstring>

#include "kit/text/time.h"
#include "platform/logging/log.h"

// The exclusion data file's text, compiled in (generated from
// dns_exclusions.txt).
extern const char kPcapDNSExclusionsText[];

namespace pcap {

namespace {

constexpr std::string_view kProvider = "QUELTA-IO-Endpoint";
constexpr std::string_view kActionQuery = "dns-query";
constexpr std::string_view kActionResult = "dns-query-result";
constexpr uint16_t kEventCode = 22;

}  // namespace

// ---- the exclusion lists ----

runtime::Result<NameFilter> ParseNameFilters(std::string_view text) {
  NameFilter out;
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++lineNo;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    auto bad = [&](const char* why) {
      return runtime::Error::New("DNS exclusion line " + std::to_string(lineNo) + ": " + why);
    };
    size_t s1 = line.find(' ');
    if (s1 == std::string_view::npos) return bad("expected \"<list> <kind> <value>\"");
    size_t s2 = line.find(' ', s1 + 1);
    if (s2 == std::string_view::npos) return bad("expected \"<list> <kind> <value>\"");
    std::string_view list = line.substr(0, s1), kind = line.substr(s1 + 1, s2 - s1 - 1), value = line.substr(s2 + 1);
    size_t index = 0;
    for (char c : list) {
      if (c < '0' || c > '9' || index > 100) return bad("list is not a small number");
      index = index * 10 + static_cast<size_t>(c - '0');
    }
    if (index == 0 || index > 100) return bad("list is not a small number");
    utils::ConditionType type;
    if (kind == "equals") {
      type = utils::kConditionEquals;
    } else if (kind == "ends-with") {
      type = utils::kConditionEndsWith;
    } else if (kind == "starts-with") {
      type = utils::kConditionStartsWith;
    } else {
      return bad("unknown kind");
    }
    if (value.empty() || value.find(' ') != std::string_view::npos) return bad("value is empty or has a space");
    if (out.size() < index) out.resize(index);
    out[index - 1].Exclude.push_back(utils::Condition{std::string(value), type});
  }
  return out;
}

runtime::Result<NameFilter> BuiltinNameFilters() { return ParseNameFilters(kPcapDNSExclusionsText); }

NameMatcher::NameMatcher(NameFilter filter) : filter_(std::move(filter)) {
  // The views below point into filter_, which no longer changes.
  for (const auto& f : filter_) {
    if (!f.Include.empty()) general_ = true;
    for (const auto& c : f.Exclude) {
      std::string_view v = c.Value;
      if (c.Type == utils::kConditionEquals) {
        equals_.insert(v);
      } else if (c.Type == utils::kConditionEndsWith) {
        if (v.size() < 4) {
          shortEnds_.push_back(v);
        } else {
          endsByTail_[Tail(v)].push_back(v);
        }
      } else if (c.Type == utils::kConditionStartsWith) {
        starts_.push_back(v);
      } else {
        general_ = true;
      }
    }
  }
}

uint32_t NameMatcher::Tail(std::string_view s) {
  uint32_t t;
  std::memcpy(&t, s.data() + s.size() - 4, 4);
  return t;
}

bool NameMatcher::Passes(std::string_view name) const {
  if (general_) return utils::ValueMatchesFilter(name, filter_);
  if (equals_.count(name)) return false;
  if (name.size() >= 4) {
    auto it = endsByTail_.find(Tail(name));
    if (it != endsByTail_.end()) {
      for (std::string_view v : it->second) {
        if (name.ends_with(v)) return false;
      }
    }
  }
  for (std::string_view v : shortEnds_) {
    if (name.ends_with(v)) return false;
  }
  for (std::string_view v : starts_) {
    if (name.starts_with(v)) return false;
  }
  return true;
}

// ---- names ----

std::string_view ResponseCodeName(unsigned code) {
  static constexpr std::string_view kNames[] = {
      "No Error",
      "Format Error",
      "Server Failure ",
      "Non-Existent Domain",
      "Not Implemented",
      "Query Refused",
      "Name Exists when it should not",
      "RR Set Exists when it should not",
      "RR Set that should exist does not",
      "Server Not Authoritative for zone",
      "Name not contained in zone",
      "Unknown",
      "Unknown",
      "Unknown",
      "Unknown",
      "Unknown",
      "Bad OPT Version",
      "Key not recognized",
      "Signature out of time window",
      "Bad TKEY Mode",
      "Duplicate key name",
      "Algorithm not supported",
      "Bad Truncation",
      "Bad Cookie",
  };
  return code < std::size(kNames) ? kNames[code] : "Unknown";
}

std::string_view OpCodeName(unsigned code) {
  switch (code) {
    case 0:
      return "Query";
    case 1:
      return "Inverse Query";
    case 2:
      return "Status";
    case 4:
      return "Notify";
    case 5:
      return "Update";
    default:
      return "Unknown";
  }
}

std::string_view TypeName(unsigned type) {
  static constexpr std::string_view kNames[] = {"",   "A",    "NS",  "MD",  "MF",    "CNAME", "SOA", "MB", "MG",
                                                "MR", "NULL", "WKS", "PTR", "HINFO", "MINFO", "MX",  "TXT"};
  if (type >= 1 && type < std::size(kNames)) return kNames[type];
  switch (type) {
    case 28:
      return "AAAA";
    case 33:
      return "SRV";
    case 41:
      return "OPT";
    case 256:
      return "URI";
    default:
      return "Unknown";
  }
}

std::string_view ClassName(unsigned cls) {
  switch (cls) {
    case 1:
      return "IN";
    case 2:
      return "CS";
    case 3:
      return "CH";
    case 4:
      return "HS";
    case 255:
      return "Any";
    default:
      return "Unknown";
  }
}

// ---- field fillers ----

void AddMetaData(event::ECSEvent& ev, std::chrono::system_clock::time_point captured) {
  ev.Timestamp = text::FormatRfc3339Nano(captured);
  auto& e = *ev.Event;
  e.Provider = kProvider;
  e.Category = {"network"};
  e.Type = {"connection", "protocol"};
  e.Code = kEventCode;
}

void FormatHeader(event::ECSEvent& ev, const DNSMessage& msg) {
  auto& e = *ev.Event;
  auto& d = *ev.DNS;
  e.Action = msg.QR ? kActionResult : kActionQuery;
  if (msg.ResponseCode == 0) {
    e.Outcome = event::Outcome::kSuccess;
  } else if (msg.ResponseCode <= 22) {
    e.Outcome = event::Outcome::kFailure;
  } else {
    e.Outcome = event::Outcome::kUnknown;
  }
  d.ResponseCode = ResponseCodeName(msg.ResponseCode);
  d.OpCode = OpCodeName(msg.OpCode);
  d.ID = msg.ID;
  d.Type = msg.QR ? "answer" : "query";
  d.HeaderFlags.clear();
  if (msg.AA) d.HeaderFlags.emplace_back("AA");
  if (msg.TC) d.HeaderFlags.emplace_back("TC");
  if (msg.RD) d.HeaderFlags.emplace_back("RD");
  if (msg.RA) d.HeaderFlags.emplace_back("RA");
}

void FormatQuestion(event::ECSEvent& ev, const DNSQuestion& q) {
  auto& f = *ev.DNS->Question;
  f.Name = q.Name;
  f.Type = TypeName(q.Type);
  f.Class = ClassName(q.Class);
}

std::string FormatData(const DNSRecord& r) {
  switch (r.Type) {
    case 1:
    case 28:
      return r.Address;
    case 2:
    case 5:
    case 12:
    case 15:
      return r.Target;
    case 16:
      return r.Text;
    case 6: {
      std::string s;
      s.reserve(r.Target.size() + r.Mailbox.size() + 60);
      s.append(r.Target).push_back(' ');
      s.append(r.Mailbox);
      for (uint32_t v : {r.Serial, r.Refresh, r.Retry, r.Expire, r.Minimum}) {
        s.push_back(' ');
        s.append(std::to_string(v));
      }
      return s;
    }
    case 33:
      return std::to_string(r.Priority) + " " + std::to_string(r.Weight) + " " + std::to_string(r.Port) + " " +
             r.Target;
    case 256:
      return std::to_string(r.Priority) + " " + std::to_string(r.Weight) + " " + r.Target;
    case 41: {
      std::string s;
      for (size_t i = 0; i < r.OptionCount; ++i) {
        if (i) s.append("; ");
        s.append(std::to_string(r.Options[i].Code)).append(", ").append(r.Options[i].Data);
      }
      return s;
    }
    default:
      return "";
  }
}

void FormatAnswer(event::DNSAnswerFields& out, const DNSRecord& r) {
  out.Data = FormatData(r);
  out.Name = r.Name;
  out.Type = TypeName(r.Type);
  out.TTL = r.TTL;
}

bool FormatAnswers(event::ECSEvent& ev, const DNSMessage& msg, const NameMatcher& names) {
  auto& d = *ev.DNS;
  if (!d.Answers) d.Answers = std::make_unique<std::vector<event::DNSAnswerFields>>();
  bool any = false;
  for (size_t i = 0; i < msg.AnswerCount(); ++i) {
    const DNSRecord& r = msg.Answer(i);
    if (!names.Passes(r.Name)) continue;
    any = true;
    FormatAnswer(d.Answers->emplace_back(), r);
    if (r.Type == 1 || r.Type == 28) d.ResolvedIP.push_back(r.Address);
  }
  return any;
}

void ManageIPLayer(event::ECSEvent& ev, const Packet& packet) {
  if (!packet.HasIPv4 && !packet.HasIPv6) return;
  ev.Source->IP = packet.SrcIP();
  ev.Destination->IP = packet.DstIP();
}

void ManageTransportProtocolsLayer(event::ECSEvent& ev, const Packet& packet) {
  if (!packet.HasUDP && !packet.HasTCP) return;
  ev.Source->Port = packet.SrcPort;
  ev.Destination->Port = packet.DstPort;
  ev.Network->Transport = packet.HasUDP ? "udp" : "tcp";
}

// ---- the mapping ----

Mapper::Mapper(const NameFilter& filter, std::shared_ptr<EventIgnorer> ignorer, EventSink sink)
    : names_(filter), ignorer_(std::move(ignorer)), sink_(std::move(sink)) {}

runtime::Error Mapper::ManageSourcePacket(const DNSMessage& msg, const Packet& packet) {
  if (msg.QuestionCount() > 0) return ManageSourcePacketQuestions(msg, packet);
  if (msg.AnswerCount() > 0) return ManageSourcePacketOnlyAnswers(msg, packet);
  return {};
}

namespace {
// Returns the event to the pool unless it was handed on.
struct Release {
  event::ECSEvent* ev;
  ~Release() {
    if (ev) ev->Reset();
  }
};
}  // namespace

runtime::Error Mapper::Hand(event::ECSEvent* ev) {
  Release release{ev};
  if (ignorer_ && ignorer_->ShouldIgnore(*ev)) {
    ignored_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  release.ev = nullptr;  // the sink takes it over
  events_.fetch_add(1, std::memory_order_relaxed);
  return sink_(ev);
}

runtime::Error Mapper::ManageSourcePacketQuestions(const DNSMessage& msg, const Packet& packet) {
  runtime::Error first;
  for (size_t i = 0; i < msg.QuestionCount(); ++i) {
    const DNSQuestion& q = msg.Question(i);
    if (!names_.Passes(q.Name)) continue;
    event::ECSEvent* ev = event::NewEvent();
    {
      Release release{ev};
      AddMetaData(*ev, packet.Time);
      FormatHeader(*ev, msg);
      FormatQuestion(*ev, q);
      (void)FormatAnswers(*ev, msg, names_);  // an event without retained answers is still made
      ManageIPLayer(*ev, packet);
      ManageTransportProtocolsLayer(*ev, packet);
      release.ev = nullptr;
    }
    if (auto err = Hand(ev); err && !first) first = std::move(err);
  }
  return first;
}

runtime::Error Mapper::ManageSourcePacketOnlyAnswers(const DNSMessage& msg, const Packet& packet) {
  event::ECSEvent* ev = event::NewEvent();
  {
    Release release{ev};
    if (!FormatAnswers(*ev, msg, names_)) return {};
    AddMetaData(*ev, packet.Time);
    FormatHeader(*ev, msg);
    ManageIPLayer(*ev, packet);
    ManageTransportProtocolsLayer(*ev, packet);
    release.ev = nullptr;
  }
  return Hand(ev);
}

// ---- aggregation ----

bool PcapEventAggregation::CanBeAggregated(const event::ECSEvent& ev) {
  const std::string& a = ev.Event->Action;
  return a == kActionQuery || a == kActionResult;
}

std::string PcapEventAggregation::AggregationKey(const event::ECSEvent& ev) {
  const auto& d = *ev.DNS;
  const auto& q = *d.Question;
  std::string key;
  key.reserve(64 + q.Name.size());
  key.push_back('[');
  for (size_t i = 0; i < d.HeaderFlags.size(); ++i) {
    if (i) key.push_back(' ');
    key.append(d.HeaderFlags[i]);
  }
  key.append("]:").append(d.OpCode).push_back(':');
  key.append(q.Name).push_back(':');
  key.append(q.Type).push_back(':');
  key.append(q.Class).push_back(':');
  if (ev.Event->Action == kActionResult) {
    if (d.Answers) {
      for (const auto& a : *d.Answers) key.append(a.Data);
      key.push_back(':');
      for (const auto& a : *d.Answers) key.append(a.Name);
      key.push_back(':');
      for (const auto& a : *d.Answers) key.append(a.Type);
      key.push_back(':');
    } else {
      key.append(":::");
    }
  }
  key.append(d.ResponseCode);
  return key;
}

}  // namespace pcap
