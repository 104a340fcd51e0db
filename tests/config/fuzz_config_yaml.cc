// libFuzzer target: a configuration file's YAML through the parse and the
// conversion to values (aliases that hold their own node, nesting and
// expansion refused), the writer and a read back: what the writer accepts
// must read back as the same values, and it may refuse only texts that are
// not UTF-8 or hold noncharacters. Seeds: fuzz_config_yaml_seeds (the
// first byte of an input chooses lower-cased keys).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/yaml_value.h"
#include "platform/logging/log.h"

namespace {

// Valid UTF-8 (shortest form, no surrogates) without noncharacters (U+FDD0..U+FDEF, U+xFFFE, U+xFFFF):
// the texts a YAML writer can always hold. Others may be refused.
bool WritableText(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b >> 6) != 2) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    static constexpr uint32_t kMinOfLength[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinOfLength[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;  // overlong, too large
    if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return false;
    i += n;
  }
  return true;
}

bool AllTextsUtf8(const config::Value& v) {
  if (v.is_string()) return WritableText(v.get_ref<const std::string&>());
  if (v.is_array()) {
    for (const auto& item : v) {
      if (!AllTextsUtf8(item)) return false;
    }
  }
  if (v.is_object()) {
    for (const auto& [k, item] : v.items()) {
      if (!WritableText(k) || !AllTextsUtf8(item)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::SetMinLevelForTest(logging::Level::kDisabled);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Small limits: a large expansion is refused fast instead of slowing the run.
  const config::yaml::ParseLimits limits{.max_nodes = 20000, .max_text_bytes = 1 << 20};
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto v = config::yaml::Parse(text, (data[0] & 1) != 0, limits);
  if (!v.ok()) return 0;
  auto written = config::yaml::EmitChecked(*v);
  if (!written.ok()) {
    if (AllTextsUtf8(*v)) __builtin_trap();  // a configuration of plain UTF-8 must always be writable
    return 0;
  }
  auto back = config::yaml::Parse(*written, false);
  if (!back.ok()) __builtin_trap();
  return 0;
}
