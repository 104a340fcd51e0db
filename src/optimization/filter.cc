#include "optimization/filter.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <variant>

namespace optimization {

namespace {

bool IsInteger(ValueType t) {
  return t == ValueType::kInt64 || t == ValueType::kUint64 || t == ValueType::kUint32 || t == ValueType::kUint16;
}
bool IsFloat(ValueType t) { return t == ValueType::kFloat32 || t == ValueType::kFloat64; }

// Types whose values can be compared for equality at all.
inline bool AdmitsEquality(ValueType t) {
  switch (t) {
    case ValueType::kStringList:
    case ValueType::kAnyMap:
    case ValueType::kStringMap:
    case ValueType::kArray:
    case ValueType::kObject:
      return false;
    default:
      return true;
  }
}

// Equality of two texts; short ones (most field values) are compared here
// rather than through a library call.
[[gnu::always_inline]] inline bool TextEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() > 32) return a == b;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Same type and equal values.
[[gnu::always_inline]] inline bool Equal(const Value& a, const Value& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case ValueType::kNone:
      return true;
    case ValueType::kBool:
      return a.b == b.b;
    case ValueType::kInt64:
      return a.i == b.i;
    case ValueType::kUint64:
    case ValueType::kUint32:
    case ValueType::kUint16:
      return a.u == b.u;
    case ValueType::kFloat32:
    case ValueType::kFloat64:
      return a.f == b.f;
    case ValueType::kString:
    case ValueType::kOutcome:
    case ValueType::kNetworkDirection:
      return TextEqual(a.text, b.text);
    case ValueType::kRecord:
    case ValueType::kRecordList:
      return a.p == b.p;
    default:
      return false;  // lists and maps have no equality
  }
}

