#include "query/vql/value.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "kit/text/ascii.h"
#include "query/vql/timefmt.h"

namespace vql {
namespace {

constexpr uint8_t kTimestampSubtype = 't';

using long_double = long double;

bool IsInt(const Value& v) { return v.type() == Value::value_t::number_integer; }
bool IsUint(const Value& v) { return v.type() == Value::value_t::number_unsigned; }
bool IsFloat(const Value& v) { return v.type() == Value::value_t::number_float; }

int Sign(long_double a, long_double b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Exact comparison of two numbers (all three kinds), NaN aside.
int CompareNumbersExact(const Value& a, const Value& b) {
  if (IsInt(a) && IsInt(b)) {
    int64_t x = a.get<int64_t>(), y = b.get<int64_t>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (IsUint(a) && IsUint(b)) {
    uint64_t x = a.get<uint64_t>(), y = b.get<uint64_t>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (IsInt(a) && IsUint(b)) {
    int64_t x = a.get<int64_t>();
    if (x < 0) return -1;
    uint64_t ux = static_cast<uint64_t>(x), y = b.get<uint64_t>();
    return ux < y ? -1 : (ux > y ? 1 : 0);
  }
  if (IsUint(a) && IsInt(b)) return -CompareNumbersExact(b, a);
  // A float on one side: long double holds every int64, uint64 and double
  // exactly on the machines the agent runs on.
  auto ld = [](const Value& v) -> long_double {
    if (IsInt(v)) return static_cast<long_double>(v.get<int64_t>());
    if (IsUint(v)) return static_cast<long_double>(v.get<uint64_t>());
    return static_cast<long_double>(v.get<double>());
  };
  return Sign(ld(a), ld(b));
}

bool IsNaN(const Value& v) { return IsFloat(v) && std::isnan(v.get<double>()); }

long_double TimestampLD(Timestamp t) { return static_cast<long_double>(t.sec) + t.nsec / 1e9L; }

int CompareTimestamps(Timestamp a, Timestamp b) {
  if (a.sec != b.sec) return a.sec < b.sec ? -1 : 1;
  return a.nsec < b.nsec ? -1 : (a.nsec > b.nsec ? 1 : 0);
}

// The number a timestamp is compared with, as a long double (NaN when the
// value is not a number).
long_double NumberLD(const Value& v) {
  if (IsInt(v)) return static_cast<long_double>(v.get<int64_t>());
  if (IsUint(v)) return static_cast<long_double>(v.get<uint64_t>());
  if (IsFloat(v)) return static_cast<long_double>(v.get<double>());
  return std::numeric_limits<long_double>::quiet_NaN();
}

// A text that reads wholly as a number (decimal integer or float).
std::optional<Value> ParseNumberText(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  std::string_view digits = s.front() == '+' ? s.substr(1) : s;
  int64_t i = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
  if (ec == std::errc() && p == digits.data() + digits.size()) return Value(i);
  double d = 0;
  auto [p2, ec2] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (ec2 == std::errc() && p2 == digits.data() + digits.size()) return Value(d);
  return std::nullopt;
}

// Seconds of a text naming an instant: a number of epoch seconds or a
// date and time. Used when a timestamp meets a string.
std::optional<long_double> TextSeconds(const std::string& s);

int ClassRank(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean:
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return 0;
    case Value::value_t::binary:
      return IsTimestamp(v) ? 0 : 5;
    case Value::value_t::string:
      return 1;
    case Value::value_t::array:
      return 2;
    case Value::value_t::object:
      return 3;
    default:
      return 4;  // null (and discarded)
  }
}

// A numeric-class value as a long double; NaN sorts above every number.
long_double NumericKey(const Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (IsTimestamp(v)) return TimestampLD(GetTimestamp(v));
  return NumberLD(v);
}

void AppendShortestFloat(double d, std::string& out) {
  // Go's %v of a float64: the shortest digits, in %e form when the
  // exponent is below -4 or at least 6 (strconv's 'g' with precision -1).
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = !sci.empty() && sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (neg) out.push_back('-');
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int ae = exp < 0 ? -exp : exp;
    if (ae < 10) out.push_back('0');
    out += std::to_string(ae);
    return;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out.push_back('.');
    out.append(digits, int_len, std::string::npos);
  }
}

}  // namespace

// ---- timestamps

Value MakeTimestamp(Timestamp t) {
  std::vector<uint8_t> bytes(12);
  std::memcpy(bytes.data(), &t.sec, 8);
  std::memcpy(bytes.data() + 8, &t.nsec, 4);
  return Value::binary(std::move(bytes), kTimestampSubtype);
}

bool IsTimestamp(const Value& v) {
  if (!v.is_binary()) return false;
  const auto& b = v.get_binary();
  return b.has_subtype() && b.subtype() == kTimestampSubtype && b.size() == 12;
}

Timestamp GetTimestamp(const Value& v) {
  const auto& b = v.get_binary();
  Timestamp t;
  std::memcpy(&t.sec, b.data(), 8);
  std::memcpy(&t.nsec, b.data() + 8, 4);
  return t;
}

Value TimestampSeconds(Timestamp t) {
  if (t.nsec == 0) return Value(t.sec);
  return Value(static_cast<double>(t.sec) + t.nsec / 1e9);
}

// ---- rules

bool TextIsTrue(std::string_view s) { return s == "Y" || s == "y" || s == "true" || s == "True"; }

bool Truthy(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return false;
    case Value::value_t::boolean:
      return v.get<bool>();
    case Value::value_t::number_integer:
      return v.get<int64_t>() > 0;
    case Value::value_t::number_unsigned:
      return v.get<uint64_t>() > 0;
    case Value::value_t::number_float:
      return v.get<double>() > 0;  // NaN is false
    case Value::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object:
      return !v.empty();
    case Value::value_t::binary:
      if (IsTimestamp(v)) {
        Timestamp t = GetTimestamp(v);
        return !(t.sec == kZeroTimeSeconds && t.nsec == 0);
      }
      return !v.get_binary().empty();
    default:
      return false;
  }
}

bool Equal(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (IsNaN(a) || IsNaN(b)) return false;
    return CompareNumbersExact(a, b) == 0;
  }
  if (IsTimestamp(a) || IsTimestamp(b)) {
    if (IsTimestamp(a) && IsTimestamp(b)) return CompareTimestamps(GetTimestamp(a), GetTimestamp(b)) == 0;
    const Value& t = IsTimestamp(a) ? a : b;
    const Value& o = IsTimestamp(a) ? b : a;
    if (!o.is_number()) return false;
    return TimestampLD(GetTimestamp(t)) == NumberLD(o);
  }
  if (a.is_boolean() && b.is_string()) return a.get<bool>() == TextIsTrue(b.get_ref<const std::string&>());
  if (a.is_string() && b.is_boolean()) return Equal(b, a);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!Equal(a[i], b[i])) return false;
      return true;
    }
    case Value::value_t::object: {
      if (a.size() != b.size()) return false;
      // Same order first (the usual case), else a look-up per key.
      auto ia = a.begin();
      auto ib = b.begin();
      bool same_order = true;
      for (; ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key()) {
          same_order = false;
          break;
        }
        if (!Equal(*ia, *ib)) return false;
      }
      if (same_order) return true;
      if (a.size() >= ValueIndex::kMinEntries) {
        ValueIndex idx(b);
        for (auto it = a.begin(); it != a.end(); ++it) {
          const Value* found = idx.Exact(it.key());
          if (!found || !Equal(*it, *found)) return false;
        }
        return true;
      }
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto found = b.find(it.key());
        if (found == b.end() || !Equal(*it, *found)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

namespace {

std::optional<long_double> TextSeconds(const std::string& s) {
  if (auto n = ParseNumberText(s)) return NumberLD(*n);
  auto t = ParseTimeText(s);
  if (!t) return std::nullopt;
  return TimestampLD(*t);
}

std::optional<int> CompareAsNumbers(const Value& a, const Value& b) {
  auto x = AsNumber(a);
  auto y = AsNumber(b);
  if (!x || !y || IsNaN(*x) || IsNaN(*y)) return std::nullopt;
  return CompareNumbersExact(*x, *y);
}

}  // namespace

std::optional<int> Compare(const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return std::nullopt;
  if (a.is_number() && b.is_number()) {
    if (IsNaN(a) || IsNaN(b)) return std::nullopt;
    return CompareNumbersExact(a, b);
  }
  if (a.is_string() && b.is_string()) {
    int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (IsTimestamp(a) || IsTimestamp(b)) {
    if (IsTimestamp(a) && IsTimestamp(b)) return CompareTimestamps(GetTimestamp(a), GetTimestamp(b));
    const bool ts_left = IsTimestamp(a);
    const Value& o = ts_left ? b : a;
    long_double t = TimestampLD(GetTimestamp(ts_left ? a : b));
    long_double other;
    if (o.is_number()) {
      other = NumberLD(o);
    } else if (o.is_string()) {
      auto secs = TextSeconds(o.get_ref<const std::string&>());
      if (!secs) return std::nullopt;
      other = *secs;
    } else {
      return std::nullopt;
    }
    if (std::isnan(other)) return std::nullopt;
    int c = Sign(t, other);
    return ts_left ? c : -c;
  }
  if (a.is_object() && b.is_object()) return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  if (a.is_array() && b.is_array()) {
    if (a.empty() || b.empty()) return a.empty() && b.empty() ? 0 : (a.empty() ? -1 : 1);
    return Compare(a[0], b[0]);
  }
  if (a.is_array() || b.is_array() || a.is_object() || b.is_object()) return std::nullopt;
  return CompareAsNumbers(a, b);
}

int SortCompare(const Value& a, const Value& b) {
  int ra = ClassRank(a), rb = ClassRank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 0: {
      if (a.is_number() && b.is_number() && !IsNaN(a) && !IsNaN(b)) return CompareNumbersExact(a, b);
      if (IsTimestamp(a) && IsTimestamp(b)) return CompareTimestamps(GetTimestamp(a), GetTimestamp(b));
      long_double x = NumericKey(a), y = NumericKey(b);
      bool nx = std::isnan(x), ny = std::isnan(y);
      if (nx || ny) return nx == ny ? 0 : (nx ? 1 : -1);
      return Sign(x, y);
    }
    case 1: {
      int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case 2:
      if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
      return SortCompare(a[0], b[0]);
    case 3:
      return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
    default:
      return 0;
  }
}

void AppendGroupKey(const Value& v, std::string& out) {
  switch (v.type()) {
    case Value::value_t::null:
      out += 'z';
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "b1" : "b0";
      return;
    case Value::value_t::number_integer:
      out += 'i';
      out += std::to_string(v.get<int64_t>());
      out += ';';
      return;
    case Value::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      out += 'i';
      out += std::to_string(u);
      out += ';';
      return;
    }
    case Value::value_t::number_float: {
      double d = v.get<double>();
      if (std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
        out += 'i';
        out += std::to_string(static_cast<int64_t>(d));
        out += ';';
        return;
      }
      if (d >= 9.2233720368547758e18 && d < 1.8446744073709552e19 && std::trunc(d) == d) {
        out += 'i';
        out += std::to_string(static_cast<uint64_t>(d));
        out += ';';
        return;
      }
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::hex);
      out += 'f';
      out.append(buf, r.ptr);
      out += ';';
      return;
    }
    case Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      out += 's';
      out += std::to_string(s.size());
      out += ':';
      out += s;
      return;
    }
    case Value::value_t::array:
      out += 'a';
      out += std::to_string(v.size());
      out += '[';
      for (const auto& e : v) AppendGroupKey(e, out);
      out += ']';
      return;
    case Value::value_t::object: {
      std::vector<std::pair<std::string_view, const Value*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &*it);
      std::sort(members.begin(), members.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      out += 'd';
      out += std::to_string(members.size());
      out += '{';
      for (const auto& [k, val] : members) {
        out += std::to_string(k.size());
        out += ':';
        out += k;
        AppendGroupKey(*val, out);
      }
      out += '}';
      return;
    }
    case Value::value_t::binary:
      if (IsTimestamp(v)) {
        Timestamp t = GetTimestamp(v);
        out += 't';
        out += std::to_string(t.sec);
        out += '.';
        out += std::to_string(t.nsec);
        out += ';';
        return;
      }
      out += 'x';
      out += std::to_string(v.get_binary().size());
      out += ':';
      out.append(v.get_binary().begin(), v.get_binary().end());
      return;
    default:
      out += '?';
      return;
  }
}

