// libFuzzer target: audit rule text (from the configuration) through the
// reader and the kernel-bytes builder, against a client that checks what
// it is sent.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libaudit/rule/loader.h"
#include "platform/logging/log.h"

namespace {

class CheckingClient : public audit::RuleClienter {
 public:
  runtime::Error AddRule(std::string_view rule) override {
    // Every rule is a whole header plus its string buffer, in 32-bit words.
    if (rule.size() < rule::kHeaderSize || rule.size() % 4 != 0) __builtin_trap();
    return {};
  }
  runtime::Result<int> DeleteRules() override { return 0; }
  runtime::Result<std::vector<std::string>> GetRules() override { return std::vector<std::string>{}; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::SetMinLevelForTest(logging::Level::kDisabled);  // a log line per bad rule would dominate
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckingClient client;
  (void)audit::LoadRules(std::string_view(reinterpret_cast<const char*>(data), size), client);
  return 0;
}
