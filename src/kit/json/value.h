// A dynamic JSON value: what a map of "any" values holds (for example the
// action properties of an event).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/runtime/error.h"

namespace json {

// A value that writes its own JSON text. The text must be valid JSON; the
// encoder checks it and copies it without insignificant white space.
class Marshaler {
 public:
  virtual ~Marshaler() = default;
  virtual runtime::Result<std::string> MarshalJSON() const = 0;
  // The type name shown in error texts.
  virtual std::string_view TypeName() const { return "json.Marshaler"; }
};

struct Value;
using Array = std::vector<Value>;
// Keys in ascending byte order: the order the encoder writes them in.
using Object = std::map<std::string, Value, std::less<>>;

struct Value {
  using Variant = std::variant<std::nullptr_t, bool, int64_t, uint64_t, float, double, std::string,
                               Array, Object, std::shared_ptr<const Marshaler>>;
  Variant v;

  Value() : v(nullptr) {}
  Value(std::nullptr_t) : v(nullptr) {}
  Value(bool b) : v(b) {}
  Value(int i) : v(static_cast<int64_t>(i)) {}
  Value(long i) : v(static_cast<int64_t>(i)) {}
  Value(long long i) : v(static_cast<int64_t>(i)) {}
  Value(unsigned i) : v(static_cast<uint64_t>(i)) {}
  Value(unsigned long i) : v(static_cast<uint64_t>(i)) {}
  Value(unsigned long long i) : v(static_cast<uint64_t>(i)) {}
  Value(float f) : v(f) {}
  Value(double d) : v(d) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Object o) : v(std::move(o)) {}
  Value(std::shared_ptr<const Marshaler> m) : v(std::move(m)) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
};

}  // namespace json
