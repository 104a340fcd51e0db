// A read view of the process-wide configuration store, handed by the
// program to the components' `Settings::From`, which turn it into typed,
// checked settings once at start. Components read no configuration
// otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace config {

class Store {
 public:
  bool IsSet(std::string_view key) const { return config::IsSet(key); }
  bool Bool(std::string_view key) const { return config::GetBool(key); }
  int64_t Int(std::string_view key) const { return config::GetInt(key); }
  std::string String(std::string_view key) const { return config::GetString(key); }
  std::vector<std::string> Strings(std::string_view key) const { return config::GetStringSlice(key); }
  std::chrono::nanoseconds Duration(std::string_view key) const { return config::GetDuration(key); }
};

}  // namespace config
