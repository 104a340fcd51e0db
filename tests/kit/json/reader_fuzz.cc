// libFuzzer target for the JSON reader: never crashes, and whatever it
// accepts behaves consistently (compacted text stays valid, decoded text
// survives writing and reading back).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/json/escape.h"
#include "kit/json/reader.h"
#include "kit/json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  runtime::Error valid = json::Validate(in);

  json::Writer compact;
  runtime::Error cerr = json::Compact(compact, in, size % 2 == 1);
  if (static_cast<bool>(cerr) != static_cast<bool>(valid)) __builtin_trap();
  if (!cerr && json::Validate(compact.view())) __builtin_trap();

  std::string text = "untouched";
  runtime::Error err = json::Unmarshal(in, &text);
  if (valid && !err) __builtin_trap();
  if (!err) {
    std::string back;
    if (json::Unmarshal(json::Quote(text), &back) || back != text) __builtin_trap();
  }
  return 0;
}
