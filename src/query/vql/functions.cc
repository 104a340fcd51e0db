// The built-in functions: pure ones (texts, numbers, lists, dicts, times,
// encodings, regular expressions), the aggregates, and now(), rand(),
// uuid(), log(), hash() of data or of a file and info(). Functions that
// fail log why and give null.
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_set>

#include <unicode/unistr.h>

#include "kit/runtime/uuid.h"
#include "kit/text/ascii.h"
#include "kit/text/base64.h"
#include "kit/text/number.h"
#include "kit/text/utf8.h"
#include "platform/crypto/crypto.h"
#include "platform/logging/log.h"
#include "platform/utils/hash/hash.h"
#include "query/vql/internal.h"
#include "query/vql/json_text.h"
#include "query/vql/timefmt.h"
#include "query/vql/timezone.h"

namespace vql {
namespace {

constexpr int kMaxFormatWidth = 1000;
// log() writes at most this much of its text.
constexpr size_t kMaxLoggedText = size_t{64} << 10;

Val Null() { return Val(); }
Val Of(Value v) { return Val(std::move(v)); }
Val Bool(bool b) { return Val(Value(b)); }
Val Int(int64_t i) { return Val(Value(i)); }
Val Str(std::string s) { return Val(Value(std::move(s))); }

// A text built by a function: counted, or null past the query's budget.
Val Built(Call& c, std::string s) {
  if (!c.eng().Built(TextBytes(s.size()))) return Null();
  return Str(std::move(s));
}

// The argument's text: strings as they are, other values' text form. A
// text of its own is moved out; a copy is counted.
std::string TextArg(Call& c, std::string_view name) {
  Val v = c.Get(name);
  if (v->is_string() && !v.is_ref()) {
    Value own = std::move(v).take();
    return std::move(own.get_ref<std::string&>());
  }
  std::string out = v->is_string() ? v->get<std::string>() : ToText(*v);
  (void)c.eng().Built(TextBytes(out.size()));  // past the budget the engine has stopped: callers look
  return out;
}

// The argument as a list: a list itself, null as empty, anything else as a
// one-element list (copies counted).
Value ListArg(Call& c, std::string_view name) {
  Val v = c.Get(name);
  if (v->is_null()) return Value::array();
  if (v->is_array()) return c.eng().Take(std::move(v));
  return Value::array({c.eng().Take(std::move(v))});
}

// ---- Go-style format

std::string Pad(std::string s, int width, bool left, char pad) {
  if (width <= 0 || static_cast<int>(s.size()) >= width) return s;
  size_t n = static_cast<size_t>(width) - s.size();
  if (left) return s + std::string(n, ' ');
  if (pad == '0' && !s.empty() && (s[0] == '-' || s[0] == '+'))
    return s.substr(0, 1) + std::string(n, '0') + s.substr(1);
  return std::string(n, pad) + s;
}

std::string IntIn(const Value& v, int base, bool upper) {
  bool neg = false;
  uint64_t u = 0;
  if (v.is_number_unsigned()) {
    u = v.get<uint64_t>();
  } else {
    int64_t i = v.get<int64_t>();
    neg = i < 0;
    u = neg ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  }
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[u % static_cast<uint64_t>(base)]);
    u /= static_cast<uint64_t>(base);
  } while (u);
  return neg ? "-" + out : out;
}

// Stops once the text passes `max` bytes (the caller tells what is too
// long), and once `eng`'s context ended when there is one.
std::string GoFormat(const std::string& fmt, const Value& args, size_t max, Engine* eng = nullptr) {
  std::string out;
  size_t argi = 0;
  bool reordered = false;
  for (size_t i = 0; i < fmt.size();) {
    char ch = fmt[i];
    if (ch != '%') {
      out += ch;
      ++i;
      continue;
    }
    ++i;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool minus = false, plus = false, zero = false, sharp = false, space = false;
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-')
        minus = true;
      else if (f == '+')
        plus = true;
      else if (f == '0')
        zero = true;
      else if (f == '#')
        sharp = true;
      else if (f == ' ')
        space = true;
      else
        break;
    }
    auto read_index = [&]() {
      if (i < fmt.size() && fmt[i] == '[') {
        size_t close = fmt.find(']', i);
        if (close != std::string::npos) {
          int n = std::atoi(fmt.substr(i + 1, close - i - 1).c_str());
          if (n >= 1) argi = static_cast<size_t>(n - 1);
          reordered = true;
          i = close + 1;
        }
      }
    };
    read_index();
    int width = -1, prec = -1;
    auto read_num = [&](int& out_n) {
      int n = 0;
      bool any = false;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        n = std::min(n * 10 + (fmt[i] - '0'), kMaxFormatWidth);
        ++i;
        any = true;
      }
      if (any) out_n = n;
    };
    read_num(width);
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      prec = 0;
      read_num(prec);
    }
    read_index();
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const Value& a = args[argi++];
    std::string s;
    char pad = zero && !minus ? '0' : ' ';
    auto sign = [&](std::string t) {
      if (!t.empty() && t[0] != '-') {
        if (plus) return "+" + t;
        if (space) return " " + t;
      }
      return t;
    };
    auto bad = [&] { return std::string("%!") + verb + "(" + TypeName(a) + "=" + ToText(a) + ")"; };
    switch (verb) {
      case 'v':
        s = a.is_number() ? sign(ToText(a)) : (sharp && a.is_string() ? ToJSON(a) : ToText(a));
        break;
      case 's':
        s = ToText(a);
        if (prec >= 0 && static_cast<int>(s.size()) > prec) s.resize(static_cast<size_t>(prec));
        break;
      case 'q':
        s = a.is_string() ? ToJSON(a) : ToJSON(Value(ToText(a)));
        break;
      case 'd':
        s = a.is_number_integer() ? sign(IntIn(a, 10, false)) : bad();
        break;
      case 'b':
      case 'o':
      case 'x':
      case 'X':
        if (a.is_number_integer()) {
          int base = verb == 'b' ? 2 : (verb == 'o' ? 8 : 16);
          s = IntIn(a, base, verb == 'X');
          if (sharp && base == 16) s = (s[0] == '-' ? "-0x" + s.substr(1) : "0x" + s);
          if (sharp && base == 8) s = "0" + s;
          s = sign(s);
        } else if ((verb == 'x' || verb == 'X') && !a.is_number()) {
          std::string bytes = ToText(a);
          const char* digits = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
          for (unsigned char b : bytes) {
            s += digits[b >> 4];
            s += digits[b & 15];
          }
        } else {
          s = bad();
        }
        break;
      case 'c':
        if (a.is_number_integer()) {
          int64_t cp = a.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(a.get<uint64_t>(), 0x10FFFF))
                                              : a.get<int64_t>();
          icu::UnicodeString u(static_cast<UChar32>(cp < 0 || cp > 0x10FFFF ? 0xFFFD : cp));
          u.toUTF8String(s);
        } else {
          s = bad();
        }
        break;
      case 't':
        s = a.is_boolean() ? (a.get<bool>() ? "true" : "false") : bad();
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        if (a.is_number()) {
          char spec[16];
          std::snprintf(spec, sizeof(spec), "%%.%d%c", prec >= 0 ? prec : (verb == 'g' || verb == 'G' ? 17 : 6),
                        verb == 'F' ? 'f' : verb);
          char buf[1200];
          if (prec < 0 && (verb == 'g' || verb == 'G')) {
            s = ToText(Value(a.get<double>()));
          } else {
            std::snprintf(buf, sizeof(buf), spec, a.get<double>());
            s = buf;
          }
          s = sign(s);
        } else {
          s = bad();
        }
        break;
      case 'T':
        s = TypeName(a);
        break;
      default:
        s = std::string("%!") + verb + "(" + TypeName(a) + "=" + ToText(a) + ")";
        break;
    }
    out += Pad(std::move(s), width, minus, pad);
    if (out.size() > max || (eng && !eng->CheckCancel())) break;
  }
  if (!reordered && argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += TypeName(args[k]) + "=" + ToText(args[k]);
    }
    out += ")";
  }
  return out;
}

