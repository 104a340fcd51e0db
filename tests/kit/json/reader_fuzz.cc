// libFuzzer target for the JSON reader: never crashes, and whatever it
// accepts behaves consistently (compacted text stays valid, decoded text
// survives writing and reading back, the parts a RawView walks to rebuild
// the compacted text, and each part decodes as its own text would); any
// bytes come back whole through the byte form of strings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/json/escape.h"
#include "kit/json/reader.h"
#include "kit/json/writer.h"

namespace {

// Rebuilds the text from the parts found by walking `v`; checks each part.
void Rebuild(const json::RawView& v, std::string& out, int depth) {
  size_t pos = 0;
  json::RawView key, part;
  bool first = true;
  if (v.is_array() || v.is_object()) {
    out += v.text()[0];
    while (v.is_array() ? v.NextElement(pos, part) : v.NextMember(pos, key, part)) {
      if (!first) out += ',';
      first = false;
      if (v.is_object()) {
        if (!key.is_string()) __builtin_trap();
        out += key.text();
        out += ':';
      }
      // Deep documents: check the parts near the top only, so a long
      // nesting does not make the walk quadratic.
      if (depth < 64) {
        if (json::Validate(part.text())) __builtin_trap();
        std::string a = "kept", b = "kept";
        runtime::Error ea = json::Unmarshal(part, &a), eb = json::Unmarshal(part.text(), &b);
        if (static_cast<bool>(ea) != static_cast<bool>(eb) || a != b) __builtin_trap();
      }
      Rebuild(part, out, depth + 1);
    }
    out += v.is_array() ? ']' : '}';
    return;
  }
  out += v.text();
}

}  // namespace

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

  // Texts that are bytes (file names): written in the byte form, read
  // back exactly; valid UTF-8 is written as the plain form writes it.
  {
    std::string bytes_form;
    json::AppendQuotedBytes(bytes_form, in, size % 3 == 1);
    auto bv = json::RawView::Of(bytes_form);
    if (!bv.ok()) __builtin_trap();
    std::string back;
    if (json::UnmarshalBytes(*bv, &back) || back != in) __builtin_trap();
    std::string plain_form;
    json::AppendQuoted(plain_form, in, size % 3 == 1);
    if (bytes_form.find("\\udc") == std::string::npos && bytes_form != plain_form) __builtin_trap();
  }

  auto view = json::RawView::Of(in);
  if (view.ok() == static_cast<bool>(valid)) __builtin_trap();
  if (view.ok()) {
    std::string rebuilt;
    Rebuild(*view, rebuilt, 0);
    json::Writer plain;
    if (json::Compact(plain, in, false) || rebuilt != plain.view()) __builtin_trap();
  }
  return 0;
}