// <0, 0, >0 for two values of the same orderable basic kind; `ok` false
// for any other pairing.
[[gnu::always_inline]] inline int Compare(const Value& a, const Value& b, bool& ok) {
  ok = false;
  if (a.type == ValueType::kNone) return 0;
  ValueType k = BasicKind(a.type);
  if (k != BasicKind(b.type)) return 0;
  // Unsigned integers of different widths are different kinds.
  if (IsInteger(k) || IsFloat(k) || k == ValueType::kString) ok = true;
  switch (k) {
    case ValueType::kInt64:
      return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
    case ValueType::kUint64:
    case ValueType::kUint32:
    case ValueType::kUint16:
      return a.u < b.u ? -1 : a.u > b.u ? 1 : 0;
    case ValueType::kFloat32:
    case ValueType::kFloat64:
      if (std::isnan(a.f) || std::isnan(b.f)) {
        ok = false;  // no order holds with NaN
        return 0;
      }
      return a.f < b.f ? -1 : a.f > b.f ? 1 : 0;
    case ValueType::kString: {
      int c = a.text.compare(b.text);
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    default:
      return 0;
  }
}

std::string FormatDouble(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

std::string FormatDynamicNumber(const json::Value& v) {
  if (auto p = json::IntIf(v)) return std::to_string(*p);
  if (auto p = v.get_ptr<const uint64_t*>()) return std::to_string(*p);
  if (auto p = v.get_ptr<const double*>()) return FormatDouble(*p);
  return "";
}

const runtime::Error& ErrCannotConvert() {
  static const runtime::Error e = runtime::Error::New("value type does not match field type and cannot be converted");
  return e;
}

runtime::Error NotRepresentable(const json::Value& v, const FieldType& t) {
  return runtime::Error::New("value " + FormatDynamicNumber(v) + " cannot be represented in field type " + t.Name());
}

// An integer value for an integer field in [lo, hi] (as signed or
// unsigned); a float must be integral. Anything else is refused rather
// than wrapped, which would silently match unrelated events.
struct Int128ish {
  bool negative = false;
  uint64_t magnitude = 0;
};

bool IntegralOf(const json::Value& v, Int128ish& out) {
  if (auto p = json::IntIf(v)) {
    out.negative = *p < 0;
    out.magnitude = *p < 0 ? 0 - static_cast<uint64_t>(*p) : static_cast<uint64_t>(*p);
    return true;
  }
  if (auto p = v.get_ptr<const uint64_t*>()) {
    out = {false, *p};
    return true;
  }
  auto q = v.get_ptr<const double*>();
  if (q == nullptr) return false;
  const double d = *q;
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  if (d >= 18446744073709551616.0 || d <= -18446744073709551616.0) return false;
  out.negative = d < 0;
  out.magnitude = static_cast<uint64_t>(std::fabs(d));
  return true;
}

bool IsNumber(const json::Value& v) { return v.is_number(); }

runtime::Result<Value> ConvertNumber(const json::Value& v, const FieldType& t) {
  if (t.kind == ValueType::kFloat32) {
    double d = 0;
    if (auto p = json::IntIf(v)) d = static_cast<double>(*p);
    if (auto p = v.get_ptr<const uint64_t*>()) d = static_cast<double>(*p);
    if (auto p = v.get_ptr<const double*>()) d = *p;
    if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) return NotRepresentable(v, t);
    // Widened back from 32 bits, as the field's values are read.
    return Value::Float(ValueType::kFloat32, static_cast<float>(d));
  }
  Int128ish n;
  if (!IntegralOf(v, n)) return NotRepresentable(v, t);
  if (t.kind == ValueType::kInt64) {
    const uint64_t limit = n.negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
    if (n.magnitude > limit) return NotRepresentable(v, t);
    int64_t x = n.negative ? static_cast<int64_t>(0 - n.magnitude) : static_cast<int64_t>(n.magnitude);
    return Value::Int(x);
  }
  uint64_t max = t.kind == ValueType::kUint16   ? std::numeric_limits<uint16_t>::max()
                 : t.kind == ValueType::kUint32 ? std::numeric_limits<uint32_t>::max()
                                                : std::numeric_limits<uint64_t>::max();
  if ((n.negative && n.magnitude != 0) || n.magnitude > max) return NotRepresentable(v, t);
  return Value::Uint(t.kind, n.magnitude);
}

}  // namespace

bool operatorSupportedForType(std::string_view op, const FieldType& t) {
  if (op == kOpEqual || op == kOpNotEqual) return true;
  const ValueType k = t.kind;
  if (op == kOpLess || op == kOpGreater || op == kOpLessEqual || op == kOpGreaterEqual) {
    return IsInteger(k) || IsFloat(k) || IsText(k) || k == ValueType::kDynamic;
  }
  if (op == kOpContains || op == kOpNotContains) return IsText(k) || k == ValueType::kDynamic;
  return false;
}

