// The encoder and the reset of the event records, generated from the
// field lists of records.h.
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "event/event.h"
#include "kit/json/encode.h"
#include "kit/json/reader.h"

namespace event {

namespace {

using json::Writer;

// Each field is written as `,"key":value`; an object's first comma is then
// turned into its opening brace. Every writer returns whether the value
// was non-empty; a nested record that came out empty is cut off again, so
// emptiness costs no second walk.
#define EVENT_DECLARE_FIELDS(Rec) bool WriteFields(Writer& w, const Rec& r);
EVENT_RECORDS(EVENT_DECLARE_FIELDS)
#undef EVENT_DECLARE_FIELDS

template <class Rec>
inline bool WriteObject(Writer& w, const Rec& r) {
  size_t start = w.size();
  bool nonempty = WriteFields(w, r);
  if (w.size() == start) {
    w.Lit("{}");
  } else {
    w.data()[start] = '{';
    w.Put('}');
  }
  return nonempty;
}

inline void WriteStrings(Writer& w, const std::vector<std::string>& v) {
  w.Put('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) w.Put(',');
    w.String(v[i]);
  }
  w.Put(']');
}

template <size_t N>
inline bool PutSTR(Writer& w, const char (&k)[N], const std::string& v) {
  if (v.empty()) return false;
  w.Lit(k);
  w.String(v);
  return true;
}
template <size_t N>
inline bool PutINT(Writer& w, const char (&k)[N], int64_t v) {
  if (v == 0) return false;
  w.Lit(k);
  w.Int(v);
  return true;
}
template <size_t N, class U>
inline bool PutUnsigned(Writer& w, const char (&k)[N], U v) {
  if (v == 0) return false;
  w.Lit(k);
  w.Uint(v);
  return true;
}
template <size_t N>
inline bool PutU64(Writer& w, const char (&k)[N], uint64_t v) {
  return PutUnsigned(w, k, v);
}
template <size_t N>
inline bool PutU32(Writer& w, const char (&k)[N], uint32_t v) {
  return PutUnsigned(w, k, v);
}
template <size_t N>
inline bool PutU16(Writer& w, const char (&k)[N], uint16_t v) {
  return PutUnsigned(w, k, v);
}
template <size_t N>
inline bool PutF32(Writer& w, const char (&k)[N], float v) {
  if (v == 0) return false;  // NaN is not empty: it is written and fails
  w.Lit(k);
  w.Float(v, 32);
  return true;
}
template <size_t N>
inline bool PutF32_KEEP(Writer& w, const char (&k)[N], float v) {
  w.Lit(k);
  if (v == 0 && !std::signbit(v)) {
    w.Lit("0");  // the usual value, and usually rolled back with its object
    return false;
  }
  w.Float(v, 32);
  return v != 0;
}
template <size_t N>
inline bool PutSTRS(Writer& w, const char (&k)[N], const std::vector<std::string>& v) {
  if (v.empty()) return false;
  w.Lit(k);
  WriteStrings(w, v);
  return true;
}
template <size_t N>
inline bool PutIPS(Writer& w, const char (&k)[N], const std::shared_ptr<const std::vector<std::string>>& v) {
  if (!v || v->empty()) return false;
  w.Lit(k);
  WriteStrings(w, *v);
  return true;
}
template <size_t N>
inline bool PutOUTCOME(Writer& w, const char (&k)[N], Outcome v) {
  if (v == Outcome::kNone) return false;
  w.Lit(k);
  w.String(ToString(v));
  return true;
}
template <size_t N>
inline bool PutDIRECTION(Writer& w, const char (&k)[N], NetworkDirection v) {
  if (v == NetworkDirection::kNone) return false;
  w.Lit(k);
  w.String(ToString(v));
  return true;
}
template <size_t N>
inline bool PutPROPS(Writer& w, const char (&k)[N], const json::Object& v) {
  if (v.empty()) return false;
  w.Lit(k);
  json::Encode(w, v);
  return true;
}
template <size_t N>
inline bool PutLABELS(Writer& w, const char (&k)[N], const std::map<std::string, std::string>& v) {
  if (v.empty()) return false;
  w.Lit(k);
  json::Encode(w, v);
  return true;
}
template <size_t N, class Rec>
inline bool PutREF(Writer& w, const char (&k)[N], const std::unique_ptr<Rec>& v) {
  if (!v) return false;
  size_t mark = w.size();
  w.Lit(k);
  if (WriteObject(w, *v)) return true;
  w.Truncate(mark);
  return false;
}
template <size_t N, class Rec>
inline bool PutREFLIST(Writer& w, const char (&k)[N], const std::unique_ptr<std::vector<Rec>>& v) {
  if (!v || v->empty()) return false;
  w.Lit(k);
  w.Put('[');
  for (size_t i = 0; i < v->size(); ++i) {
    if (i) w.Put(',');
    WriteObject(w, (*v)[i]);  // list elements are written even when empty
  }
  w.Put(']');
  return true;
}
template <size_t N, class Rec>
inline bool PutEMBED(Writer& w, const char (&)[N], const std::unique_ptr<Rec>& v) {
  return v && WriteFields(w, *v);
}

#define EVENT_WRITE_FIELD(KIND, T, Name, key) nonempty |= Put##KIND(w, ",\"" key "\":", r.Name);
#define EVENT_DEFINE_FIELDS(Rec)                           \
  bool WriteFields(Writer& w, const Rec& r) {              \
    bool nonempty = false;                                 \
    EVENT_FIELDS_##Rec(EVENT_WRITE_FIELD) return nonempty; \
  }
EVENT_RECORDS(EVENT_DEFINE_FIELDS)
#undef EVENT_DEFINE_FIELDS
#undef EVENT_WRITE_FIELD

// ---- Reset ----

// Texts keep their memory for the next producer, unless it is large. Most
// texts of an event are empty and stay untouched: no store, so the
// record's memory is only read.
[[gnu::always_inline]] inline void ClearSTR(std::string& s) {
  if (s.empty()) return;
  if (s.capacity() > 4096)
    std::string().swap(s);
  else
    s.clear();
}
inline void ClearINT(int64_t& v) { v = 0; }
inline void ClearU64(uint64_t& v) { v = 0; }
inline void ClearU32(uint32_t& v) { v = 0; }
inline void ClearU16(uint16_t& v) { v = 0; }
inline void ClearF32(float& v) { v = 0; }
inline void ClearF32_KEEP(float& v) { v = 0; }
inline void ClearSTRS(std::vector<std::string>& v) { v.clear(); }
inline void ClearIPS(std::shared_ptr<const std::vector<std::string>>& v) { v.reset(); }
inline void ClearOUTCOME(Outcome& v) { v = Outcome::kNone; }
inline void ClearDIRECTION(NetworkDirection& v) { v = NetworkDirection::kNone; }
// Map nodes of action properties, kept by the thread that reset their
// event for the next event's properties (SetTextProperty). A few events'
// worth: one thread fills and resets its events one after another.
constexpr size_t kMaxSpareNodes = 64;
// Nodes holding a larger text go back to the allocator: a thread keeps at
// most a few tens of KiB.
constexpr size_t kMaxSpareText = 512;
// Set when the thread's spare nodes are gone (thread exit): later resets
// on the thread free their nodes.
thread_local bool t_spares_gone = false;
struct SpareNodes {
  std::vector<json::Object::node_type> nodes;
  SpareNodes() { nodes.reserve(kMaxSpareNodes); }
  ~SpareNodes() { t_spares_gone = true; }
};
thread_local SpareNodes t_spares;

bool Reusable(const json::Object::node_type& n) {
  if (n.key().capacity() > kMaxSpareText) return false;
  const json::Value& v = n.mapped();
  if (const auto* s = v.get_ptr<const std::string*>()) return s->capacity() <= kMaxSpareText;
  return v.is_number() || v.is_boolean() || v.is_null();
}

inline void ClearPROPS(json::Object& v) {
  if (v.empty()) return;
  if (!t_spares_gone) {
    auto& spare = t_spares.nodes;
    while (!v.empty() && spare.size() < kMaxSpareNodes) {
      auto n = v.extract(v.begin());
      if (Reusable(n)) spare.push_back(std::move(n));
    }
  }
  v.clear();
}
inline void ClearLABELS(std::map<std::string, std::string>& v) { v.clear(); }
template <class Rec>
inline void ClearREF(std::unique_ptr<Rec>& v) {
  if (v) Clear(*v);
}
template <class Rec>
inline void ClearREFLIST(std::unique_ptr<std::vector<Rec>>& v) {
  if (v) v->clear();
}
template <class Rec>
inline void ClearEMBED(std::unique_ptr<Rec>& v) {
  if (v) Clear(*v);
}

}  // namespace

void SetTextProperty(json::Object& props, std::string_view key, std::string_view value) {
  if (!t_spares_gone && !t_spares.nodes.empty() && (props.empty() || std::prev(props.end())->first < key)) {
    auto& spare = t_spares.nodes;
    json::Object::node_type n = std::move(spare.back());
    spare.pop_back();
    n.key().assign(key);
    if (auto* s = n.mapped().get_ptr<std::string*>()) {
      s->assign(value);
    } else {
      n.mapped() = std::string(value);
    }
    props.insert(props.end(), std::move(n));  // a new last key: always inserted
    return;
  }
  props.insert_or_assign(std::string(key), json::Value(std::string(value)));
}

#define EVENT_CLEAR_FIELD(KIND, T, Name, key) Clear##KIND(r.Name);
#define EVENT_DEFINE_CLEAR(Rec) \
  void Clear(Rec& r) { EVENT_FIELDS_##Rec(EVENT_CLEAR_FIELD) }
EVENT_RECORDS(EVENT_DEFINE_CLEAR)
#undef EVENT_DEFINE_CLEAR
#undef EVENT_CLEAR_FIELD

#define EVENT_DEFINE_APPEND(Rec) \
  void AppendJSON(json::Writer& w, const Rec& r) { WriteObject(w, r); }
EVENT_RECORDS(EVENT_DEFINE_APPEND)
#undef EVENT_DEFINE_APPEND

// ---- Value sets ----

std::string_view ToString(Outcome o) {
  switch (o) {
    case Outcome::kSuccess:
      return "success";
    case Outcome::kFailure:
      return "failure";
    case Outcome::kUnknown:
      return "unknown";
    case Outcome::kNone:
      break;
  }
  return "";
}

std::string_view ToString(NetworkDirection d) {
  switch (d) {
    case NetworkDirection::kIngress:
      return "ingress";
    case NetworkDirection::kEgress:
      return "egress";
    case NetworkDirection::kInbound:
      return "inbound";
    case NetworkDirection::kOutbound:
      return "outbound";
    case NetworkDirection::kInternal:
      return "internal";
    case NetworkDirection::kExternal:
      return "external";
    case NetworkDirection::kUnknown:
      return "unknown";
    case NetworkDirection::kNone:
      break;
  }
  return "";
}

Outcome GetOutcome(std::string_view s) {
  if (s == "success") return Outcome::kSuccess;
  if (s == "failure") return Outcome::kFailure;
  return Outcome::kUnknown;
}

NetworkDirection GetNetworkDirection(std::string_view s) {
  for (auto d : {NetworkDirection::kIngress, NetworkDirection::kEgress, NetworkDirection::kInbound,
                 NetworkDirection::kOutbound, NetworkDirection::kInternal, NetworkDirection::kExternal}) {
    if (s == ToString(d)) return d;
  }
  return NetworkDirection::kUnknown;
}

// ---- Raw events ----

void AppendJSON(json::Writer& w, const RawEvent& r) {
  if (r.is_null())
    w.Null();
  else
    w.String(r.view());
}

runtime::Result<std::string> RawEvent::MarshalJSON() const {
  if (!present_) return std::string("null");
  return json::Marshal(bytes_);
}

runtime::Error RawEvent::UnmarshalJSON(std::string_view data) {
  auto value = json::RawView::Of(data);
  if (!value.ok()) return value.error();
  return UnmarshalJSON(*value);
}

runtime::Error RawEvent::UnmarshalJSON(const json::RawView& value) {
  std::string s;
  if (auto err = json::Unmarshal(value, &s); err) return err;
  bytes_ = std::move(s);
  present_ = true;
  return {};
}

runtime::Error UnmarshalRawEvent(RawEvent* target, std::string_view data) {
  if (target == nullptr) return runtime::Error::New("json.RawMessage: UnmarshalJSON on nil pointer");
  return target->UnmarshalJSON(data);
}

}  // namespace event
