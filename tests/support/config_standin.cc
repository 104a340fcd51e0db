// Minimal in-memory configuration store for tests, linked only while the
// real store is not part of the build. Covers the calls the utilities
// make: GetString, GetStringSlice, Set and testing::Reset.
#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "config/config.h"

namespace config {

namespace {
std::mutex g_mu;
std::map<std::string, Value>& Store() {
  static std::map<std::string, Value> m;
  return m;
}
std::string Lower(std::string_view k) {
  std::string s(k);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
}  // namespace

void Set(std::string_view key, Value value) {
  std::lock_guard<std::mutex> lk(g_mu);
  Store()[Lower(key)] = std::move(value);
}

std::string GetString(std::string_view key) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = Store().find(Lower(key));
  if (it == Store().end() || !it->second.is_string()) return "";
  return it->second.get<std::string>();
}

std::vector<std::string> GetStringSlice(std::string_view key) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = Store().find(Lower(key));
  std::vector<std::string> out;
  if (it == Store().end()) return out;
  if (it->second.is_array()) {
    for (const auto& v : it->second) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  } else if (it->second.is_string()) {
    out.push_back(it->second.get<std::string>());
  }
  return out;
}

namespace testing {
void Reset() {
  std::lock_guard<std::mutex> lk(g_mu);
  Store().clear();
}
}  // namespace testing

}  // namespace config