runtime::Result<CompiledFilter> NewCompiledFilter(const Field& field, std::string_view op, const json::Value& value) {
  if (!operatorSupportedForType(op, field.Type)) {
    return runtime::Error::New("operator " + std::string(op) + " not supported for field type " + field.Type.Name());
  }
  if (value.is_null()) return runtime::Error::New("value cannot be nil");

  CompiledFilter f;
  f.field_ = field;
  using Op = CompiledFilter::Op;
  if (op == kOpEqual)
    f.op_ = Op::kEq;
  else if (op == kOpNotEqual)
    f.op_ = Op::kNe;
  else if (op == kOpLess)
    f.op_ = Op::kLt;
  else if (op == kOpGreater)
    f.op_ = Op::kGt;
  else if (op == kOpLessEqual)
    f.op_ = Op::kLe;
  else if (op == kOpGreaterEqual)
    f.op_ = Op::kGe;
  else if (op == kOpContains)
    f.op_ = Op::kContains;
  else
    f.op_ = Op::kNotContains;

  const ValueType k = field.Type.kind;
  if (k == ValueType::kDynamic) {
    // Compared with its own type, never converted.
    if (f.op_ == Op::kEq) f.op_ = Op::kSafeEq;
    if (f.op_ == Op::kNe) f.op_ = Op::kSafeNe;
    if (auto s = value.get_ptr<const std::string*>()) {
      f.text_ = *s;
      f.value_ = Value::Text(ValueType::kString, {});
    } else if (auto b = value.get_ptr<const bool*>()) {
      f.value_ = Value::Bool(*b);
    } else if (auto i = json::IntIf(value)) {
      f.value_ = Value::Int(*i);
    } else if (auto u = value.get_ptr<const uint64_t*>()) {
      f.value_ = Value::Uint(ValueType::kUint64, *u);
    } else if (auto d = value.get_ptr<const double*>()) {
      f.value_ = Value::Float(ValueType::kFloat64, *d);
    } else if (value.is_array()) {
      f.value_ = Value::Ptr(ValueType::kArray, nullptr);
    } else if (value.is_object()) {
      f.value_ = Value::Ptr(ValueType::kObject, nullptr);
    } else {
      f.value_ = Value::Ptr(ValueType::kBinary, nullptr);
    }
  } else if (IsText(k)) {
    auto s = value.get_ptr<const std::string*>();
    if (s == nullptr) return ErrCannotConvert();
    f.text_ = *s;
    f.value_ = Value::Text(k, {});
  } else if (IsInteger(k) || k == ValueType::kFloat32) {
    if (!IsNumber(value)) return ErrCannotConvert();
    auto converted = ConvertNumber(value, field.Type);
    if (!converted.ok()) return converted.error();
    f.value_ = *converted;
  } else {
    // Lists, maps and records: a rule value never has their type.
    return ErrCannotConvert();
  }
  f.valueKind_ = BasicKind(f.value_.type);
  return f;
}

std::string_view CompiledFilter::op() const {
  switch (op_) {
    case Op::kEq:
      return kOpEqual;
    case Op::kNe:
      return kOpNotEqual;
    case Op::kLt:
      return kOpLess;
    case Op::kGt:
      return kOpGreater;
    case Op::kLe:
      return kOpLessEqual;
    case Op::kGe:
      return kOpGreaterEqual;
    case Op::kContains:
      return kOpContains;
    case Op::kNotContains:
      return kOpNotContains;
    case Op::kSafeEq:
      return kOpSafeEqual;
    case Op::kSafeNe:
      return kOpSafeNotEqual;
  }
  return "";
}

Value CompiledFilter::value() const {
  Value v = value_;
  if (IsText(v.type)) v.text = text_;
  return v;
}

bool CompiledFilter::Match(const event::ECSEvent& ev) const {
  const Read r = field_.Accessor(ev);
  if (!r.ok()) return false;
  const Value& a = r.value;
  const Value b = value();
  bool ok = false;
  switch (op_) {
    case Op::kEq:
      return Equal(a, b);
    case Op::kNe:
      return !Equal(a, b);
    case Op::kSafeEq:
      return AdmitsEquality(a.type) && AdmitsEquality(b.type) && Equal(a, b);
    case Op::kSafeNe:
      return !AdmitsEquality(a.type) || !AdmitsEquality(b.type) || !Equal(a, b);
    case Op::kLt: {
      int c = Compare(a, b, ok);
      return ok && c < 0;
    }
    case Op::kGt: {
      int c = Compare(a, b, ok);
      return ok && c > 0;
    }
    case Op::kLe: {
      int c = Compare(a, b, ok);
      return ok && c <= 0;
    }
    case Op::kGe: {
      int c = Compare(a, b, ok);
      return ok && c >= 0;
    }
    case Op::kContains:
      return IsText(a.type) && IsText(b.type) && a.text.find(b.text) != std::string_view::npos;
    case Op::kNotContains:
      return IsText(a.type) && IsText(b.type) && a.text.find(b.text) == std::string_view::npos;
  }
  return false;
}

}  // namespace optimization
