#include "query/vql/timefmt.h"

#include <array>
#include <cstdio>

#include "kit/text/ascii.h"
#include "query/vql/timezone.h"

namespace vql {
namespace {

constexpr const char* kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The civil date of a day count since 1970-01-01 (H. Hinnant's algorithm).
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

enum class Std {
  kNone,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracZeros,  // .000: fixed digits
  kFracNines,  // .999: trailing zeros cut
};

bool StartsWith(std::string_view s, size_t i, std::string_view p) { return s.substr(i, p.size()) == p; }
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Finds the next layout element at or after `from`: returns its position,
// kind and length (kNone at the end). Fraction elements also give their
// digit count.
struct Chunk {
  size_t pos = 0;
  size_t len = 0;
  Std std = Std::kNone;
  int digits = 0;
};

Chunk NextChunk(std::string_view l, size_t from) {
  for (size_t i = from; i < l.size(); ++i) {
    auto at = [&](std::string_view p, Std s) -> std::optional<Chunk> {
      if (StartsWith(l, i, p)) return Chunk{i, p.size(), s, 0};
      return std::nullopt;
    };
    std::optional<Chunk> c;
    switch (l[i]) {
      case 'J':
        if ((c = at("January", Std::kLongMonth)) || (c = at("Jan", Std::kMonth))) return *c;
        break;
      case 'M':
        if ((c = at("Monday", Std::kLongWeekDay)) || (c = at("Mon", Std::kWeekDay)) || (c = at("MST", Std::kTZ)))
          return *c;
        break;
      case '0':
        if ((c = at("002", Std::kZeroYearDay)) || (c = at("01", Std::kZeroMonth)) || (c = at("02", Std::kZeroDay)) ||
            (c = at("03", Std::kZeroHour12)) || (c = at("04", Std::kZeroMinute)) || (c = at("05", Std::kZeroSecond)) ||
            (c = at("06", Std::kYear)))
          return *c;
        break;
      case '1':
        if ((c = at("15", Std::kHour)) || (c = at("1", Std::kNumMonth))) return *c;
        break;
      case '2':
        if ((c = at("2006", Std::kLongYear)) || (c = at("2", Std::kDay))) return *c;
        break;
      case '_':
        if (StartsWith(l, i, "_2")) {
          if (StartsWith(l, i + 1, "2006")) return Chunk{i + 1, 4, Std::kLongYear, 0};
          return Chunk{i, 2, Std::kUnderDay, 0};
        }
        if ((c = at("__2", Std::kUnderYearDay))) return *c;
        break;
      case '3':
        return Chunk{i, 1, Std::kHour12, 0};
      case '4':
        return Chunk{i, 1, Std::kMinute, 0};
      case '5':
        return Chunk{i, 1, Std::kSecond, 0};
      case 'P':
        if ((c = at("PM", Std::kPM))) return *c;
        break;
      case 'p':
        if ((c = at("pm", Std::kpm))) return *c;
        break;
      case '-':
        if ((c = at("-070000", Std::kNumSecondsTz)) || (c = at("-07:00:00", Std::kNumColonSecondsTZ)) ||
            (c = at("-0700", Std::kNumTZ)) || (c = at("-07:00", Std::kNumColonTZ)) || (c = at("-07", Std::kNumShortTZ)))
          return *c;
        break;
      case 'Z':
        if ((c = at("Z070000", Std::kISO8601SecondsTZ)) || (c = at("Z07:00:00", Std::kISO8601ColonSecondsTZ)) ||
            (c = at("Z0700", Std::kISO8601TZ)) || (c = at("Z07:00", Std::kISO8601ColonTZ)) ||
            (c = at("Z07", Std::kISO8601ShortTZ)))
          return *c;
        break;
      case '.':
      case ',':
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          char ch = l[i + 1];
          size_t j = i + 1;
          while (j < l.size() && l[j] == ch) ++j;
          if (!IsDigit(l, j)) return Chunk{i, j - i, ch == '0' ? Std::kFracZeros : Std::kFracNines, int(j - i - 1)};
        }
        break;
      default:
        break;
    }
  }
  return Chunk{l.size(), 0, Std::kNone, 0};
}

void AppendInt(std::string& out, int64_t v, int width, char pad = '0') {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out.push_back('-');
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), pad);
  out += digits;
}

// ---- parsing helpers