Val Format(Call& c, const Expr&) {
  std::string fmt = TextArg(c, "format");
  Val a = c.Get("args");
  Value one = Value::array();
  const Value* args = &*a;
  if (!a->is_array()) {
    if (c.Has("args")) one.push_back(c.eng().Take(std::move(a)));
    args = &one;
  }
  if (c.eng().Stopped()) return Null();
  // No longer than the room the query has left: past it, the budget ends
  // the query.
  std::string out = GoFormat(fmt, *args, std::min(kMaxBuiltText, c.eng().Room()), &c.eng());
  if (c.eng().Stopped()) return Null();
  if (out.size() > kMaxBuiltText) return c.eng().FunctionFailed("format", "result too large");
  return Built(c, std::move(out));
}

// ---- times

// Epoch seconds; with ns=TRUE, epoch nanoseconds.
Val Now(Call& c, const Expr&) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  if (c.Has("ns") && Truthy(*c.Get("ns")))
    return Int(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  return Int(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

Val TimestampOf(Call& c, Timestamp t) {
  c.eng().NoteTimestamp();
  return Of(MakeTimestamp(t));
}

Timestamp FromSeconds(long double secs) {
  // Beyond what a timestamp holds: the nearest end (NaN: the epoch).
  if (std::isnan(secs)) secs = 0;
  secs = std::clamp(secs, -9.2e18L, 9.2e18L);
  long double whole = std::floor(secs);
  auto nsec = static_cast<int32_t>(std::llround((secs - whole) * 1e9L));
  auto sec = static_cast<int64_t>(whole);
  if (nsec >= 1000000000) {
    ++sec;
    nsec -= 1000000000;
  }
  return Timestamp{sec, nsec};
}

// Epoch values in seconds, milliseconds, microseconds or nanoseconds,
// told apart by their size; a date text without an offset is read as a
// wall-clock time in `zone` (null: UTC).
std::optional<Timestamp> FromEpoch(const Value& v, const TimeZone* zone = nullptr) {
  if (IsTimestamp(v)) return GetTimestamp(v);
  if (v.is_number_integer()) {
    long double x = v.is_number_unsigned() ? static_cast<long double>(v.get<uint64_t>())
                                           : static_cast<long double>(v.get<int64_t>());
    long double ax = std::fabs(x);
    if (ax >= 1e17L) return FromSeconds(x / 1e9L);
    if (ax >= 1e14L) return FromSeconds(x / 1e6L);
    if (ax >= 1e11L) return FromSeconds(x / 1e3L);
    return Timestamp{static_cast<int64_t>(x), 0};
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    long double ax = std::fabs(static_cast<long double>(d));
    if (ax >= 1e17L) return FromSeconds(d / 1e9L);
    if (ax >= 1e14L) return FromSeconds(d / 1e6L);
    if (ax >= 1e11L) return FromSeconds(d / 1e3L);
    return FromSeconds(d);
  }
  if (v.is_string()) {
    if (auto n = AsNumber(v)) return FromEpoch(*n);
    return ParseTimeText(v.get_ref<const std::string&>(), zone);
  }
  return std::nullopt;
}

// The zone a setting of the scope names (TZ for writing times, PARSE_TZ
// for reading them): null (UTC) when it is unset or empty, and when it
// names no zone, which is logged once per name and query.
const std::string kTZ = "TZ";
const std::string kParseTZ = "PARSE_TZ";

std::shared_ptr<const TimeZone> ZoneSetting(Call& c, const std::string& setting, std::string_view function) {
  Val v = c.eng().LookupSetting(setting, c.env());
  if (v->is_null()) return nullptr;
  std::string name = v->is_string() ? v->get<std::string>() : ToText(*v);
  if (name.empty()) return nullptr;
  auto zone = c.eng().Zone(name);
  if (!zone.ok()) {
    c.eng().FunctionFailed(function, setting + ": " + zone.error().message() + "; using UTC");
    return nullptr;
  }
  return *zone;
}

// Date texts without an offset are read in PARSE_TZ.
Val TimestampFn(Call& c, const Expr&) {
  std::optional<Timestamp> t;
  if (c.Has("epoch")) {
    Val epoch = c.Get("epoch");
    std::shared_ptr<const TimeZone> zone;
    if (epoch->is_string()) zone = ZoneSetting(c, kParseTZ, "timestamp");
    t = FromEpoch(*epoch, zone.get());
  } else if (c.Has("string")) {
    std::string s = TextArg(c, "string");
    auto zone = ZoneSetting(c, kParseTZ, "timestamp");
    if (c.Has("format"))
      t = ParseLayout(s, ResolveLayout(c.String("format")), zone.get());
    else
      t = FromEpoch(Value(s), zone.get());
  } else if (c.Has("winfiletime")) {
    auto n = c.Int("winfiletime");
    if (n) t = FromSeconds(static_cast<long double>(*n) / 1e7L - 11644473600.0L);
  } else if (c.Has("cocoatime")) {
    auto n = AsNumber(*c.Get("cocoatime"));
    if (n) t = FromSeconds(static_cast<long double>(ToDouble(*n)) + 978307200.0L);
  } else if (c.Has("mactime")) {
    auto n = AsNumber(*c.Get("mactime"));
    if (n) t = FromSeconds(static_cast<long double>(ToDouble(*n)) - 2082844800.0L);
  }
  if (!t) return c.eng().FunctionFailed("timestamp", "not a time");
  return TimestampOf(c, *t);
}

// Written as the wall clock of TZ shows it; a date text given as the time
// is read in PARSE_TZ.
Val TimestampFormat(Call& c, const Expr&) {
  Val time = c.Get("time");
  std::shared_ptr<const TimeZone> parse_zone;
  if (time->is_string()) parse_zone = ZoneSetting(c, kParseTZ, "timestamp_format");
  auto t = FromEpoch(*time, parse_zone.get());
  if (!t) return c.eng().FunctionFailed("timestamp_format", "not a time");
  std::string layout = c.String("format", "RFC3339");
  auto zone = ZoneSetting(c, kTZ, "timestamp_format");
  return Built(c, FormatLayout(*t, ResolveLayout(layout), zone.get()));
}

// ---- texts

// ICU works on UTF-16: the text is held twice over while it converts.
Val CaseMapped(Call& c, bool upper) {
  std::string in = TextArg(c, "string");
  if (!c.eng().Built(4 * in.size())) return Null();
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(in);
  std::string out;
  (upper ? u.toUpper() : u.toLower()).toUTF8String(out);
  return Built(c, std::move(out));
}

Val Upcase(Call& c, const Expr&) { return CaseMapped(c, true); }
Val Lowcase(Call& c, const Expr&) { return CaseMapped(c, false); }

Val Len(Call& c, const Expr&) {
  // The rows a LET <= SELECT stored are counted where they lie.
  if (const Expr* e = c.ExprOf("list"))
    if (auto rows = c.eng().StoredRows(*e, c.env())) return Int(static_cast<int64_t>(rows->size()));
  Val v = c.Get("list");
  if (v->is_string()) return Int(static_cast<int64_t>(v->get_ref<const std::string&>().size()));
  if (v->is_array() || v->is_object()) return Int(static_cast<int64_t>(v->size()));
  return Int(0);
}

// Each match of `re` in `s`, as [begin, end) offsets.
template <typename Fn>
void ForEachMatch(const re2::RE2& re, const std::string& s, Fn fn) {
  re2::StringPiece input(s);
  size_t pos = 0;
  int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> m(static_cast<size_t>(groups));
  while (pos <= s.size()) {
    if (!re.Match(input, pos, s.size(), RE2::UNANCHORED, m.data(), groups)) break;
    size_t b = static_cast<size_t>(m[0].data() - s.data());
    size_t e = b + m[0].size();
    if (!fn(b, e, m)) break;
    pos = e == b ? e + 1 : e;  // an empty match moves on by one
  }
}

Val Split(Call& c, const Expr&) {
  Engine& eng = c.eng();
  std::string s = TextArg(c, "string");
  Value out = Value::array();
  // Each item is counted as it is made: a split into millions of items
  // ends at the budget (or the context), not after.
  auto add = [&](size_t from, size_t n) {
    if (!eng.Built(TextBytes(n))) return false;
    out.push_back(s.substr(from, n));
    return true;
  };
  if (c.Has("sep_string")) {
    std::string sep = TextArg(c, "sep_string");
    if (eng.Stopped()) return Null();
    if (sep.empty()) {
      for (size_t i = 0; i < s.size(); ++i)
        if (!add(i, 1)) return Null();
      return Of(std::move(out));
    }
    size_t start = 0;
    for (;;) {
      size_t at = s.find(sep, start);
      if (at == std::string::npos) break;
      if (!add(start, at - start)) return Null();
      start = at + sep.size();
    }
    if (!add(start, s.size() - start)) return Null();
    return Of(std::move(out));
  }
  std::string err;
  auto re = eng.Regex(c.String("sep", ","), &err);
  if (!re) return eng.FunctionFailed("split", err);
  size_t start = 0;
  bool ok = true;
  ForEachMatch(*re, s, [&](size_t b, size_t e, const auto&) {
    if (e == b && (b == 0 || b == s.size())) return true;  // empty matches at the ends split nothing
    ok = add(start, b - start);
    start = e;
    return ok;
  });
  if (!ok || !add(start, s.size() - start)) return Null();
  return Of(std::move(out));
}

Val Join(Call& c, const Expr&) {
  Value list = ListArg(c, "array");
  std::string sep = c.String("sep", "");
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    size_t before = out.size();
    if (i) out += sep;
    out += ToText(list[i]);
    if (out.size() > kMaxBuiltText) return c.eng().FunctionFailed("join", "result too large");
    if (!c.eng().Built(out.size() - before)) return Null();
  }
  return Built(c, std::move(out));
}

Val StrFn(Call& c, const Expr&) { return Built(c, ToText(*c.Get("str"))); }

Val IntFn(Call& c, const Expr&) {
  Val v = c.Get("int");
  auto n = AsNumber(*v);
  if (!n) return Int(0);
  if (n->is_number_float()) {
    double d = n->get<double>();
    if (!std::isfinite(d)) return Int(0);
    return Int(static_cast<int64_t>(std::clamp(std::trunc(d), -9.2233720368547758e18, 9.2233720368547748e18)));
  }
  return Of(std::move(*n));
}

Val Atoi(Call& c, const Expr&) {
  std::string s = TextArg(c, "string");
  // Underscores may separate digits ("1_000"), never lead, trail or pair.
  std::string clean;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      bool ok = i > 0 && i + 1 < s.size() && std::isalnum(static_cast<unsigned char>(s[i - 1])) &&
                std::isalnum(static_cast<unsigned char>(s[i + 1]));
      if (!ok) return c.eng().FunctionFailed("atoi", "invalid number '" + s + "'");
      continue;
    }
    clean += s[i];
  }
  int64_t out = 0;
  if (text::ParseSigned(clean, 0, 64, out) != text::NumberStatus::kOk)
    return c.eng().FunctionFailed("atoi", "invalid number '" + s + "'");
  return Int(out);
}

