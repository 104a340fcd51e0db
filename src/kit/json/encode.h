// The encoder: writes C++ values as JSON with the agent's rules.
//
//   bool, integers            true/false, decimal digits
//   float / double            shortest round-trip text at that width
//   std::string(_view), char* JSON string (see escape.h)
//   std::vector<T>            array ("null" for a null pointer to one)
//   std::vector<uint8_t>      base64 string (RFC 4648, padded)
//   std::map<K, V>            object, keys sorted by their text
//   pointers, optional        "null" when empty, else the target
//   json::Value               by its content (object members in byte order
//                             of their keys, binary as base64)
//   types with AppendJSON(Writer&, const T&) found by argument lookup:
//                             trusted writers (the event records)
//   types with MarshalJSON()  hook output, checked and compacted
//
// Marshal returns the text without a final newline, or the first error
// (nothing of a failed encoding is returned).
#pragma once

#include <concepts>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "kit/json/errors.h"
#include "kit/json/value.h"
#include "kit/json/writer.h"
#include "kit/runtime/error.h"

namespace json {

// Throws std::logic_error for a discarded value (what a failed parse
// without exceptions leaves): it has no JSON text, and reaching the
// encoder with one is a fault of the caller.
void EncodeValue(Writer& w, const Value& v);
void EncodeBase64(Writer& w, const uint8_t* p, size_t n);
// Checks hook output and copies it compacted; failures become MarshalerError.
void EncodeHookOutput(Writer& w, const runtime::Result<std::string>& out, std::string_view type_name);

template <class T>
concept HasAppendJSON = requires(Writer& w, const T& v) {
  AppendJSON(w, v);
};
template <class T>
concept HasMarshalJSON = requires(const T& v) {
  { v.MarshalJSON() } -> std::convertible_to<runtime::Result<std::string>>;
};

template <class T>
void Encode(Writer& w, const T& v);

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class K>
std::string KeyText(const K& k) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    return std::string(std::string_view(k));
  } else {
    static_assert(std::is_integral_v<K>, "map keys must be texts or integers");
    return std::to_string(k);
  }
}
}  // namespace detail

template <class T>
void Encode(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    // First: a dynamic value converts implicitly to almost anything.
    EncodeValue(w, v);
  } else if constexpr (HasAppendJSON<T>) {
    AppendJSON(w, v);
  } else if constexpr (HasMarshalJSON<T>) {
    EncodeHookOutput(w, v.MarshalJSON(), typeid(T).name());
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(v, 32);
  } else if constexpr (std::is_same_v<T, double>) {
    w.Float(v, 64);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(std::string_view(v));
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    EncodeBase64(w, v.data(), v.size());
  } else if constexpr (detail::IsVector<T>::value) {
    w.Put('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.Put(',');
      first = false;
      Encode(w, e);
    }
    w.Put(']');
  } else if constexpr (detail::IsMap<T>::value) {
    using K = typename T::key_type;
    if constexpr (std::is_convertible_v<const K&, std::string_view> &&
                  (std::is_same_v<typename T::key_compare, std::less<>> ||
                   std::is_same_v<typename T::key_compare, std::less<K>>)) {
      // Already in byte order of the key text.
      w.Put('{');
      bool first = true;
      for (const auto& [k, val] : v) {
        if (!first) w.Put(',');
        first = false;
        w.String(std::string_view(k));
        w.Put(':');
        Encode(w, val);
      }
      w.Put('}');
    } else {
      std::map<std::string, const typename T::mapped_type*> sorted;
      for (const auto& [k, val] : v) sorted.emplace(detail::KeyText(k), &val);
      w.Put('{');
      bool first = true;
      for (const auto& [k, val] : sorted) {
        if (!first) w.Put(',');
        first = false;
        w.String(k);
        w.Put(':');
        Encode(w, *val);
      }
      w.Put('}');
    }
  } else if constexpr (detail::IsSmartPtr<T>::value || std::is_pointer_v<T>) {
    if (!v)
      w.Null();
    else
      Encode(w, *v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v)
      w.Null();
    else
      Encode(w, *v);
  } else {
    static_assert(sizeof(T) == 0, "json: no encoding for this type");
  }
}

namespace detail {
// The calling thread's reusable buffer (a fresh one when it is in use,
// as when a hook marshals something while its caller encodes).
class BufferLease {
 public:
  BufferLease();
  ~BufferLease();
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  Writer& writer() { return *w_; }

 private:
  Writer* w_;
  bool owned_;
};
}  // namespace detail

// The JSON text of `v`, HTML escaping off, no final newline.
template <class T>
runtime::Result<std::string> Marshal(const T& v) {
  detail::BufferLease lease;
  Writer& w = lease.writer();
  Encode(w, v);
  if (w.error()) return w.error();
  return std::string(w.view());
}

// As Marshal, but appends to `out` (left as it was on error).
template <class T>
runtime::Error MarshalAppend(std::string& out, const T& v) {
  detail::BufferLease lease;
  Writer& w = lease.writer();
  Encode(w, v);
  if (w.error()) return w.error();
  out.append(w.view());
  return {};
}

}  // namespace json
