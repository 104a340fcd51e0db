#include "libaudit/rule/loader.h"

namespace audit {

namespace {
// builtin_rules.txt, embedded at build time.
constexpr unsigned char kBuiltinRules[] = {
#include "libaudit/rule/builtin_rules.inc"
};
}  // namespace

std::string_view BuiltinRules() {
  return std::string_view(reinterpret_cast<const char*>(kBuiltinRules), sizeof kBuiltinRules);
}

}  // namespace audit