Val ParseFloat(Call& c, const Expr&) {
  std::string s = TextArg(c, "string");
  const char* b = s.c_str();
  char* end = nullptr;
  double d = std::strtod(b, &end);
  if (s.empty() || end != b + s.size()) return c.eng().FunctionFailed("parse_float", "invalid number '" + s + "'");
  return Of(Value(d));
}

Val Strip(Call& c, const Expr&) {
  std::string s = TextArg(c, "string");
  if (!c.Has("prefix") && !c.Has("suffix")) {
    size_t b = s.find_first_not_of(" \t\n\r\v\f");
    if (b == std::string::npos) return Str("");
    size_t e = s.find_last_not_of(" \t\n\r\v\f");
    return Built(c, s.substr(b, e - b + 1));
  }
  std::string prefix = c.String("prefix"), suffix = c.String("suffix");
  if (!prefix.empty() && s.compare(0, prefix.size(), prefix) == 0) s.erase(0, prefix.size());
  if (!suffix.empty() && s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
    s.erase(s.size() - suffix.size());
  return Str(std::move(s));
}

Val Substr(Call& c, const Expr&) {
  std::string s = TextArg(c, "str");
  auto size = static_cast<int64_t>(s.size());
  int64_t b = std::clamp<int64_t>(c.Int("start").value_or(0), 0, size);
  int64_t e = std::clamp<int64_t>(c.Int("end").value_or(size), 0, size);
  if (e < b) return Str("");
  return Built(c, s.substr(static_cast<size_t>(b), static_cast<size_t>(e - b)));
}

// ---- regular expressions

// Go's template expansion: $1, ${1}, $name, ${name}, $$.
std::string Expand(const std::string& tmpl, const re2::RE2& re, const std::vector<re2::StringPiece>& m) {
  std::string out;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != '$' || i + 1 >= tmpl.size()) {
      out += tmpl[i];
      continue;
    }
    if (tmpl[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    std::string name;
    size_t j = i + 1;
    if (tmpl[j] == '{') {
      size_t close = tmpl.find('}', j);
      if (close == std::string::npos) {
        out += tmpl[i];
        continue;
      }
      name = tmpl.substr(j + 1, close - j - 1);
      j = close + 1;
    } else {
      while (j < tmpl.size() && (std::isalnum(static_cast<unsigned char>(tmpl[j])) || tmpl[j] == '_')) ++j;
      name = tmpl.substr(i + 1, j - i - 1);
    }
    if (name.empty()) {
      out += tmpl[i];
      continue;
    }
    int group = -1;
    if (std::all_of(name.begin(), name.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      group = name.size() < 6 ? std::atoi(name.c_str()) : -1;
    } else {
      auto named = re.NamedCapturingGroups();
      auto it = named.find(name);
      if (it != named.end()) group = it->second;
    }
    if (group >= 0 && static_cast<size_t>(group) < m.size() && m[static_cast<size_t>(group)].data())
      out.append(m[static_cast<size_t>(group)].data(), m[static_cast<size_t>(group)].size());
    i = j - 1;
  }
  return out;
}

std::optional<std::string> ReplaceAll(Call& c, const std::string& src, const std::string& pattern,
                                      const std::string& replace, const Lambda* lambda) {
  std::string err;
  auto re = c.eng().Regex(pattern, &err);
  if (!re) {
    c.eng().FunctionFailed("regex_replace", err);
    return std::nullopt;
  }
  Engine& eng = c.eng();
  std::string out;
  size_t last = 0;
  ForEachMatch(*re, src, [&](size_t b, size_t e, const std::vector<re2::StringPiece>& m) {
    size_t before = out.size();
    out.append(src, last, b - last);
    if (lambda) {
      // What the lambda builds is gone once its text is appended; each
      // match counts its calls on its own, as a row would.
      size_t mark = eng.Mark();
      RowCalls calls(eng);
      Val r = eng.Built(TextBytes(e - b)) ? eng.CallLambda(*lambda, {Value(src.substr(b, e - b))}, c.env()) : Val();
      out += ToText(*r);
      eng.Reset(mark);
    } else {
      out += Expand(replace, *re, m);
    }
    last = e;
    return out.size() <= kMaxBuiltText && eng.Built(out.size() - before);
  });
  if (out.size() > kMaxBuiltText) {
    eng.FunctionFailed("regex_replace", "result too large");
    return std::nullopt;
  }
  if (eng.Stopped() || !eng.Built(TextBytes(src.size() - std::min(last, src.size())))) return std::nullopt;
  out.append(src, std::min(last, src.size()), std::string::npos);
  return out;
}

Val RegexReplace(Call& c, const Expr&) {
  std::string src = TextArg(c, "source");
  std::shared_ptr<const Lambda> lambda;
  if (c.Has("replace_lambda")) {
    lambda = c.eng().LambdaFor(c.String("replace_lambda"));
    if (!lambda) return Null();
  }
  auto out = ReplaceAll(c, src, c.String("re"), c.String("replace"), lambda.get());
  return out ? Str(std::move(*out)) : Null();
}

Val RegexTransform(Call& c, const Expr&) {
  std::string src = TextArg(c, "source");
  Val map = c.Get("map");
  if (!map->is_object()) return c.eng().FunctionFailed("regex_transform", "map must be a dict");
  // Each pass replaces the text: only the last one's bytes stay counted.
  size_t mark = c.eng().Mark();
  for (auto it = map->begin(); it != map->end(); ++it) {
    auto out = ReplaceAll(c, src, it.key(), ToText(*it), nullptr);
    if (!out) return Null();
    src = std::move(*out);
    c.eng().Reset(mark);
    if (!c.eng().Built(TextBytes(src.size()))) return Null();
  }
  return Str(std::move(src));
}

Val ParseStringWithRegex(Call& c, const Expr&) {
  std::string s = TextArg(c, "string");
  Value patterns = ListArg(c, "regex");
  Value out = Value::object();
  std::unordered_set<std::string> seen;
  for (const auto& p : patterns) {
    std::string err;
    auto re = c.eng().Regex(ToText(p), &err);
    if (!re) return c.eng().FunctionFailed("parse_string_with_regex", err);
    int groups = re->NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> m(static_cast<size_t>(groups));
    if (!re->Match(s, 0, s.size(), RE2::UNANCHORED, m.data(), groups)) continue;
    // In the order of the groups in the pattern (the index, not the name).
    for (const auto& [idx, name] : re->CapturingGroupNames()) {
      if (!seen.insert(name).second) continue;
      const auto& g = m[static_cast<size_t>(idx)];
      if (!c.eng().Built(kMemberBytes + name.size() + TextBytes(g.size()))) return Null();
      AppendMember(out, name, g.data() ? std::string(g.data(), g.size()) : std::string());
    }
  }
  return Of(std::move(out));
}

// Whether an item matches a regex: texts as they are, others by their text.
bool ItemMatches(const re2::RE2& re, const Value& v) {
  if (v.is_string()) return re2::RE2::PartialMatch(v.get_ref<const std::string&>(), re);
  return re2::RE2::PartialMatch(ToText(v), re);
}

// all() and any(): every / some item true, matching, or passing the lambda.
Val AllAny(Call& c, bool all) {
  Value items = ListArg(c, "items");
  std::shared_ptr<const Lambda> lambda;
  std::shared_ptr<const re2::RE2> re;
  if (c.Has("filter")) {
    lambda = c.eng().LambdaFor(c.String("filter"));
    if (!lambda) return Null();
  } else if (c.Has("regex")) {
    std::string err;
    re = c.eng().Regex(c.String("regex"), &err);
    if (!re) return c.eng().FunctionFailed(all ? "all" : "any", err);
  }
  Engine& eng = c.eng();
  for (const auto& item : items) {
    // What a lambda builds for one item is gone with its answer; each item
    // counts its calls on its own, as a row would.
    size_t mark = eng.Mark();
    RowCalls calls(eng);
    bool ok = lambda ? eng.Built(ValueBytes(item)) && Truthy(*eng.CallLambda(*lambda, {item}, c.env()))
              : re   ? ItemMatches(*re, item)
                     : Truthy(item);
    eng.Reset(mark);
    if (!eng.CheckCancel()) return Null();
    if (all && !ok) return Bool(false);
    if (!all && ok) return Bool(true);
  }
  return Bool(all);
}

Val All(Call& c, const Expr&) { return AllAny(c, true); }
Val Any(Call& c, const Expr&) { return AllAny(c, false); }

Val Filter(Call& c, const Expr&) {
  Value list = ListArg(c, "list");
  Value out = Value::array();
  if (c.Has("condition")) {
    Engine& eng = c.eng();
    auto lambda = eng.LambdaFor(c.String("condition"));
    if (!lambda) return Null();
    for (auto& item : list) {
      // What the lambda builds for one item is gone with its answer (the
      // item kept was counted with the list); each item counts its calls on
      // its own, as a row would.
      size_t mark = eng.Mark();
      RowCalls calls(eng);
      bool keep = eng.Built(ValueBytes(item)) && Truthy(*eng.CallLambda(*lambda, {item}, c.env()));
      eng.Reset(mark);
      if (keep) out.push_back(std::move(item));
      if (eng.Stopped()) return Null();
    }
    return Of(std::move(out));
  }
  if (!c.Has("regex")) return Of(std::move(list));
  std::vector<std::shared_ptr<const re2::RE2>> res;
  for (const auto& p : ListArg(c, "regex")) {
    std::string err;
    auto re = c.eng().Regex(ToText(p), &err);
    if (!re) return c.eng().FunctionFailed("filter", err);
    res.push_back(re);
  }
  for (auto& item : list) {
    bool keep = false;
    for (const auto& re : res) keep = keep || ItemMatches(*re, item);
    if (keep) out.push_back(std::move(item));
    if (!c.eng().CheckCancel()) return Null();
  }
  return Of(std::move(out));
}

Val Eval_(Call& c, const Expr&) {
  auto lambda = c.eng().LambdaFor(c.String("func"));
  if (!lambda) return Null();
  return c.eng().CallLambda(*lambda, {c.eng().ScopeRow(c.env())}, c.env());
}

// ---- lists and dicts

Val If(Call& c, const Expr&) {
  bool cond = false;
  const Expr* ce = c.ExprOf("condition");
  if (ce && ce->kind == Expr::Kind::kSubquery) {
    // A query is true when it gives a row: the first one is enough.
    auto first = [&](Value&&) {
      cond = true;
      return false;
    };
    c.eng().Iterate(*ce, c.env(), RowSink(first));
  } else {
    cond = Truthy(*c.Get("condition"));
  }
  if (cond) return c.Get("then");
  return c.Get("else");
}

// A dotted path: numbers index lists, other parts name members.
const Value* Walk(const Value* v, const std::string& path) {
  size_t start = 0;
  while (v && start <= path.size()) {
    size_t dot = path.find('.', start);
    std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (v->is_array()) {
      int64_t i = 0;
      if (text::ParseSigned(part, 10, 64, i) != text::NumberStatus::kOk) return nullptr;
      if (i < 0) i += static_cast<int64_t>(v->size());
      if (i < 0 || i >= static_cast<int64_t>(v->size())) return nullptr;
      v = &(*v)[static_cast<size_t>(i)];
    } else if (v->is_object()) {
      auto it = v->find(part);
      v = it != v->end() ? &*it : nullptr;
    } else {
      return nullptr;
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return v;
}

Val Get(Call& c, const Expr&) {
  Val def = c.Get("default");
  Val item;
  std::string member = c.String("member");
  if (c.Has("item")) {
    item = c.Get("item");
  } else {
    // No item: the path starts at a name of the scope.
    std::string first = member.substr(0, member.find('.'));
    member = member.size() > first.size() ? member.substr(first.size() + 1) : "";
    item = c.eng().LookupName(first, c.env());
    if (member.empty() && !c.Has("field")) return item->is_null() ? def : item;
  }
  const Value* v = &*item;
  if (!member.empty()) v = Walk(v, member);
  if (v && c.Has("field")) {
    Val f = c.Get("field");
    if (v->is_object() && f->is_string()) {
      auto it = v->find(f->get_ref<const std::string&>());
      v = it != v->end() ? &*it : nullptr;
    } else if (v->is_array() && f->is_number() && std::isfinite(ToDouble(*f))) {
      auto i = static_cast<int64_t>(std::clamp(ToDouble(*f), -9e18, 9e18));
      if (i < 0) i += static_cast<int64_t>(v->size());
      v = i >= 0 && i < static_cast<int64_t>(v->size()) ? &(*v)[static_cast<size_t>(i)] : nullptr;
    } else {
      v = nullptr;
    }
  }
  if (!v || v->is_null()) return def;
  if (v == &*item) return item;  // the item itself: a view stays a view
  if (!c.eng().Built(ValueBytes(*v))) return Null();
  return Of(*v);
}

Val Set(Call& c, const Expr&) {
  Engine& eng = c.eng();
  std::string field = c.String("field");
  Value value = eng.Take(c.Get("value"));
  if (eng.Stopped()) return Null();
  const Expr* ie = c.ExprOf("item");
  if (ie && ie->kind == Expr::Kind::kIdent) {
    // A dict bound by LET <= changes where it is: no copy per call.
    if (auto out = eng.SetInVariable(ie->name, field, value, c.env())) return std::move(*out);
    if (eng.Stopped()) return Null();
  }
  Value item = eng.Take(c.Get("item"));
  if (!item.is_object()) return eng.FunctionFailed("set", "item is not a dict");
  if (!eng.Built(kMemberBytes + field.size())) return Null();
  item[field] = std::move(value);
  return Of(std::move(item));
}

Val Dict(Call& c, const Expr& site) {
  if (site.folded) return Val::Ref(site.value, site.index());
  Value out = Value::object();
  // Names written in the call were checked for duplicates at parse time;
  // only a spread dict's members may repeat one (the names stay put while
  // the call runs).
  std::unordered_map<std::string_view, size_t> pos;
  Engine& eng = c.eng();
  c.ForEach([&](const std::string& name, Val v) {
    if (name == "**" || !eng.Built(kMemberBytes + name.size())) return;
    Value x = eng.Take(std::move(v));
    if (!site.spread) {
      AppendMember(out, name, std::move(x));
      return;
    }
    auto [it, fresh] = pos.emplace(name, out.size());
    if (fresh)
      AppendMember(out, name, std::move(x));
    else
      MembersOf(out)[it->second].second = std::move(x);
  });
  if (eng.Stopped()) return Null();
  return Of(std::move(out));
}

Val Array(Call& c, const Expr&) {
  Value out = Value::array();
  Engine& eng = c.eng();
  c.ForEach([&](const std::string& name, Val v) {
    if (eng.Stopped()) return;
    if (name == "_" && v->is_array()) {
      Value list = eng.Take(std::move(v));
      for (auto& x : list) out.push_back(std::move(x));
    } else {
      out.push_back(eng.Take(std::move(v)));
    }
  });
  if (eng.Stopped()) return Null();
  return Of(std::move(out));
}

Val ToDict(Call& c, const Expr&) {
  Val item = c.Get("item");
  if (item->is_object()) return item;
  Value out = Value::object();
  std::unordered_map<std::string, size_t> pos;
  if (!item->is_array()) return Of(std::move(out));
  for (const auto& row : *item) {
    if (!row.is_object()) continue;
    auto k = row.find("_key");
    if (k == row.end() || !k->is_string()) continue;
    auto v = row.find("_value");
    if (!c.eng().Built(kMemberBytes + k->get_ref<const std::string&>().size() +
                       (v != row.end() ? ValueBytes(*v) : kNodeBytes)))
      return Null();
    Value value = v != row.end() ? *v : Value();
    auto [it, fresh] = pos.emplace(k->get<std::string>(), out.size());
    if (fresh)
      AppendMember(out, k->get<std::string>(), std::move(value));
    else
      MembersOf(out)[it->second].second = std::move(value);
  }
  return Of(std::move(out));
}

Val Items(Call& c, const Expr&) {
  Val item = c.Get("item");
  Value out = Value::array();
  Engine& eng = c.eng();
  constexpr size_t kPair = kNodeBytes + kContainerBytes + 2 * kMemberBytes + 6;
  if (item->is_object()) {
    for (auto it = item->begin(); it != item->end(); ++it) {
      if (!eng.Built(kPair + TextBytes(it.key().size()) + ValueBytes(*it))) return Null();
      out.push_back(Value::object({{"_key", it.key()}, {"_value", *it}}));
    }
  } else if (item->is_array()) {
    for (size_t i = 0; i < item->size(); ++i) {
      if (!eng.Built(kPair + kNodeBytes + ValueBytes((*item)[i]))) return Null();
      out.push_back(Value::object({{"_key", static_cast<int64_t>(i)}, {"_value", (*item)[i]}}));
    }
  }
  return Of(std::move(out));
}

Val SliceFn(Call& c, const Expr&) {
  Value list = ListArg(c, "list");
  auto size = static_cast<int64_t>(list.size());
  auto norm = [&](int64_t i) { return std::clamp<int64_t>(i < 0 ? i + size : i, 0, size); };
  int64_t b = norm(c.Int("start").value_or(0));
  int64_t e = norm(c.Int("end").value_or(size));
  Value out = Value::array();
  for (int64_t i = b; i < e; ++i) out.push_back(std::move(list[static_cast<size_t>(i)]));
  return Of(std::move(out));
}

// ---- aggregates: state per call site and group

Val Count(Call& c, const Expr& site) {
  AggState& st = c.eng().Agg(site);
  int64_t n = st.set ? st.value.get<int64_t>() : 0;
  st.value = n + 1;
  st.set = true;
  return Of(st.value);
}

Val Sum(Call& c, const Expr& site) {
  Val v = c.Get("item");
  AggState& st = c.eng().Agg(site);
  auto n = AsNumber(*v);
  if (!st.set) {
    st.value = Value(int64_t{0});
    st.set = true;
  }
  if (n) {
    if (st.value.is_number_integer() && n->is_number_integer() && !n->is_number_unsigned()) {
      int64_t r = 0;
      if (!__builtin_add_overflow(st.value.get<int64_t>(), n->get<int64_t>(), &r)) {
        st.value = r;
        return Of(st.value);
      }
    }
    st.value = ToDouble(st.value) + ToDouble(*n);
  }
  return Of(st.value);
}

// min() and max() keep one value per group, held in the query's budget;
// like every aggregate they answer with a view of their state (a column
// of a grouped SELECT keeps the view, anything else copies it).
Val MinMax(Call& c, const Expr& site, bool want_min) {
  Engine& eng = c.eng();
  Val v = c.Get("item", "items");
  AggState& st = eng.Agg(site);
  bool replace = !v->is_null() && !st.set;
  if (!replace && !v->is_null()) {
    auto cmp = Compare(*v, st.value);
    replace = cmp && (want_min ? *cmp < 0 : *cmp > 0);
  }
  if (replace) {
    size_t bytes = ValueBytes(*v);
    Value kept = eng.Take(std::move(v));
    eng.ReleaseBytes(st.bytes);
    st.bytes = bytes;
    st.value = std::move(kept);
    st.set = true;
    if (!eng.HoldBytes(bytes)) return Null();
  }
  return Val::Ref(st.value);
}

Val Min(Call& c, const Expr& site) { return MinMax(c, site, true); }
Val Max(Call& c, const Expr& site) { return MinMax(c, site, false); }

// The list grows in place and is handed out as a pinned view: read inside
// another expression, it is not copied at every row. A view still in use
// when the next item comes (a lambda's, say) keeps the list as it was.
Val Enumerate(Call& c, const Expr& site) {
  Engine& eng = c.eng();
  Val v = c.Get("items");
  AggState& st = eng.Agg(site);
  if (!st.list || st.list.use_count() > 1) {
    if (st.list && !eng.Built(ValueBytes(*st.list))) return Null();
    st.list = std::make_shared<Value>(st.list ? *st.list : Value());
  }
  Value& list = *st.list;
  if (!st.set) {
    list = Value::array();
    st.set = true;
  } else if (!st.value.is_null()) {
    list = std::move(st.value);  // as the group's state was kept
    st.value = Value();
  }
  Value item = eng.Take(std::move(v));
  size_t bytes = ValueBytes(item) + kNodeBytes;
  st.bytes += bytes;
  if (!eng.HoldBytes(bytes)) return Null();
  list.push_back(std::move(item));
  return Val::Ref(list, nullptr, st.list);
}

Val Rate(Call& c, const Expr& site) {
  Engine& eng = c.eng();
  Val x = c.Get("x");
  Val y = c.Get("y");
  AggState& st = eng.Agg(site);
  Val out;
  if (st.set && x->is_number() && y->is_number() && st.prev_x.is_number() && st.prev_y.is_number()) {
    double dy = ToDouble(*y) - ToDouble(st.prev_y);
    if (dy != 0) out = Of(Value((ToDouble(*x) - ToDouble(st.prev_x)) / dy));
  }
  st.set = true;
  // The last rate is the state a grouped column takes; the point is kept
  // (and counted) until the next one replaces it.
  st.value = *out;
  size_t bytes = ValueBytes(*x) + ValueBytes(*y);
  st.prev_x = eng.Take(std::move(x));
  st.prev_y = eng.Take(std::move(y));
  eng.ReleaseBytes(st.bytes);
  st.bytes = bytes;
  if (!eng.HoldBytes(bytes)) return Null();
  return out;
}

// ---- encodings

Val Base64Encode(Call& c, const Expr&) {
  std::string in = TextArg(c, "string");
  if (!c.eng().Built(TextBytes(in.size() / 3 * 4 + 4))) return Null();
  return Str(text::Base64Encode(in));
}

Val Base64Decode(Call& c, const Expr&) {
  std::string s = TextArg(c, "string");
  auto out = text::Base64Decode(s);
  if (!out) {
    // Unpadded input is common: try it padded.
    std::string padded = s + std::string((4 - s.size() % 4) % 4, '=');
    out = text::Base64Decode(padded);
  }
  if (!out) return c.eng().FunctionFailed("base64decode", "not base64");
  return Built(c, std::move(*out));
}

std::string Hex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string CsvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

YAML::Emitter& EmitYaml(YAML::Emitter& e, const Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
      e << YAML::BeginMap;
      for (auto it = v.begin(); it != v.end(); ++it) {
        e << YAML::Key << it.key() << YAML::Value;
        EmitYaml(e, *it);
      }
      return e << YAML::EndMap;
    case Value::value_t::array:
      e << YAML::BeginSeq;
      for (const auto& x : v) EmitYaml(e, x);
      return e << YAML::EndSeq;
    case Value::value_t::null:
      return e << YAML::Null;
    case Value::value_t::boolean:
      return e << v.get<bool>();
    case Value::value_t::string:
      return e << v.get<std::string>();
    default:
      return e << ToText(v);
  }
}

std::optional<std::string> Serialize(const Value& item, const std::string& format) {
  if (format.empty() || format == "json") return ToJSON(item);
  if (format == "yaml") {
    Value copy = item;
    Export(copy);
    YAML::Emitter e;
    EmitYaml(e, copy);
    return std::string(e.c_str());
  }
  if (format == "csv") {
    Value rows = item.is_array() ? item : Value::array({item});
    std::vector<std::string> columns;
    std::unordered_set<std::string> seen;
    for (const auto& r : rows)
      if (r.is_object())
        for (auto it = r.begin(); it != r.end(); ++it)
          if (seen.insert(it.key()).second) columns.push_back(it.key());
    std::string out;
    for (size_t i = 0; i < columns.size(); ++i) out += (i ? "," : "") + CsvField(columns[i]);
    out += "\n";
    for (const auto& r : rows) {
      for (size_t i = 0; i < columns.size(); ++i) {
        auto it = r.is_object() ? r.find(columns[i]) : r.end();
        out += (i ? "," : "") + CsvField(r.is_object() && it != r.end() ? ToText(*it) : "");
      }
      out += "\n";
    }
    return out;
  }
  if (format == "hex") return Hex(ToText(item));
  if (format == "base64") return text::Base64Encode(ToText(item));
  return std::nullopt;
}

// A text of a value: about as long as the value is large, so the room for
// it is looked at first.
Val Serialized(Call& c, std::string_view item, std::string_view format_arg, const char* def, const char* fn,
               const char* unknown) {
  Val v = c.Get(item);
  std::string format = c.String(format_arg, def);
  if (!c.eng().Built(JSONBound(*v))) return Null();
  auto out = Serialize(*v, format);
  if (!out) return c.eng().FunctionFailed(fn, unknown);
  return Built(c, std::move(*out));
}

Val SerializeFn(Call& c, const Expr&) { return Serialized(c, "item", "format", "json", "serialize", "unknown format"); }
Val Encode(Call& c, const Expr&) { return Serialized(c, "string", "type", "json", "encode", "unknown type"); }

// The JSON reader has no depth limit of its own and the writer recurses:
// texts nested deeper than this are refused first.
constexpr int kMaxJSONDepth = 512;

bool JSONTooDeep(std::string_view s) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (in_string) {
      if (ch == '\\')
        ++i;
      else if (ch == '"')
        in_string = false;
      continue;
    }
    if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > kMaxJSONDepth) return true;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return false;
}

Val ParseJSON(Call& c, const Expr&, bool want_array, const char* fn) {
  Engine& eng = c.eng();
  std::string s = TextArg(c, "data");
  if (eng.Stopped()) return Null();
  if (JSONTooDeep(s)) return eng.FunctionFailed(fn, "JSON nested too deep");
  // Each element is counted as it is read; past the budget (or once the
  // context ended) the read stops where it is.
  struct Counter : JSONTextWatcher {
    Engine& eng;
    explicit Counter(Engine& e) : eng(e) {}
    bool Opened() override { return eng.Built(kNodeBytes + kContainerBytes); }
    bool Key(std::string_view key) override { return eng.Built(kMemberBytes + key.size()); }
    bool Scalar(const Value& v) override { return eng.Built(ValueBytes(v)); }
    bool Closed() override { return eng.CheckCancel(); }
  } counter(eng);
  JSONText read = ReadJSONText(s, counter);
  if (read.status == JSONText::kStopped || eng.Stopped()) return Null();
  if (read.status == JSONText::kInvalid) return eng.FunctionFailed(fn, "invalid JSON");
  if (want_array && !read.value.is_array()) return eng.FunctionFailed(fn, "not a JSON array");
  return Of(std::move(read.value));
}

Val ParseJSONFn(Call& c, const Expr& e) { return ParseJSON(c, e, false, "parse_json"); }
Val ParseJSONArray(Call& c, const Expr& e) { return ParseJSON(c, e, true, "parse_json_array"); }

Val Unhex(Call& c, const Expr&) {
  std::string s = TextArg(c, "string");
  if (s.size() % 2) return c.eng().FunctionFailed("unhex", "odd number of digits");
  if (!c.eng().Built(TextBytes(s.size() / 2))) return Null();
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    auto digit = [](char ch) {
      if (ch >= '0' && ch <= '9') return ch - '0';
      if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
      if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
      return -1;
    };
    int h = digit(s[i]), l = digit(s[i + 1]);
    if (h < 0 || l < 0) return c.eng().FunctionFailed("unhex", "not hexadecimal");
    out += static_cast<char>(h * 16 + l);
  }
  return Str(std::move(out));
}

