#include "query/vql/timezone.h"

#include <algorithm>
#include <cstdlib>

#include "platform/utils/file.h"
#include "query/vql/timefmt.h"

namespace vql {
namespace {

// Zone files are a few KiB; this is far above any of them.
constexpr size_t kMaxZoneFile = size_t{256} << 10;
// The yearly rule is applied within this many seconds of the epoch (about
// 35 million years); further out the standard offset holds.
constexpr int64_t kRuleRange = int64_t{1} << 50;

// a - b, held at the end of the range it passes.
int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? INT64_MIN : INT64_MAX;
  return out;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int64_t DaysInMonth(int64_t year, int month) {
  return month == 12 ? DaysFromCivil(year + 1, 1, 1) - DaysFromCivil(year, 12, 1)
                     : DaysFromCivil(year, month + 1, 1) - DaysFromCivil(year, month, 1);
}

// Big-endian fields of a zone file, failing (ok false) past its end.
struct Bytes {
  std::string_view d;
  size_t pos = 0;
  bool ok = true;

  bool Has(size_t n) {
    if (!ok || d.size() - pos < n) ok = false;
    return ok;
  }
  uint64_t Unsigned(size_t n) {
    if (!Has(n)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(d[pos + i]);
    pos += n;
    return v;
  }
  int64_t Signed(size_t n) {
    uint64_t v = Unsigned(n);
    if (n < 8 && (v >> (8 * n - 1)) != 0) v |= ~uint64_t{0} << (8 * n);  // sign-extend
    return static_cast<int64_t>(v);
  }
  void Skip(uint64_t n) {
    if (n > d.size() || !Has(static_cast<size_t>(n))) {
      ok = false;
      return;
    }
    pos += static_cast<size_t>(n);
  }
};

struct Counts {
  uint64_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

bool ReadHeader(Bytes& b, char& version, Counts& c) {
  if (!b.Has(44) || b.d.substr(b.pos, 4) != "TZif") return false;
  version = b.d[b.pos + 4];
  b.Skip(20);
  c.isut = b.Unsigned(4);
  c.isstd = b.Unsigned(4);
  c.leap = b.Unsigned(4);
  c.time = b.Unsigned(4);
  c.type = b.Unsigned(4);
  c.chars = b.Unsigned(4);
  return b.ok;
}

// [+-]hh[:mm[:ss]], hours up to 167 (the zone file form of a POSIX time).
bool ReadClock(std::string_view s, size_t& i, int32_t& out, bool signed_ok) {
  int sign = 1;
  if (signed_ok && i < s.size() && (s[i] == '+' || s[i] == '-')) sign = s[i++] == '-' ? -1 : 1;
  int32_t parts[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (i >= s.size() || s[i] != ':') break;
      ++i;
    }
    size_t start = i;
    int32_t v = 0;
    while (i < s.size() && Digit(s[i]) && i - start < 3) v = v * 10 + (s[i++] - '0');
    if (i == start || (k > 0 && (i - start != 2 || v > 59))) return false;
    parts[k] = v;
  }
  if (parts[0] > 167) return false;
  out = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
  return true;
}

bool ReadZoneName(std::string_view s, size_t& i, std::string& out) {
  if (i < s.size() && s[i] == '<') {
    size_t close = s.find('>', i + 1);
    if (close == std::string_view::npos || close == i + 1) return false;
    out.assign(s.substr(i + 1, close - i - 1));
    i = close + 1;
    return true;
  }
  size_t start = i;
  while (i < s.size() && Alpha(s[i])) ++i;
  if (i - start < 3) return false;
  out.assign(s.substr(start, i - start));
  return true;
}

bool ReadNumber(std::string_view s, size_t& i, int lo, int hi, int& out) {
  size_t start = i;
  int v = 0;
  while (i < s.size() && Digit(s[i]) && i - start < 3) v = v * 10 + (s[i++] - '0');
  if (i == start || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool ReadRuleDay(std::string_view s, size_t& i, TimeZone::Rule::Day& d) {
  using Kind = TimeZone::Rule::Day::Kind;
  if (i < s.size() && s[i] == 'J') {
    ++i;
    d.kind = Kind::kJulian;
    if (!ReadNumber(s, i, 1, 365, d.day)) return false;
  } else if (i < s.size() && s[i] == 'M') {
    ++i;
    d.kind = Kind::kMonthWeekDay;
    if (!ReadNumber(s, i, 1, 12, d.month) || i >= s.size() || s[i++] != '.' || !ReadNumber(s, i, 1, 5, d.week) ||
        i >= s.size() || s[i++] != '.' || !ReadNumber(s, i, 0, 6, d.day))
      return false;
  } else {
    d.kind = Kind::kDayOfYear;
    if (!ReadNumber(s, i, 0, 365, d.day)) return false;
  }
  d.time = 7200;
  if (i < s.size() && s[i] == '/') {
    ++i;
    if (!ReadClock(s, i, d.time, true)) return false;
  }
  return true;
}

// Seconds from the start of `year` (UTC) to the rule's moment that year,
// the rule's time being local time at `offset`.
int64_t RuleTime(int64_t year, const TimeZone::Rule::Day& d, int32_t offset) {
  using Kind = TimeZone::Rule::Day::Kind;
  const int64_t jan1 = DaysFromCivil(year, 1, 1);
  const bool leap = DaysFromCivil(year + 1, 1, 1) - jan1 == 366;
  int64_t day = 0;  // from 0
  switch (d.kind) {
    case Kind::kJulian:  // February 29 is never counted
      day = d.day - 1 + (leap && d.day >= 60 ? 1 : 0);
      break;
    case Kind::kDayOfYear:
      day = d.day;
      break;
    case Kind::kMonthWeekDay: {
      const int64_t first = DaysFromCivil(year, d.month, 1);
      const int64_t first_weekday = ((first + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
      int64_t dom = ((d.day - first_weekday) % 7 + 7) % 7;
      // Week 5 means the last such day of the month.
      for (int w = 1; w < d.week && dom + 7 < DaysInMonth(year, d.month); ++w) dom += 7;
      day = first - jan1 + dom;
      break;
    }
  }
  return day * 86400 + d.time - offset;
}

}  // namespace

std::optional<TimeZone::Rule> TimeZone::Rule::Parse(std::string_view s) {
  Rule r;
  size_t i = 0;
  int32_t off = 0;
  if (!ReadZoneName(s, i, r.std_name) || !ReadClock(s, i, off, true)) return std::nullopt;
  r.std_offset = -off;  // POSIX counts west of UTC
  if (i < s.size()) {
    r.has_dst = true;
    if (!ReadZoneName(s, i, r.dst_name)) return std::nullopt;
    r.dst_offset = r.std_offset + 3600;
    if (i < s.size() && s[i] != ',') {
      if (!ReadClock(s, i, off, true)) return std::nullopt;
      r.dst_offset = -off;
    }
    if (i == s.size()) {
      // No dates: the rule tzcode assumes (the United States' since 2007).
      r.start = Day{Day::Kind::kMonthWeekDay, 0, 2, 3, 7200};
      r.end = Day{Day::Kind::kMonthWeekDay, 0, 1, 11, 7200};
    } else if (s[i++] != ',' || !ReadRuleDay(s, i, r.start) || i >= s.size() || s[i++] != ',' ||
               !ReadRuleDay(s, i, r.end) || i != s.size()) {
      return std::nullopt;
    }
  }
  // The same bound as a zone file's types, whatever the rule's form.
  if (std::abs(r.std_offset) > kMaxOffset || std::abs(r.dst_offset) > kMaxOffset) return std::nullopt;
  return r;
}

std::shared_ptr<const TimeZone> TimeZone::Utc() {
  static const std::shared_ptr<const TimeZone> kUtc = [] {
    auto z = std::make_shared<TimeZone>();
    z->name_ = "UTC";
    z->types_.push_back(Type{0, false, "UTC"});
    return std::shared_ptr<const TimeZone>(std::move(z));
  }();
  return kUtc;
}

runtime::Result<std::shared_ptr<const TimeZone>> TimeZone::Load(std::string_view name, const std::string& dir) {
  if (name.empty() || name == "UTC") return Utc();
  auto bad = [&] { return runtime::Error::New("\"" + std::string(name) + "\" is no time zone name"); };
  if (name.size() > kMaxNameBytes)
    return runtime::Error::New("time zone name longer than " + std::to_string(kMaxNameBytes) + " bytes");
  // A name stays inside the zone directory: no absolute path, no empty
  // part and no dot at all (so no "." or ".."), which no zone name has.
  // No other file of the directory is read as a zone: the tables beside
  // the zones have dots (zone.tab, tzdata.zi) and leapseconds is no zone
  // file; posixrules and localtime are zone files (New York's, the host's
  // own), and the zones of right/ are zone files whose times count leap
  // seconds (read as FromTZif says).
  size_t part = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      if (i == part) return bad();
      part = i + 1;
      continue;
    }
    char c = name[i];
    if (!Alpha(c) && !Digit(c) && c != '_' && c != '-' && c != '+') return bad();
  }
  std::string path = dir + "/" + std::string(name);
  auto data = utils::ReadSmallFile(path, kMaxZoneFile + 1);
  if (!data.ok()) return runtime::Error::New("no time zone \"" + std::string(name) + "\": " + data.error().message());
  if (data->size() > kMaxZoneFile) return runtime::Error::New("no time zone \"" + std::string(name) + "\": too large");
  return FromTZif(name, *data);
}

runtime::Result<std::shared_ptr<const TimeZone>> TimeZone::FromTZif(std::string_view name, std::string_view data) {
  auto bad = [&](const char* why) { return runtime::Error::New("no time zone \"" + std::string(name) + "\": " + why); };
  Bytes b{data};
  char version = 0;
  Counts c;
  if (!ReadHeader(b, version, c)) return bad("not a zone file");
  size_t time_size = 4;
  if (version >= '2') {
    // The second block has 64-bit times: the first is skipped.
    b.Skip(c.time * 5 + c.type * 6 + c.chars + c.leap * 8 + c.isstd + c.isut);
    if (!ReadHeader(b, version, c)) return bad("truncated zone file");
    time_size = 8;
  }
  if (c.type == 0 || c.type > 256 || c.chars == 0 || c.time > data.size()) return bad("malformed zone file");
  // A file with leap-second records (tzdata's right/ zones) counts them in
  // its transition times; the records are skipped (below) and the times
  // read as POSIX times, so each change comes as many seconds late as
  // leap seconds were counted before it (27 since 2017), and the offsets
  // and abbreviations are the zone's.
  auto z = std::make_shared<TimeZone>();
  z->name_ = std::string(name);
  z->when_.reserve(static_cast<size_t>(c.time));
  for (uint64_t k = 0; k < c.time; ++k) {
    int64_t t = b.Signed(time_size);
    if (!z->when_.empty() && t <= z->when_.back()) return bad("transitions out of order");
    z->when_.push_back(t);
  }
  for (uint64_t k = 0; k < c.time; ++k) {
    uint64_t idx = b.Unsigned(1);
    if (idx >= c.type) return bad("malformed zone file");
    z->to_type_.push_back(static_cast<uint8_t>(idx));
  }
  struct RawType {
    int32_t offset;
    bool dst;
    uint64_t abbrev_at;
  };
  std::vector<RawType> raw;
  for (uint64_t k = 0; k < c.type; ++k) {
    auto off = static_cast<int32_t>(b.Signed(4));
    bool dst = b.Unsigned(1) != 0;
    uint64_t at = b.Unsigned(1);
    if (off > kMaxOffset || off < -kMaxOffset || at >= c.chars) return bad("malformed zone file");
    raw.push_back(RawType{off, dst, at});
  }
  if (!b.Has(static_cast<size_t>(c.chars))) return bad("truncated zone file");
  std::string_view chars = data.substr(b.pos, static_cast<size_t>(c.chars));
  b.Skip(c.chars);
  for (const auto& t : raw) {
    std::string_view a = chars.substr(static_cast<size_t>(t.abbrev_at));
    a = a.substr(0, a.find('\0'));
    z->types_.push_back(Type{t.offset, t.dst, std::string(a)});
  }
  b.Skip(c.leap * (time_size + 4) + c.isstd + c.isut);
  if (!b.ok) return bad("truncated zone file");
  if (time_size == 8 && b.pos < data.size() && data[b.pos] == '\n') {
    std::string_view rest = data.substr(b.pos + 1);
    size_t nl = rest.find('\n');
    // A rule that does not read leaves the last transition's type in force.
    if (nl != std::string_view::npos && nl > 0) z->rule_ = Rule::Parse(rest.substr(0, nl));
  }
  return std::shared_ptr<const TimeZone>(std::move(z));
}

// Before the first transition: the first type no transition uses, else
// the standard type nearest before the first transition's daylight one,
// else the first standard type.
TimeZone::Period TimeZone::FirstPeriod() const {
  size_t pick = 0;
  if (std::find(to_type_.begin(), to_type_.end(), 0) != to_type_.end()) {
    bool found = false;
    if (!to_type_.empty() && types_[to_type_[0]].dst) {
      for (size_t k = to_type_[0]; k-- > 0;) {
        if (!types_[k].dst) {
          pick = k;
          found = true;
          break;
        }
      }
    }
    for (size_t k = 0; !found && k < types_.size(); ++k) {
      if (!types_[k].dst) {
        pick = k;
        found = true;
      }
    }
  }
  const Type& t = types_[pick];
  Period p;
  p.offset = t.offset;
  p.dst = t.dst;
  p.abbrev = t.abbrev;
  return p;
}

TimeZone::Period TimeZone::RulePeriod(int64_t utc, int64_t from) const {
  const Rule& r = *rule_;
  Period p;
  p.offset = r.std_offset;
  p.abbrev = r.std_name;
  p.start = from;
  if (!r.has_dst || utc < -kRuleRange || utc > kRuleRange) return p;
  const int64_t year = ToCivil(Timestamp{utc, 0}).year;
  const int64_t year_start = DaysFromCivil(year, 1, 1) * 86400;
  const int64_t next_year = DaysFromCivil(year + 1, 1, 1) * 86400;
  const int64_t at = utc - year_start;
  int64_t start = RuleTime(year, r.start, r.std_offset);
  int64_t end = RuleTime(year, r.end, r.dst_offset);
  // Northern zones: daylight time between start and end; southern ones
  // (the end before the start in the year): standard time between them.
  bool inside_is_dst = true;
  if (end < start) {
    std::swap(start, end);
    inside_is_dst = false;
  }
  const bool in = at >= start && at < end;
  const bool dst = in == inside_is_dst;
  p.offset = dst ? r.dst_offset : r.std_offset;
  p.dst = dst;
  p.abbrev = dst ? std::string_view(r.dst_name) : std::string_view(r.std_name);
  if (at < start) {
    p.start = year_start;
    p.end = year_start + start;
  } else if (at >= end) {
    p.start = year_start + end;
    p.end = next_year;
  } else {
    p.start = year_start + start;
    p.end = year_start + end;
  }
  return p;
}

TimeZone::Period TimeZone::At(int64_t utc) const {
  if (when_.empty() || utc < when_.front()) {
    Period p = FirstPeriod();
    if (!when_.empty()) p.end = when_.front();
    return p;
  }
  size_t i = static_cast<size_t>(std::upper_bound(when_.begin(), when_.end(), utc) - when_.begin()) - 1;
  if (i + 1 == when_.size() && rule_) return RulePeriod(utc, when_[i]);
  const Type& t = types_[to_type_[i]];
  Period p;
  p.offset = t.offset;
  p.dst = t.dst;
  p.abbrev = t.abbrev;
  p.start = when_[i];
  p.end = i + 1 < when_.size() ? when_[i + 1] : INT64_MAX;
  return p;
}

int64_t TimeZone::FromLocal(int64_t local) const {
  // The offset in effect at `local` read as UTC is right when the instant
  // it gives falls in the same period; else the period there decides.
  Period p = At(local);
  if (p.offset == 0) return local;
  int64_t utc = SaturatingSub(local, p.offset);
  if (utc < p.start || utc >= p.end) utc = SaturatingSub(local, At(utc).offset);
  return utc;
}

std::optional<int32_t> TimeZone::OffsetOf(std::string_view abbrev, int64_t local) const {
  for (const auto& t : types_) {
    if (t.abbrev != abbrev) continue;
    Period p = At(SaturatingSub(local, t.offset));
    if (p.abbrev == abbrev) return p.offset;
  }
  for (const auto& t : types_)
    if (t.abbrev == abbrev) return t.offset;
  if (rule_ && rule_->std_name == abbrev) return rule_->std_offset;
  if (rule_ && rule_->has_dst && rule_->dst_name == abbrev) return rule_->dst_offset;
  return std::nullopt;
}

}  // namespace vql
