#include "libaudit/auparse/message.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "kit/text/time.h"
#include "libaudit/auparse/enrich.h"

namespace auparse {

// ---- record types ----------------------------------------------------------

std::string AuditMessageType::String() const {
  const auto& names = RecordTypeNames();
  auto it = names.find(v_);
  if (it != names.end()) return std::string(it->second);
  return "UNKNOWN[" + std::to_string(v_) + "]";
}

std::string AuditMessageType::MarshalText() const {
  std::string s = String();
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

runtime::Result<AuditMessageType> AuditMessageType::UnmarshalText(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto& byName = RecordTypesByName();
  auto it = byName.find(upper);
  if (it != byName.end()) return AuditMessageType(it->second);
  size_t open = text.find('[');
  if (open != std::string_view::npos) {
    size_t close = text.find(']', open + 1);
    if (close != std::string_view::npos) {
      std::string_view digits = text.substr(open + 1, close - open - 1);
      uint64_t v = 0;
      if (ParseUnsigned(digits, 10, 0xFFFF, &v)) return AuditMessageType(static_cast<uint16_t>(v));
    }
  }
  return ErrInvalidMessageType();
}

runtime::Result<AuditMessageType> GetAuditMessageType(std::string_view name) {
  return AuditMessageType::UnmarshalText(name);
}

const runtime::Error& ErrInvalidHeader() {
  static const runtime::Error e = runtime::Error::New("invalid audit message header");
  return e;
}
const runtime::Error& ErrInvalidMessageType() {
  static const runtime::Error e = runtime::Error::New("invalid message type");
  return e;
}
const runtime::Error& ErrNoData() {
  static const runtime::Error e = runtime::Error::New("message has no data content");
  return e;
}

// ---- field map -------------------------------------------------------------

FieldMap& FieldMap::operator=(FieldMap&& other) noexcept {
  if (this == &other) return *this;
  fields_ = std::move(other.fields_);
  large_ = std::move(other.large_);
  std::memcpy(small_, other.small_, sizeof small_);
  other.fields_.clear();
  other.large_.clear();
  std::memset(other.small_, 0, sizeof other.small_);
  return *this;
}

int FieldMap::Find(std::string_view key) const { return Find(key, KeyHash(key)); }

int FieldMap::Find(std::string_view key, uint32_t h) const {
  if (large_.empty()) return keyindex::Find(small_, kSmallSlots, fields_, key, h);
  return keyindex::Find(large_.data(), large_.size(), fields_, key, h);
}

const FieldMap::Field* FieldMap::FindField(std::string_view key) const {
  int i = Find(key);
  return i < 0 ? nullptr : &fields_[static_cast<size_t>(i)];
}

std::optional<std::string_view> FieldMap::Get(std::string_view key) const {
  int i = Find(key);
  if (i < 0) return std::nullopt;
  return fields_[static_cast<size_t>(i)].value;
}

void FieldMap::Index(uint32_t hash, uint32_t at) {
  if (large_.empty()) {
    keyindex::Insert(small_, kSmallSlots, hash, at);
  } else {
    keyindex::Insert(large_.data(), large_.size(), hash, at);
  }
}

void FieldMap::Reindex() {
  std::memset(small_, 0, sizeof small_);
  large_.clear();
  if (fields_.size() > kSmallFields) {
    size_t n = 2 * kSmallSlots;
    while (n < fields_.size() * 2) n <<= 1;
    large_.assign(n, 0);
  }
  for (size_t i = 0; i < fields_.size(); ++i) Index(fields_[i].hash, static_cast<uint32_t>(i + 1));
}

void FieldMap::Set(std::string_view key, std::string_view value, std::string_view orig) {
  const uint32_t h = KeyHash(key);
  int i = Find(key, h);
  if (i >= 0) {
    fields_[static_cast<size_t>(i)].value = value;
    fields_[static_cast<size_t>(i)].orig = orig;
    return;
  }
  fields_.push_back(Field{key, value, orig, h});
  const size_t n = fields_.size();
  if (large_.empty() ? n > kSmallFields : n * 2 > large_.size()) {
    Reindex();
    return;
  }
  Index(h, static_cast<uint32_t>(n));
}

bool FieldMap::Erase(std::string_view key) {
  int i = Find(key);
  if (i < 0) return false;
  fields_.erase(fields_.begin() + i);
  Reindex();
  return true;
}

std::map<std::string, std::string> FieldMap::ToMap() const {
  std::map<std::string, std::string> m;
  for (const auto& f : fields_) m[std::string(f.key)] = std::string(f.value);
  return m;
}

// ---- arena -----------------------------------------------------------------

char* TextArena::Alloc(size_t n) {
  if (n == 0) n = 1;
  if (cap_ - used_ < n) {
    size_t size = std::max<size_t>({n, 256, cap_ * 2});
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    cap_ = size;
    used_ = 0;
  }
  char* p = chunks_.back().get() + used_;
  used_ += n;
  return p;
}

std::string_view TextArena::Copy(std::string_view s) {
  char* p = Alloc(s.size());
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

// ---- header ----------------------------------------------------------------

namespace {

constexpr std::string_view kSpaces = " \t\n\v\f\r";

std::string_view TrimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(kSpaces);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpaces);
  return s.substr(b, e - b + 1);
}

}  // namespace

runtime::Result<std::unique_ptr<AuditMessage>> Parse(AuditMessageType type, std::string_view text) {
  return ParseOwned(type, std::string(TrimSpace(text)));
}

runtime::Result<std::unique_ptr<AuditMessage>> ParseOwned(AuditMessageType type, std::string&& owned) {
  {
    // Trimmed in place: the same white space as TrimSpace.
    const std::string_view trimmed = TrimSpace(owned);
    if (trimmed.empty()) {
      owned.clear();
    } else {
      const size_t lead = static_cast<size_t>(trimmed.data() - owned.data());
      owned.resize(lead + trimmed.size());
      owned.erase(0, lead);
    }
  }
  const std::string_view text = owned;
  size_t open = text.find('(');
  if (open == std::string_view::npos) return ErrInvalidHeader();
  size_t dot = text.find('.', open + 1);
  if (dot == std::string_view::npos) return ErrInvalidHeader();
  size_t colon = text.find(':', dot + 1);
  if (colon == std::string_view::npos) return ErrInvalidHeader();
  size_t close = text.find(')', colon + 1);
  if (close == std::string_view::npos) return ErrInvalidHeader();

  int64_t sec = 0, msec = 0;
  uint64_t serial = 0;
  if (!ParseSigned(text.substr(open + 1, dot - open - 1), 10, &sec) ||
      !ParseSigned(text.substr(dot + 1, colon - dot - 1), 10, &msec) ||
      !ParseUnsigned(text.substr(colon + 1, close - colon - 1), 10, 0xFFFFFFFFULL, &serial)) {
    return ErrInvalidHeader();
  }
  // A time that cannot be represented would silently wrap: refuse it.
  int64_t ns = 0, msns = 0;
  if (__builtin_mul_overflow(sec, int64_t{1000000000}, &ns) || __builtin_mul_overflow(msec, int64_t{1000000}, &msns) ||
      __builtin_add_overflow(ns, msns, &ns)) {
    return ErrInvalidHeader();
  }

  auto msg = std::make_unique<AuditMessage>();
  msg->RecordType = type;
  msg->Sequence = static_cast<uint32_t>(serial);
  msg->Timestamp = AuditMessage::Time(std::chrono::nanoseconds(ns));
  size_t data = text.find_first_of(" :", close + 1);
  msg->offset_ = data == std::string_view::npos ? -1 : static_cast<int64_t>(data);
  msg->RawData = std::move(owned);
  return msg;
}

// ---- field map build ------------------------------------------------------

runtime::Result<const FieldMap*> AuditMessage::Data() {
  if (!built_) {
    built_ = true;
    error_ = Build();
  }
  if (error_) return error_;
  return &fields_;
}

const std::vector<std::string_view>& AuditMessage::Tags(runtime::Error* err) {
  // Parses the message once; its error is kept in error_.
  (void)Data();
  if (err) *err = error_;
  return tags_;
}

runtime::Error AuditMessage::Build() {
  if (offset_ < 0) return ErrNoData();
  std::string_view data = std::string_view(RawData).substr(static_cast<size_t>(offset_));
  data = RewriteByType(RecordType, data, arena_);
  ExtractPairs(data, fields_);
  return Enrich(RecordType, fields_, tags_, arena_);
}

json::Value AuditMessage::ToMapStr() {
  json::Value out = json::Value::object();
  auto data = Data();
  if (data.ok()) {
    for (const auto& f : **data) out[std::string(f.key)] = std::string(f.value);
  }
  out["record_type"] = RecordType.String();
  out["@timestamp"] = text::FormatRfc3339Millis(Timestamp);
  out["sequence"] = std::to_string(Sequence);
  out["raw_msg"] = RawData;
  if (!tags_.empty()) {
    auto tags = json::Value::array();
    for (auto t : tags_) tags.push_back(std::string(t));
    out["tags"] = std::move(tags);
  }
  if (error_) out["error"] = error_.message();
  return out;
}

}  // namespace auparse