Val Rot13(Call& c, const Expr&) {
  std::string s = TextArg(c, "string");
  for (char& ch : s) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>('a' + (ch - 'a' + 13) % 26);
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>('A' + (ch - 'A' + 13) % 26);
  }
  return Str(std::move(s));
}

Val Utf16(Call& c, const Expr&) {
  std::string s = TextArg(c, "string");
  if (!c.eng().Built(s.size())) return Null();
  std::u16string units;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    units.push_back(static_cast<char16_t>(static_cast<uint8_t>(s[i]) | (static_cast<uint8_t>(s[i + 1]) << 8)));
  while (!units.empty() && units.back() == 0) units.pop_back();
  if (!c.eng().Built(4 * units.size())) return Null();
  std::string out;
  icu::UnicodeString(units.data(), static_cast<int32_t>(units.size())).toUTF8String(out);
  return Built(c, std::move(out));
}

Val Utf16Encode(Call& c, const Expr&) {
  std::string in = TextArg(c, "string");
  if (!c.eng().Built(4 * in.size() + TextBytes(0))) return Null();
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(in);
  std::string out;
  for (int32_t i = 0; i < u.length(); ++i) {
    char16_t unit = u.charAt(i);
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
  }
  return Str(std::move(out));
}

Val Entropy(Call& c, const Expr&) {
  std::string s = TextArg(c, "string");
  if (s.empty()) return Of(Value(0.0));
  size_t counts[256] = {};
  for (unsigned char b : s) ++counts[b];
  double h = 0;
  for (size_t n : counts) {
    if (!n) continue;
    double p = static_cast<double>(n) / static_cast<double>(s.size());
    h -= p * std::log2(p);
  }
  return Of(Value(h));
}