bool ReadNum(std::string_view s, size_t& i, int min_digits, int max_digits, int64_t& out) {
  size_t start = i;
  int64_t v = 0;
  while (i < s.size() && static_cast<int>(i - start) < max_digits && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i] - '0');
    ++i;
  }
  if (static_cast<int>(i - start) < min_digits) return false;
  out = v;
  return true;
}

bool ReadName(std::string_view s, size_t& i, const char* const* names, size_t count, bool abbrev, int& out) {
  for (size_t k = 0; k < count; ++k) {
    std::string_view n = names[k];
    if (abbrev) n = n.substr(0, 3);
    if (text::EqualFold(s.substr(i, n.size()), n)) {
      i += n.size();
      out = static_cast<int>(k);
      return true;
    }
  }
  return false;
}

bool ReadOffset(std::string_view s, size_t& i, Std std, int64_t& offset) {
  bool iso = std == Std::kISO8601TZ || std == Std::kISO8601SecondsTZ || std == Std::kISO8601ShortTZ ||
             std == Std::kISO8601ColonTZ || std == Std::kISO8601ColonSecondsTZ;
  if (iso && i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
    offset = 0;
    return true;
  }
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
  int sign = s[i] == '-' ? -1 : 1;
  ++i;
  int64_t h = 0, m = 0, sec = 0;
  if (!ReadNum(s, i, 2, 2, h)) return false;
  bool colon = std == Std::kNumColonTZ || std == Std::kNumColonSecondsTZ || std == Std::kISO8601ColonTZ ||
               std == Std::kISO8601ColonSecondsTZ;
  bool short_tz = std == Std::kNumShortTZ || std == Std::kISO8601ShortTZ;
  if (!short_tz) {
    if (colon) {
      if (i >= s.size() || s[i] != ':') return false;
      ++i;
    }
    if (!ReadNum(s, i, 2, 2, m)) return false;
    bool secs = std == Std::kNumSecondsTz || std == Std::kNumColonSecondsTZ || std == Std::kISO8601SecondsTZ ||
                std == Std::kISO8601ColonSecondsTZ;
    if (secs) {
      if (colon) {
        if (i >= s.size() || s[i] != ':') return false;
        ++i;
      }
      if (!ReadNum(s, i, 2, 2, sec)) return false;
    }
  }
  offset = sign * (h * 3600 + m * 60 + sec);
  return true;
}

bool ReadFraction(std::string_view s, size_t& i, int32_t& nsec) {
  if (i >= s.size() || (s[i] != '.' && s[i] != ',') || !IsDigit(s, i + 1)) return false;
  ++i;
  int32_t v = 0;
  int n = 0;
  while (IsDigit(s, i)) {
    if (n < 9) {
      v = v * 10 + (s[i] - '0');
      ++n;
    }
    ++i;
  }
  while (n < 9) {
    v *= 10;
    ++n;
  }
  nsec = v;
  return true;
}

}  // namespace

int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = m > 2 ? m - 3 : m + 9;
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Civil ToCivil(Timestamp t) {
  Civil c;
  // From the remainder: days * 86400 would pass the range at its start.
  int64_t days = FloorDiv(t.sec, 86400);
  int64_t rem = t.sec % 86400;
  if (rem < 0) rem += 86400;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nsec = t.nsec;
  int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  c.weekday = static_cast<int>(wd < 0 ? wd + 7 : wd);
  c.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return c;
}

std::string FormatTimestamp(Timestamp t) {
  Civil c = ToCivil(t);
  std::string out;
  AppendInt(out, c.year, 4);
  out += '-';
  AppendInt(out, c.month, 2);
  out += '-';
  AppendInt(out, c.day, 2);
  out += 'T';
  AppendInt(out, c.hour, 2);
  out += ':';
  AppendInt(out, c.minute, 2);
  out += ':';
  AppendInt(out, c.second, 2);
  if (c.nsec != 0) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), ".%09d", c.nsec);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string_view ResolveLayout(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kNamed = {{
      {"ANSIC", "Mon Jan _2 15:04:05 2006"},
      {"UnixDate", "Mon Jan _2 15:04:05 MST 2006"},
      {"RubyDate", "Mon Jan 02 15:04:05 -0700 2006"},
      {"RFC822", "02 Jan 06 15:04 MST"},
      {"RFC822Z", "02 Jan 06 15:04 -0700"},
      {"RFC850", "Monday, 02-Jan-06 15:04:05 MST"},
      {"RFC1123", "Mon, 02 Jan 2006 15:04:05 MST"},
      {"RFC1123Z", "Mon, 02 Jan 2006 15:04:05 -0700"},
      {"RFC3339", "2006-01-02T15:04:05Z07:00"},
      {"RFC3339Nano", "2006-01-02T15:04:05.999999999Z07:00"},
      {"Kitchen", "3:04PM"},
      {"Stamp", "Jan _2 15:04:05"},
      {"StampMilli", "Jan _2 15:04:05.000"},
      {"StampMicro", "Jan _2 15:04:05.000000"},
      {"StampNano", "Jan _2 15:04:05.000000000"},
      {"DateTime", "2006-01-02 15:04:05"},
      {"DateOnly", "2006-01-02"},
      {"TimeOnly", "15:04:05"},
  }};
  for (const auto& [n, l] : kNamed)
    if (n == name) return l;
  return name;
}

