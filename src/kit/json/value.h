// The agent's one dynamic JSON value type: nlohmann's ordered_json, the
// same type as the configuration's values (config::Value). It parses, and
// the codec here writes it with the agent's rules (encode.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace json {

using Value = nlohmann::ordered_json;
using Array = Value::array_t;
// A map of dynamic values with its keys in ascending byte order, the order
// the encoder writes them in (the action properties of an event).
using Object = std::map<std::string, Value, std::less<>>;

// The signed integer a value holds, or null. (Value::get_ptr<const
// int64_t*>() answers for unsigned numbers too, reading them as signed.)
inline const int64_t* IntIf(const Value& v) {
  return v.type() == Value::value_t::number_integer ? v.get_ptr<const int64_t*>() : nullptr;
}

}  // namespace json