Val Gunzip(Call& c, const Expr&) {
  std::string s = TextArg(c, "string");
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return c.eng().FunctionFailed("gunzip", "zlib failed");
  zs.next_in = reinterpret_cast<Bytef*>(s.data());
  zs.avail_in = static_cast<uInt>(s.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
    if (out.size() > kMaxBuiltText) {
      inflateEnd(&zs);
      return c.eng().FunctionFailed("gunzip", "result too large");
    }
    // Counted (and the context looked at) as it grows.
    if (!c.eng().Built(sizeof(buf) - zs.avail_out)) {
      inflateEnd(&zs);
      return Null();
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return c.eng().FunctionFailed("gunzip", "not a complete gzip stream");
  return Str(std::move(out));
}

// Ascii85 ('z' for four zero bytes; white space skipped; <~ ~> allowed).
Val Base85Decode(Call& c, const Expr&) {
  std::string s = TextArg(c, "string");
  if (s.rfind("<~", 0) == 0) s.erase(0, 2);
  if (s.size() >= 2 && s.compare(s.size() - 2, 2, "~>") == 0) s.erase(s.size() - 2);
  std::string out;
  uint64_t acc = 0;
  int n = 0;
  size_t counted = 0;
  for (char ch : s) {
    // 'z' gives four bytes for one: counted (and the context looked at)
    // as the output grows.
    if (out.size() - counted >= kWorkChunk) {
      if (!c.eng().Built(out.size() - counted)) return Null();
      counted = out.size();
    }
    if (std::isspace(static_cast<unsigned char>(ch))) continue;
    if (ch == 'z' && n == 0) {
      out.append(4, '\0');
      continue;
    }
    if (ch < '!' || ch > 'u') return c.eng().FunctionFailed("base85decode", "not base85");
    acc = acc * 85 + static_cast<uint64_t>(ch - '!');
    if (++n == 5) {
      if (acc > 0xFFFFFFFFu) return c.eng().FunctionFailed("base85decode", "not base85");
      for (int k = 3; k >= 0; --k) out += static_cast<char>((acc >> (8 * k)) & 0xFF);
      acc = 0;
      n = 0;
    }
  }
  if (n == 1) return c.eng().FunctionFailed("base85decode", "not base85");
  if (n > 1) {
    for (int k = n; k < 5; ++k) acc = acc * 85 + 84;
    for (int k = 0; k < n - 1; ++k) out += static_cast<char>((acc >> (8 * (3 - k))) & 0xFF);
  }
  if (!c.eng().Built(TextBytes(out.size() - counted))) return Null();
  return Str(std::move(out));
}

Val Xor(Call& c, const Expr&) {
  std::string s = TextArg(c, "string");
  std::string key = TextArg(c, "key");
  if (key.empty()) return Str(std::move(s));
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(s[i] ^ key[i % key.size()]);
  return Str(std::move(s));
}

// Files are hashed up to the size the file enricher hashes: one call
// reads at most this much before the query looks at its context again.
constexpr uint64_t kMaxHashedFileBytes = uint64_t{100} << 20;

// A path as a file name: a NUL byte would cut it short.
bool UsablePath(Call& c, std::string_view function, const std::string& path) {
  if (path.empty()) {
    c.eng().FunctionFailed(function, "no path given");
    return false;
  }
  if (path.find('\0') != std::string::npos) {
    c.eng().FunctionFailed(function, "path holds a NUL byte");
    return false;
  }
  return true;
}

// The digests of `path`'s bytes (accessor "data") or of the file it names
// (no accessor, "file" or "auto"), read the way the agent reads files named
// by events: non-blocking, regular files only, up to a size.
Val Hash(Call& c, const Expr&) {
  std::string accessor = c.String("accessor");
  std::string path = TextArg(c, "path");
  if (c.eng().Stopped()) return Null();
  utils::Hashes h;
  if (accessor == "data") {
    h = utils::HashBytes(path);
  } else if (accessor.empty() || accessor == "file" || accessor == "auto") {
    if (!UsablePath(c, "hash", path)) return Null();
    auto r = utils::CalculateFileHashes(path, {}, kMaxHashedFileBytes, nullptr);
    if (!r.ok()) {
      const runtime::Error& err = r.error();
      if (err.Is(utils::ErrFileTooLarge()))
        return c.eng().FunctionFailed("hash", path + ": file larger than " + BytesText(kMaxHashedFileBytes));
      if (err.Is(utils::ErrPathIsDirectory()) || err.Is(utils::ErrNotRegularFile()))
        return c.eng().FunctionFailed("hash", path + ": " + err.message());
      return c.eng().FunctionFailed("hash", err.message());
    }
    h = std::move(*r);
  } else {
    return c.eng().FunctionFailed("hash", "unknown accessor \"" + accessor + "\"");
  }
  Value out = Value::object();
  Value select = ListArg(c, "hashselect");
  auto want = [&](const char* name) {
    if (select.empty()) return true;
    for (const auto& s : select)
      if (s.is_string() && text::EqualFold(s.get_ref<const std::string&>(), name)) return true;
    return false;
  };
  if (want("MD5")) AppendMember(out, "MD5", h.MD5);
  if (want("SHA1")) AppendMember(out, "SHA1", h.SHA1);
  if (want("SHA256")) AppendMember(out, "SHA256", h.SHA256);
  if (!c.eng().Built(ValueBytes(out))) return Null();
  return Of(std::move(out));
}

// ---- random values

// A random integer in [0, range); with no range, or one not above 0, any
// non-negative int64. Drawn from the system's cryptographic source, without
// the bias a plain modulo would give.
Val Rand(Call& c, const Expr&) {
  auto draw = [&]() -> std::optional<uint64_t> {
    auto bytes = crypto::RandomBytes(sizeof(uint64_t));
    if (!bytes.ok()) return std::nullopt;
    uint64_t r = 0;
    std::memcpy(&r, bytes->data(), sizeof r);
    return r;
  };
  auto range = c.Int("range");
  std::optional<uint64_t> r = draw();
  if (!range || *range <= 0) {
    if (!r) return c.eng().FunctionFailed("rand", "random source failed");
    return Int(static_cast<int64_t>(*r >> 1));
  }
  const auto n = static_cast<uint64_t>(*range);
  // Draws below 2^64 mod n would make the low values likelier: drawn again
  // (fewer than one in two, whatever n).
  const uint64_t reject_below = (0 - n) % n;
  while (r && *r < reject_below) r = draw();
  if (!r) return c.eng().FunctionFailed("rand", "random source failed");
  return Int(static_cast<int64_t>(*r % n));
}

// A random (version 4) UUID as its lower-case text.
Val UuidFn(Call& c, const Expr&) {
  try {
    return Built(c, runtime::NewRandomUuid().ToString());
  } catch (const std::exception& e) {
    return c.eng().FunctionFailed("uuid", e.what());
  }
}

// ---- humanize

std::string Humanate(uint64_t s, double base, const char* const* sizes) {
  char buf[64];
  if (s < 10) {
    std::snprintf(buf, sizeof(buf), "%llu B", static_cast<unsigned long long>(s));
    return buf;
  }
  double e = std::floor(std::log(static_cast<double>(s)) / std::log(base));
  double val = std::floor(static_cast<double>(s) / std::pow(base, e) * 10 + 0.5) / 10;
  std::snprintf(buf, sizeof(buf), val < 10 ? "%.1f %s" : "%.0f %s", val, sizes[static_cast<int>(e)]);
  return buf;
}

std::string Comma(int64_t v) {
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string digits = std::to_string(mag);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return v < 0 ? "-" + out : out;
}

std::string RelTime(long double then, long double now) {
  using ld = long double;
  ld diff = now - then;
  const char* label = "ago";
  if (diff < 0) {
    diff = -diff;
    label = "from now";
  }
  const ld kSec = 1, kMin = 60, kHour = 3600, kDay = 86400, kWeek = 7 * kDay, kMonth = 30 * kDay, kYear = 12 * kMonth;
  struct Mag {
    ld d;
    const char* fmt;
    ld div;
  };
  const Mag mags[] = {
      {kSec, "now", 0},
      {2 * kSec, "1 second %s", 0},
      {kMin, "%d seconds %s", kSec},
      {2 * kMin, "1 minute %s", 0},
      {kHour, "%d minutes %s", kMin},
      {2 * kHour, "1 hour %s", 0},
      {kDay, "%d hours %s", kHour},
      {2 * kDay, "1 day %s", 0},
      {kWeek, "%d days %s", kDay},
      {2 * kWeek, "1 week %s", 0},
      {kMonth, "%d weeks %s", kWeek},
      {2 * kMonth, "1 month %s", 0},
      {kYear, "%d months %s", kMonth},
      {18 * kMonth, "1 year %s", 0},
      {2 * kYear, "2 years %s", 0},
      {37 * kYear, "%d years %s", kYear},
  };
  char buf[64];
  for (const auto& m : mags) {
    if (diff < m.d) {
      if (m.div == 0)
        std::snprintf(buf, sizeof(buf), m.fmt, label);
      else
        std::snprintf(buf, sizeof(buf), m.fmt, static_cast<int>(diff / m.div), label);
      return buf;
    }
  }
  return std::string("a long while ") + label;
}

Val Humanize(Call& c, const Expr&) {
  static const char* const kSI[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  static const char* const kIEC[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  auto uarg = [&](const char* name) -> uint64_t {
    auto n = AsNumber(*c.Get(name));
    if (!n) return 0;
    double d = ToDouble(*n);
    return d <= 0 || !std::isfinite(d) ? 0 : static_cast<uint64_t>(std::min(d, 1.8e19));
  };
  if (c.Has("bytes")) return Str(Humanate(uarg("bytes"), 1000, kSI));
  if (c.Has("ibytes")) return Str(Humanate(uarg("ibytes"), 1024, kIEC));
  if (c.Has("comma")) return Str(Comma(c.Int("comma").value_or(0)));
  if (c.Has("time")) {
    auto t = FromEpoch(*c.Get("time"));
    if (!t) return c.eng().FunctionFailed("humanize", "not a time");
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count();
    return Str(RelTime(static_cast<long double>(t->sec) + t->nsec / 1e9L, static_cast<long double>(now) / 1e9L));
  }
  return Null();
}

// ---- paths, types, versions, logging, host

Val Basename(Call& c, const Expr&) {
  std::string p = TextArg(c, "path");
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos || p == "/") return Str(p.empty() ? "." : p);
  return Built(c, p.substr(slash + 1));
}

Val Dirname(Call& c, const Expr&) {
  std::string p = TextArg(c, "path");
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return Str(".");
  if (slash == 0) return Str("/");
  return Built(c, p.substr(0, slash));
}

Val PathJoin(Call& c, const Expr&) {
  Value parts = ListArg(c, "components");
  std::string sep = c.String("sep", "/");
  std::string out;
  for (const auto& p : parts) {
    std::string s = ToText(p);
    if (s.empty()) continue;
    if (!out.empty() && !sep.empty()) {
      while (!out.empty() && out.size() >= sep.size() && out.compare(out.size() - sep.size(), sep.size(), sep) == 0)
        out.erase(out.size() - sep.size());
      while (s.compare(0, sep.size(), sep) == 0) s.erase(0, sep.size());
      out += sep;
    }
    out += s;
  }
  return Built(c, std::move(out));
}

Val Typeof(Call& c, const Expr&) {
  std::string out = "<nil>";
  bool first = true;
  c.ForEach([&](const std::string&, Val v) {
    if (first) out = TypeName(*v);
    first = false;
  });
  return Str(std::move(out));
}

Val Version(Call& c, const Expr&) {
  if (c.Has("function")) return FindBuiltinFunction(c.String("function")) ? Int(1) : Null();
  std::string p = c.String("plugin");
  if (FindBuiltinPlugin(p) || c.eng().registry().HasPlugin(p)) return Int(1);
  return Null();
}

Val Log(Call& c, const Expr&) {
  std::string message = c.String("message");
  int64_t dedup = c.Int("dedup").value_or(60);
  if (dedup >= 0 && c.eng().Deduplicated(message)) return Bool(true);
  std::string text = message;
  if (c.Has("args")) {
    Val a = c.Get("args");
    text = GoFormat(message, a->is_array() ? *a : Value::array({*a}), kMaxLoggedText);
  }
  if (!c.eng().Built(TextBytes(text.size()))) return Null();
  // A log line stays a line: a long text is cut, its characters whole.
  text.resize(text::Utf8Prefix(text, kMaxLoggedText).size());
  std::string level = c.String("level", "INFO");
  auto entry = text::EqualFold(level, "ERROR")   ? logging::Error()
               : text::EqualFold(level, "WARN")  ? logging::Warn()
               : text::EqualFold(level, "DEBUG") ? logging::Debug()
                                                 : logging::Info();
  entry.Str("query_log", text).Msg("Query log");
  return Bool(true);
}

Val InfoFn(Call& c, const Expr&) {
  c.eng().NoteTimestamp();
  return Of(HostInfoRow());
}

}  // namespace

runtime::Result<std::shared_ptr<const TimeZone>> Engine::Zone(const std::string& name) {
  auto it = zones_.find(name);
  if (it != zones_.end()) return it->second;
  auto zone = TimeZone::Load(name);
  // Names too long to be zones are refused without being kept.
  if (zones_.size() < kMaxZones && name.size() <= TimeZone::kMaxNameBytes) zones_.emplace(name, zone);
  return zone;
}

const std::vector<BuiltinFunction>& BuiltinFunctions() {
  static const std::vector<BuiltinFunction> kTable = {
      {"format", Format, {"format", "args"}},
      {"now", Now, {"ns"}},
      {"timestamp", TimestampFn, {"epoch", "string", "format", "winfiletime", "cocoatime", "mactime"}},
      {"timestamp_format", TimestampFormat, {"time", "format"}},
      {"upcase", Upcase, {"string"}},
      {"lowcase", Lowcase, {"string"}},
      {"len", Len, {"list"}},
      {"split", Split, {"string", "sep", "sep_string"}},
      {"join", Join, {"array", "sep"}},
      {"str", StrFn, {"str"}},
      {"int", IntFn, {"int"}},
      {"atoi", Atoi, {"string"}},
      {"parse_float", ParseFloat, {"string"}},
      {"if", If, {"condition", "then", "else"}},
      {"get", Get, {"item", "member", "field", "default"}},
      {"set", Set, {"item", "field", "value"}},
      {"dict", Dict, {}, true},
      {"array", Array, {}, true},
      {"to_dict", ToDict, {"item"}},
      {"items", Items, {"item"}},
      {"count", Count, {"items"}, false, true},
      {"sum", Sum, {"item"}, false, true},
      {"min", Min, {"item", "items"}, false, true},
      {"max", Max, {"item", "items"}, false, true},
      {"enumerate", Enumerate, {"items"}, false, true},
      {"rate", Rate, {"x", "y"}, false, true},
      {"all", All, {"items", "filter", "regex"}},
      {"any", Any, {"items", "filter", "regex"}},
      {"filter", Filter, {"list", "regex", "condition"}},
      {"slice", SliceFn, {"list", "start", "end"}},
      {"eval", Eval_, {"func"}},
      {"regex_replace", RegexReplace, {"source", "re", "replace", "replace_lambda"}},
      {"regex_transform", RegexTransform, {"source", "map", "key"}},
      {"parse_string_with_regex", ParseStringWithRegex, {"string", "regex"}},
      {"strip", Strip, {"string", "prefix", "suffix"}},
      {"substr", Substr, {"str", "start", "end"}},
      {"humanize", Humanize, {"bytes", "ibytes", "comma", "time"}},
      {"base64encode", Base64Encode, {"string"}},
      {"base64decode", Base64Decode, {"string"}},
      {"serialize", SerializeFn, {"item", "format"}},
      {"encode", Encode, {"string", "type"}},
      {"parse_json", ParseJSONFn, {"data"}},
      {"parse_json_array", ParseJSONArray, {"data"}},
      {"unhex", Unhex, {"string"}},
      {"rot13", Rot13, {"string"}},
      {"utf16", Utf16, {"string"}},
      {"utf16_encode", Utf16Encode, {"string"}},
      {"entropy", Entropy, {"string"}},
      {"gunzip", Gunzip, {"string"}},
      {"base85decode", Base85Decode, {"string"}},
      {"xor", Xor, {"string", "key"}},
      {"hash", Hash, {"path", "accessor", "hashselect"}},
      {"rand", Rand, {"range"}},
      {"uuid", UuidFn, {}},
      {"typeof", Typeof, {}, true},
      {"basename", Basename, {"path"}},
      {"dirname", Dirname, {"path"}},
      {"path_join", PathJoin, {"components", "sep"}},
      {"version", Version, {"function", "plugin"}},
      {"log", Log, {"message", "args", "level", "dedup"}},
      {"info", InfoFn, {}},
  };
  return kTable;
}

const BuiltinFunction* FindBuiltinFunction(std::string_view name) {
  static const std::unordered_map<std::string_view, const BuiltinFunction*> kIndex = [] {
    std::unordered_map<std::string_view, const BuiltinFunction*> m;
    for (const auto& f : BuiltinFunctions()) m.emplace(f.name, &f);
    return m;
  }();
  auto it = kIndex.find(name);
  return it != kIndex.end() ? it->second : nullptr;
}

}  // namespace vql