namespace {

bool IsISOZone(Std std) {
  return std == Std::kISO8601TZ || std == Std::kISO8601SecondsTZ || std == Std::kISO8601ShortTZ ||
         std == Std::kISO8601ColonTZ || std == Std::kISO8601ColonSecondsTZ;
}

// An offset as a zone element writes it: "Z" for UTC in the ISO 8601
// forms, else a sign, hours, and minutes and seconds as the form has them.
void AppendOffset(std::string& out, int32_t offset, Std std) {
  if (offset == 0 && IsISOZone(std)) {
    out += 'Z';
    return;
  }
  int32_t abs = offset < 0 ? -offset : offset;
  out += offset < 0 ? '-' : '+';
  AppendInt(out, abs / 3600, 2);
  const bool colon = std == Std::kNumColonTZ || std == Std::kNumColonSecondsTZ || std == Std::kISO8601ColonTZ ||
                     std == Std::kISO8601ColonSecondsTZ;
  if (std == Std::kNumShortTZ || std == Std::kISO8601ShortTZ) return;
  if (colon) out += ':';
  AppendInt(out, abs / 60 % 60, 2);
  if (std == Std::kNumSecondsTz || std == Std::kNumColonSecondsTZ || std == Std::kISO8601SecondsTZ ||
      std == Std::kISO8601ColonSecondsTZ) {
    if (colon) out += ':';
    AppendInt(out, abs % 60, 2);
  }
}

}  // namespace

std::string FormatLayout(Timestamp t, std::string_view layout, const TimeZone* zone) {
  int32_t offset = 0;
  std::string_view abbrev = "UTC";
  if (zone) {
    TimeZone::Period p = zone->At(t.sec);
    // At the very ends of the range the wall clock cannot be shown: UTC.
    int64_t local = 0;
    if (!__builtin_add_overflow(t.sec, p.offset, &local)) {
      offset = p.offset;
      abbrev = p.abbrev;
      t.sec = local;
    }
  }
  Civil c = ToCivil(t);
  std::string out;
  size_t i = 0;
  while (i < layout.size()) {
    Chunk ch = NextChunk(layout, i);
    out.append(layout.substr(i, ch.pos - i));
    if (ch.std == Std::kNone) break;
    i = ch.pos + ch.len;
    int hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    switch (ch.std) {
      case Std::kLongMonth:
        out += kLongMonths[c.month - 1];
        break;
      case Std::kMonth:
        out.append(kLongMonths[c.month - 1], 3);
        break;
      case Std::kNumMonth:
        AppendInt(out, c.month, 0);
        break;
      case Std::kZeroMonth:
        AppendInt(out, c.month, 2);
        break;
      case Std::kLongWeekDay:
        out += kLongDays[c.weekday];
        break;
      case Std::kWeekDay:
        out.append(kLongDays[c.weekday], 3);
        break;
      case Std::kDay:
        AppendInt(out, c.day, 0);
        break;
      case Std::kUnderDay:
        AppendInt(out, c.day, 2, ' ');
        break;
      case Std::kZeroDay:
        AppendInt(out, c.day, 2);
        break;
      case Std::kUnderYearDay:
        AppendInt(out, c.yday, 3, ' ');
        break;
      case Std::kZeroYearDay:
        AppendInt(out, c.yday, 3);
        break;
      case Std::kHour:
        AppendInt(out, c.hour, 2);
        break;
      case Std::kHour12:
        AppendInt(out, hour12, 0);
        break;
      case Std::kZeroHour12:
        AppendInt(out, hour12, 2);
        break;
      case Std::kMinute:
        AppendInt(out, c.minute, 0);
        break;
      case Std::kZeroMinute:
        AppendInt(out, c.minute, 2);
        break;
      case Std::kSecond:
        AppendInt(out, c.second, 0);
        break;
      case Std::kZeroSecond:
        AppendInt(out, c.second, 2);
        break;
      case Std::kLongYear:
        AppendInt(out, c.year, 4);
        break;
      case Std::kYear:
        AppendInt(out, ((c.year % 100) + 100) % 100, 2);
        break;
      case Std::kPM:
        out += c.hour >= 12 ? "PM" : "AM";
        break;
      case Std::kpm:
        out += c.hour >= 12 ? "pm" : "am";
        break;
      case Std::kTZ:
        // A zone with no abbreviation for the time shows its offset.
        if (abbrev.empty())
          AppendOffset(out, offset, Std::kNumTZ);
        else
          out += abbrev;
        break;
      case Std::kISO8601TZ:
      case Std::kISO8601SecondsTZ:
      case Std::kISO8601ShortTZ:
      case Std::kISO8601ColonTZ:
      case Std::kISO8601ColonSecondsTZ:
      case Std::kNumTZ:
      case Std::kNumSecondsTz:
      case Std::kNumShortTZ:
      case Std::kNumColonTZ:
      case Std::kNumColonSecondsTZ:
        AppendOffset(out, offset, ch.std);
        break;
      case Std::kFracZeros:
      case Std::kFracNines: {
        char buf[16];
        std::snprintf(buf, sizeof(buf), "%09d", c.nsec);
        std::string digits(buf, static_cast<size_t>(ch.digits > 9 ? 9 : ch.digits));
        if (ch.std == Std::kFracNines) {
          while (!digits.empty() && digits.back() == '0') digits.pop_back();
          if (digits.empty()) break;
        }
        out += layout[ch.pos];
        out += digits;
        break;
      }
      case Std::kNone:
        break;
    }
  }
  return out;
}

