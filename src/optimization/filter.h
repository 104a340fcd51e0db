// Compiled filters: a field reader, an operator and a value converted to
// the field's type once, so that matching an event is one read and one
// comparison.
#pragma once

#include <string>
#include <string_view>

#include "event/event.h"
#include "kit/json/value.h"
#include "kit/runtime/error.h"
#include "optimization/accessor.h"

namespace optimization {

// The operator of a filter, as written in a rule.
using Operator = std::string;

inline constexpr std::string_view kOpEqual = "==";
inline constexpr std::string_view kOpNotEqual = "!=";
inline constexpr std::string_view kOpLess = "<";
inline constexpr std::string_view kOpGreater = ">";
inline constexpr std::string_view kOpLessEqual = "<=";
inline constexpr std::string_view kOpGreaterEqual = ">=";
inline constexpr std::string_view kOpContains = "contains";
inline constexpr std::string_view kOpNotContains = "not contains";
// Equality on fields of dynamic type, whose values may be of types that
// admit no equality (lists, maps). Never accepted in a rule.
inline constexpr std::string_view kOpSafeEqual = "safe ==";
inline constexpr std::string_view kOpSafeNotEqual = "safe !=";

// Whether a rule may use `op` on a field of type `t`: "==" and "!=" on
// every type; ordering on numbers, texts and dynamic values; "contains"
// and "not contains" on texts and dynamic values.
bool operatorSupportedForType(std::string_view op, const FieldType& t);

class CompiledFilter {
 public:
  // The event matches when the field can be read and compares as the
  // operator says; a field that cannot be read never matches, whatever
  // the operator.
  bool Match(const event::ECSEvent& ev) const;

  const Field& field() const { return field_; }
  std::string_view op() const;
  // The basic kind of the converted value (texts of every text type are
  // kString).
  ValueType ValueKindForTest() const { return valueKind_; }
  // The converted value (a text points into this filter).
  Value value() const;

 private:
  friend runtime::Result<CompiledFilter> NewCompiledFilter(const Field& field, std::string_view op,
                                                           const json::Value& value);
  enum class Op : uint8_t { kEq, kNe, kLt, kGt, kLe, kGe, kContains, kNotContains, kSafeEq, kSafeNe };

  Field field_;
  Op op_ = Op::kEq;
  Value value_;       // numbers and flags; a text's view is rebuilt from text_
  std::string text_;  // text value
  ValueType valueKind_ = ValueType::kNone;
};

// Checks the operator against the field type and converts the value:
// numbers to a numeric field's type (refused when not integral for an
// integer field or out of the field's range), texts to text fields;
// values for fields of dynamic type are kept as they are, and "==" / "!="
// on them become "safe ==" / "safe !=".
runtime::Result<CompiledFilter> NewCompiledFilter(const Field& field, std::string_view op, const json::Value& value);

}  // namespace optimization
