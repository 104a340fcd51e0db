#include "lifecycle/install/semver.h"

#include <optional>
#include <string>
#include <vector>

namespace install {

namespace {

struct Parsed {
  std::string major, minor, patch;  // digits without leading zeros
  std::vector<std::string_view> pre;
};

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A numeric field: digits, no leading zero unless it is "0".
bool IsNumber(std::string_view s) { return AllDigits(s) && (s.size() == 1 || s[0] != '0'); }

bool IsIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-].
bool SplitIdents(std::string_view s, std::vector<std::string_view>* out) {
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id)
      if (!IsIdentChar(c)) return false;
    if (out) out->push_back(id);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<Parsed> Parse(std::string_view v) {
  if (v.size() < 2 || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  std::string_view build;
  if (size_t plus = v.find('+'); plus != std::string_view::npos) {
    build = v.substr(plus + 1);
    v = v.substr(0, plus);
    if (!SplitIdents(build, nullptr)) return std::nullopt;
  }
  std::string_view pre;
  bool has_pre = false;
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    pre = v.substr(dash + 1);
    v = v.substr(0, dash);
    has_pre = true;
  }
  std::vector<std::string_view> nums;
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    nums.push_back(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (nums.size() > 3) return std::nullopt;
  for (auto n : nums)
    if (!IsNumber(n)) return std::nullopt;
  // The shorthand forms ("v1", "v1.2") stand for releases only.
  if (nums.size() < 3 && (has_pre || !build.empty())) return std::nullopt;
  Parsed p;
  p.major = nums[0];
  p.minor = nums.size() > 1 ? std::string(nums[1]) : "0";
  p.patch = nums.size() > 2 ? std::string(nums[2]) : "0";
  if (has_pre) {
    if (!SplitIdents(pre, &p.pre)) return std::nullopt;
    for (auto id : p.pre)
      if (AllDigits(id) && !IsNumber(id)) return std::nullopt;  // numeric identifiers have no leading zeros
  }
  return p;
}

int CompareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int ComparePre(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return 0;
    return a.empty() ? 1 : -1;  // a release sorts after its pre-releases
  }
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = AllDigits(a[i]), bn = AllDigits(b[i]);
    int c;
    if (an && bn) {
      c = CompareNumbers(a[i], b[i]);
    } else if (an != bn) {
      c = an ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    } else {
      int r = a[i].compare(b[i]);
      c = r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

bool IsValidVersion(std::string_view v) { return Parse(v).has_value(); }

int CompareVersions(std::string_view a, std::string_view b) {
  auto pa = Parse(a);
  auto pb = Parse(b);
  if (!pa || !pb) {
    if (!pa && !pb) return 0;
    return pa ? 1 : -1;
  }
  if (int c = CompareNumbers(pa->major, pb->major)) return c;
  if (int c = CompareNumbers(pa->minor, pb->minor)) return c;
  if (int c = CompareNumbers(pa->patch, pb->patch)) return c;
  return ComparePre(pa->pre, pb->pre);
}

}  // namespace install