std::optional<Timestamp> ParseLayout(std::string_view s, std::string_view layout, const TimeZone* zone) {
  int64_t year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, offset = 0, yday = -1;
  bool has_offset = false;
  std::string_view abbrev;  // a zone named by abbreviation, other than UTC
  int32_t nsec = 0;
  int pm = -1;  // -1 none, 0 am, 1 pm
  bool year_set = false;
  size_t i = 0, li = 0;
  while (li <= layout.size()) {
    Chunk ch = NextChunk(layout, li);
    std::string_view lit = layout.substr(li, ch.pos - li);
    if (s.substr(i, lit.size()) != lit) return std::nullopt;
    i += lit.size();
    if (ch.std == Std::kNone) break;
    li = ch.pos + ch.len;
    int idx = 0;
    switch (ch.std) {
      case Std::kLongMonth:
      case Std::kMonth:
        if (!ReadName(s, i, kLongMonths, 12, ch.std == Std::kMonth, idx)) return std::nullopt;
        month = idx + 1;
        break;
      case Std::kLongWeekDay:
      case Std::kWeekDay:
        if (!ReadName(s, i, kLongDays, 7, ch.std == Std::kWeekDay, idx)) return std::nullopt;
        break;  // the weekday is not checked
      case Std::kNumMonth:
      case Std::kZeroMonth:
        if (!ReadNum(s, i, ch.std == Std::kZeroMonth ? 2 : 1, 2, month)) return std::nullopt;
        break;
      case Std::kDay:
      case Std::kUnderDay:
      case Std::kZeroDay:
        if (ch.std == Std::kUnderDay && i < s.size() && s[i] == ' ') ++i;
        if (!ReadNum(s, i, ch.std == Std::kZeroDay ? 2 : 1, 2, day)) return std::nullopt;
        break;
      case Std::kUnderYearDay:
      case Std::kZeroYearDay:
        while (ch.std == Std::kUnderYearDay && i < s.size() && s[i] == ' ') ++i;
        if (!ReadNum(s, i, 1, 3, yday)) return std::nullopt;
        break;
      case Std::kHour:
        if (!ReadNum(s, i, 1, 2, hour)) return std::nullopt;
        break;
      case Std::kHour12:
      case Std::kZeroHour12:
        if (!ReadNum(s, i, ch.std == Std::kZeroHour12 ? 2 : 1, 2, hour)) return std::nullopt;
        break;
      case Std::kMinute:
      case Std::kZeroMinute:
        if (!ReadNum(s, i, ch.std == Std::kZeroMinute ? 2 : 1, 2, minute)) return std::nullopt;
        break;
      case Std::kSecond:
      case Std::kZeroSecond: {
        if (!ReadNum(s, i, ch.std == Std::kZeroSecond ? 2 : 1, 2, second)) return std::nullopt;
        // A fraction is read after the seconds even when the layout has none.
        Chunk next = NextChunk(layout, li);
        bool layout_has_fraction = (next.std == Std::kFracZeros || next.std == Std::kFracNines) && next.pos == li;
        if (!layout_has_fraction) ReadFraction(s, i, nsec);
        break;
      }
      case Std::kLongYear:
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) return std::nullopt;
        if (!ReadNum(s, i, 4, 4, year)) return std::nullopt;
        year_set = true;
        break;
      case Std::kYear:
        if (!ReadNum(s, i, 2, 2, year)) return std::nullopt;
        year += year >= 69 ? 1900 : 2000;
        year_set = true;
        break;
      case Std::kPM:
      case Std::kpm:
        if (text::EqualFold(s.substr(i, 2), "PM")) {
          pm = 1;
        } else if (text::EqualFold(s.substr(i, 2), "AM")) {
          pm = 0;
        } else {
          return std::nullopt;
        }
        i += 2;
        break;
      case Std::kTZ: {
        has_offset = true;
        if (text::EqualFold(s.substr(i, 1), "Z") && (i + 1 >= s.size() || !std::isalpha((unsigned char)s[i + 1]))) {
          ++i;
          break;
        }
        size_t start = i;
        while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
        if (i - start < 3) return std::nullopt;
        // Offsets such as "UTC+2" are not read; UTC and GMT are UTC, others
        // are looked up in the zone below.
        std::string_view name = s.substr(start, i - start);
        if (name != "UTC" && name != "GMT") abbrev = name;
        break;
      }
      case Std::kFracZeros:
      case Std::kFracNines:
        if (!ReadFraction(s, i, nsec) && ch.std == Std::kFracZeros) return std::nullopt;
        break;
      default:
        if (!ReadOffset(s, i, ch.std, offset)) return std::nullopt;
        has_offset = true;
        break;
    }
  }
  if (i != s.size()) return std::nullopt;
  if (pm == 1 && hour < 12) hour += 12;
  if (pm == 0 && hour == 12) hour = 0;
  if (!year_set) year = 0;  // Go's parsed zero year for layouts without one
  if (yday > 0) {
    int64_t days_in_year = IsLeap(year) ? 366 : 365;
    if (yday > days_in_year) return std::nullopt;
    int64_t d0 = DaysFromCivil(year, 1, 1) + yday - 1;
    int64_t y2;
    int m2, dd2;
    CivilFromDays(d0, y2, m2, dd2);
    month = m2;
    day = dd2;
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  int64_t dim = kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
  if (day > dim || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  int64_t days = DaysFromCivil(year, static_cast<int>(month), static_cast<int>(day));
  const int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
  if (zone && !has_offset) return Timestamp{zone->FromLocal(local), nsec};
  // An abbreviation the zone used has its offset there; any other is UTC.
  if (zone && !abbrev.empty()) offset = zone->OffsetOf(abbrev, local).value_or(0);
  return Timestamp{local - offset, nsec};
}

std::optional<Timestamp> ParseTimeText(std::string_view text, const TimeZone* zone) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  static constexpr std::string_view kLayouts[] = {
      "2006-01-02T15:04:05Z07:00",
      "2006-01-02T15:04:05",
      "2006-01-02 15:04:05Z07:00",
      "2006-01-02 15:04:05",
      "2006-01-02 15:04:05 -0700 MST",
      "2006-01-02 15:04:05 -0700",
      "2006-01-02T15:04Z07:00",
      "2006-01-02 15:04",
      "2006-01-02",
      "Mon, 02 Jan 2006 15:04:05 MST",
      "Mon, 02 Jan 2006 15:04:05 -0700",
      "Mon, _2 Jan 2006 15:04:05 MST",
      "02 Jan 06 15:04 MST",
      "02 Jan 06 15:04 -0700",
      "Monday, 02-Jan-06 15:04:05 MST",
      "Mon Jan _2 15:04:05 2006",
      "Mon Jan _2 15:04:05 MST 2006",
      "Mon Jan 02 15:04:05 -0700 2006",
      "2006/01/02 15:04:05",
      "2006/01/02",
      "01/02/2006 15:04:05",
      "01/02/2006",
  };
  for (std::string_view l : kLayouts)
    if (auto t = ParseLayout(text, l, zone)) return t;
  return std::nullopt;
}

}  // namespace vql