std::string ToJSON(const Value& v) {
  if (!v.is_array() && !v.is_object() && !v.is_binary()) return v.dump(-1, ' ', false, Value::error_handler_t::replace);
  Value copy = v;
  Export(copy);
  return copy.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string ToText(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "";
    case Value::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Value::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Value::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Value::value_t::number_float: {
      std::string out;
      AppendShortestFloat(v.get<double>(), out);
      return out;
    }
    case Value::value_t::string:
      return v.get<std::string>();
    case Value::value_t::binary:
      if (IsTimestamp(v)) return FormatTimestamp(GetTimestamp(v));
      return std::string(v.get_binary().begin(), v.get_binary().end());
    default:
      return ToJSON(v);
  }
}

std::string TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "<nil>";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
      return "int64";
    case Value::value_t::number_unsigned:
      return "uint64";
    case Value::value_t::number_float:
      return "float64";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "[]interface {}";
    case Value::value_t::object:
      return "*ordereddict.Dict";
    case Value::value_t::binary:
      return IsTimestamp(v) ? "time.Time" : "[]uint8";
    default:
      return "<nil>";
  }
}

double ToDouble(const Value& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (IsTimestamp(v)) {
    Timestamp t = GetTimestamp(v);
    return static_cast<double>(t.sec) + t.nsec / 1e9;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

std::optional<Value> AsNumber(const Value& v) {
  if (v.is_number()) return v;
  if (v.is_boolean()) return Value(static_cast<int64_t>(v.get<bool>() ? 1 : 0));
  if (IsTimestamp(v)) return TimestampSeconds(GetTimestamp(v));
  if (v.is_string()) return ParseNumberText(v.get_ref<const std::string&>());
  return std::nullopt;
}

void Export(Value& v) {
  switch (v.type()) {
    case Value::value_t::array:
      for (auto& e : v) Export(e);
      return;
    case Value::value_t::object:
      for (auto& [k, e] : v.items()) Export(e);
      return;
    case Value::value_t::binary:
      if (IsTimestamp(v)) v = FormatTimestamp(GetTimestamp(v));
      return;
    default:
      return;
  }
}

namespace {

// A stack of values still to visit: in place for the few of a row, on the
// heap past that.
template <typename T>
class WalkStack {
 public:
  void Push(T t) {
    if (n_ < kInline) {
      inline_[n_++] = t;
    } else {
      spill_.push_back(t);
    }
  }
  bool Empty() const { return n_ == 0 && spill_.empty(); }
  T Pop() {
    if (!spill_.empty()) {
      T t = spill_.back();
      spill_.pop_back();
      return t;
    }
    return inline_[--n_];
  }

 private:
  static constexpr size_t kInline = 32;
  T inline_[kInline];
  size_t n_ = 0;
  std::vector<T> spill_;
};

}  // namespace

ValueSize Measure(const Value& v) {
  ValueSize out;
  WalkStack<std::pair<const Value*, size_t>> todo;
  todo.Push({&v, 1});
  while (!todo.Empty()) {
    auto [x, depth] = todo.Pop();
    out.depth = std::max(out.depth, depth);
    switch (x->type()) {
      case Value::value_t::string:
        out.bytes += TextBytes(x->get_ref<const std::string&>().size());
        break;
      case Value::value_t::array:
        out.bytes += kNodeBytes + kContainerBytes;
        for (const auto& e : *x) todo.Push({&e, depth + 1});
        break;
      case Value::value_t::object:
        out.bytes += kNodeBytes + kContainerBytes;
        for (auto it = x->begin(); it != x->end(); ++it) {
          out.bytes += kMemberBytes + it.key().size();
          todo.Push({&*it, depth + 1});
        }
        break;
      case Value::value_t::binary:
        out.bytes += kNodeBytes + kContainerBytes + x->get_binary().size();
        break;
      default:
        out.bytes += kNodeBytes;
        break;
    }
  }
  return out;
}

namespace {

// What each byte of a text may take in JSON.
constexpr std::array<uint8_t, 256> kJSONBytes = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 ? 6 : (c == '"' || c == '\\') ? 2 : c >= 0x80 ? 3 : 1;
  return t;
}();

size_t JSONTextBound(std::string_view s) {
  size_t n = 2;
  for (unsigned char ch : s) n += kJSONBytes[ch];
  return n;
}

}  // namespace

size_t JSONBound(const Value& v) {
  size_t n = 0;
  WalkStack<const Value*> todo;
  todo.Push(&v);
  while (!todo.Empty()) {
    const Value* x = todo.Pop();
    switch (x->type()) {
      case Value::value_t::string:
        n += JSONTextBound(x->get_ref<const std::string&>());
        break;
      case Value::value_t::array:
        n += 2 + x->size();
        for (const auto& e : *x) todo.Push(&e);
        break;
      case Value::value_t::object:
        n += 2 + x->size();
        for (auto it = x->begin(); it != x->end(); ++it) {
          n += JSONTextBound(it.key()) + 1;
          todo.Push(&*it);
        }
        break;
      case Value::value_t::binary:
        // A timestamp's text, or the writer's form of other bytes.
        n += 64 + 4 * x->get_binary().size();
        break;
      default:
        n += 32;  // numbers, booleans and null are shorter
        break;
    }
  }
  return n;
}

void AppendMember(Value& object, std::string key, Value v) {
  auto& members = object.get_ref<Value::object_t&>();
  // ordered_map is a vector of pairs: appending skips its linear look-up.
  static_cast<Value::object_t::Container&>(members).emplace_back(std::move(key), std::move(v));
}

// ---- index

ValueIndex::ValueIndex(const Value& v) {
  if (v.is_object()) {
    members_ = &static_cast<const Members&>(v.get_ref<const Value::object_t&>());
    keys_ = std::unordered_set<size_t, KeyHash, KeyEqual>(members_->size(), KeyHash{members_}, KeyEqual{members_});
    for (size_t i = 0; i < members_->size(); ++i) keys_.insert(i);  // the first of equal keys wins
    return;
  }
  if (!v.is_array()) return;
  strings_.reserve(v.size());
  for (const auto& e : v) {
    switch (e.type()) {
      case Value::value_t::null:
        has_null_ = true;
        break;
      case Value::value_t::boolean:
        (e.get<bool>() ? has_true_ : has_false_) = true;
        break;
      case Value::value_t::string: {
        const auto& s = e.get_ref<const std::string&>();
        strings_.insert(s);
        (TextIsTrue(s) ? has_true_text_ : has_other_text_) = true;
        break;
      }
      case Value::value_t::number_integer:
        ints_.insert(e.get<int64_t>());
        break;
      case Value::value_t::number_unsigned: {
        uint64_t u = e.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          ints_.insert(static_cast<int64_t>(u));
        else
          bigs_.insert(u);
        break;
      }
      case Value::value_t::number_float: {
        double d = e.get<double>();
        if (std::isnan(d)) break;  // equal to nothing
        if (std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
          ints_.insert(static_cast<int64_t>(d));
        else if (std::trunc(d) == d && d >= 9.2233720368547758e18 && d < 1.8446744073709552e19)
          bigs_.insert(static_cast<uint64_t>(d));
        else
          floats_.insert(d);
        break;
      }
      default:
        if (IsTimestamp(e)) {
          Timestamp t = GetTimestamp(e);
          if (t.nsec == 0)
            ts_seconds_.insert(t.sec);
          else
            has_ts_fraction_ = true;
        }
        scanned_.push_back(&e);
        break;
    }
  }
}

bool ValueIndex::Contains(const Value& x) const {
  auto scan = [&] {
    for (const Value* e : scanned_)
      if (Equal(x, *e)) return true;
    return false;
  };
  switch (x.type()) {
    case Value::value_t::null:
      return has_null_;
    case Value::value_t::boolean:
      return x.get<bool>() ? (has_true_ || has_true_text_) : (has_false_ || has_other_text_);
    case Value::value_t::string: {
      const auto& s = x.get_ref<const std::string&>();
      if (strings_.count(s)) return true;
      return TextIsTrue(s) ? has_true_ : has_false_;
    }
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: {
      bool whole = false;
      int64_t i = 0;
      if (IsInt(x)) {
        whole = true;
        i = x.get<int64_t>();
      } else if (IsUint(x)) {
        uint64_t u = x.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return bigs_.count(u) > 0;
        whole = true;
        i = static_cast<int64_t>(u);
      } else {
        double d = x.get<double>();
        if (std::isnan(d)) return false;
        if (std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
          whole = true;
          i = static_cast<int64_t>(d);
        } else if (std::trunc(d) == d && d >= 9.2233720368547758e18 && d < 1.8446744073709552e19) {
          return bigs_.count(static_cast<uint64_t>(d)) > 0;
        } else {
          if (floats_.count(d)) return true;
          return has_ts_fraction_ && scan();
        }
      }
      if (whole && (ints_.count(i) || ts_seconds_.count(i))) return true;
      return false;
    }
    default:
      // Lists, dicts and timestamps: compared with every element that
      // could equal them.
      if (IsTimestamp(x)) {
        Timestamp t = GetTimestamp(x);
        if (t.nsec == 0 && (ints_.count(t.sec) || ts_seconds_.count(t.sec))) return true;
        if (t.nsec != 0 && floats_.count(static_cast<double>(t.sec) + t.nsec / 1e9)) return true;
      }
      return scan();
  }
}

size_t ValueIndex::KeyHash::operator()(size_t pos) const {
  return std::hash<std::string_view>()((*members)[pos].first);
}
size_t ValueIndex::KeyHash::operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
bool ValueIndex::KeyEqual::operator()(size_t a, size_t b) const { return (*members)[a].first == (*members)[b].first; }
bool ValueIndex::KeyEqual::operator()(std::string_view a, size_t b) const { return a == (*members)[b].first; }
bool ValueIndex::KeyEqual::operator()(size_t a, std::string_view b) const { return (*members)[a].first == b; }

std::optional<size_t> ValueIndex::ExactPosition(std::string_view key) const {
  if (!members_) return std::nullopt;
  auto it = keys_.find(key);
  if (it == keys_.end()) return std::nullopt;
  return *it;
}

const Value* ValueIndex::Exact(std::string_view key) const {
  auto pos = ExactPosition(key);
  return pos ? &(*members_)[*pos].second : nullptr;
}

const Value* ValueIndex::Member(std::string_view key) const {
  if (auto pos = ExactPosition(key)) return &(*members_)[*pos].second;
  if (!members_) return nullptr;
  // In the dict's order, so the first of names equal but for case wins, as
  // a look-up without the index finds it.
  std::call_once(folded_once_, [this] {
    for (size_t i = 0; i < members_->size(); ++i) folded_.emplace(text::AsciiLower((*members_)[i].first), i);
    folded_built_ = true;
  });
  auto f = folded_.find(text::AsciiLower(key));
  return f != folded_.end() ? &(*members_)[f->second].second : nullptr;
}

void ValueIndex::Added() {
  size_t pos = members_->size() - 1;
  keys_.insert(pos);
  if (folded_built_) folded_.emplace(text::AsciiLower((*members_)[pos].first), pos);
}

}  // namespace vql
