#include "cnc/wire.h"

#include <cstdint>

#include "kit/json/escape.h"

namespace cnc {

std::string ToValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_invalid_run = false;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t n = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : json::Utf8SequenceLength(text, i, cp);
    if (n == 0) {
      if (!in_invalid_run) out += "\xEF\xBF\xBD";
      in_invalid_run = true;
      ++i;
      continue;
    }
    in_invalid_run = false;
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

void PrepareQueryResultForWire(v1::QueryResult& result) { result.set_error(ToValidUTF8(result.error())); }

}  // namespace cnc
