// libFuzzer target: hostile bytes through the tail's character-set layer.
// The first two bytes pick the character set (a few with round trips, or
// any name of the IANA registry the agent accepts); the rest is a file's
// content, split into lines on the encoded line feed as the reader does
// and decoded line by line. Besides memory errors, it checks the layer's
// promises: every registered name is accepted, what comes out is UTF-8,
// detection never fails, and text decoded from a Unicode encoding (or
// ISO-8859-1) comes back unchanged from its own encoding.
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "sources/tail/charset.h"

namespace tail {
// The registry's text, compiled into the tail library.
extern const char kIANACharacterSets[];
}  // namespace tail

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

bool ValidUtf8(const std::string& s) {
  UErrorCode st = U_ZERO_ERROR;
  int32_t len = 0;
  u_strFromUTF8(nullptr, 0, &len, s.data(), static_cast<int32_t>(s.size()), &st);
  return st == U_BUFFER_OVERFLOW_ERROR || st == U_STRING_NOT_TERMINATED_WARNING || U_SUCCESS(st);
}

// `text` (UTF-8) in the character set `name`; false when a character has
// no mapping there.
bool Encode(const std::string& name, const std::string& text, std::string* out) {
  UErrorCode st = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(name.c_str(), &st);
  if (U_FAILURE(st)) return false;
  ucnv_setFromUCallBack(conv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &st);
  out->resize(text.size() * 4 + 16);
  int32_t n = ucnv_convert(name.c_str(), "UTF-8", out->data(), static_cast<int32_t>(out->size()), text.data(),
                           static_cast<int32_t>(text.size()), &st);
  ucnv_close(conv);
  if (U_FAILURE(st)) return false;
  out->resize(static_cast<size_t>(n));
  return true;
}

// Splits raw bytes on the decoder's encoded line feed at its code-unit
// alignment and decodes each line, as the tail reader does.
void DecodeLines(tail::Decoder& d, std::string_view raw) {
  const std::string& lf = d.LineFeed();
  const size_t unit = d.Unit();
  Check(unit == 1 || unit == 2 || unit == 4);
  Check(!lf.empty() && lf.size() % unit == 0);
  std::string out;
  size_t start = 0;
  bool first = true;
  for (size_t i = 0; i + lf.size() <= raw.size(); i += unit) {
    if (raw.compare(i, lf.size(), lf) != 0) continue;
    d.Decode(raw.substr(start, i + lf.size() - start), first, &out);
    Check(ValidUtf8(out));
    first = false;
    start = i + lf.size();
    i = start - unit;
  }
  size_t whole = (raw.size() - start) / unit * unit;
  d.Decode(raw.substr(start, whole), first, &out);
  Check(ValidUtf8(out));
}

// Every name, preferred MIME name and alias of the registry compiled into
// the agent (character-sets.tsv: tab-separated, aliases space-separated).
const std::vector<std::string>& RegistryNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    std::istringstream lines(tail::kIANACharacterSets);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty() || line[0] == '#') continue;
      size_t tab = line.find('\t');
      std::istringstream words(tab == std::string::npos ? "" : line.substr(tab + 1));
      std::string w;
      while (words >> w) out.push_back(w);
    }
    return out;
  }();
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  struct Set {
    const char* name;
    const char* round_trip;  // the converter that encodes it back, or null
  };
  static const Set kSets[] = {
      {"UTF-16LE", "UTF-16LE"}, {"UTF-16BE", "UTF-16BE"}, {"UTF-16", nullptr},          {"UTF-32LE", "UTF-32LE"},
      {"UTF-32BE", "UTF-32BE"}, {"UTF-32", nullptr},      {"ISO-8859-1", "ISO-8859-1"}, {"windows-1252", nullptr},
      {"Shift_JIS", nullptr},   {"EUC-JP", nullptr},      {"GB18030", nullptr},         {"Big5", nullptr},
      {"KOI8-R", nullptr},      {"EUC-KR", nullptr},      {"ISO-2022-JP", nullptr},     {"UTF-8", nullptr},
  };
  constexpr size_t kFixed = sizeof kSets / sizeof kSets[0];
  if (size < 2) return 0;
  const auto& registry = RegistryNames();
  Check(!registry.empty());
  const size_t pick = (static_cast<size_t>(data[0]) << 8 | data[1]) % (kFixed + registry.size());
  const Set set = pick < kFixed ? kSets[pick] : Set{registry[pick - kFixed].c_str(), nullptr};
  // Every registered name is accepted; a decoder, when there is one, is
  // checked below.
  Check(tail::LookupIANA(set.name).ok());
  std::string_view raw(reinterpret_cast<const char*>(data + 2), size - 2);

  std::string detected = tail::DetectEncoding(raw.substr(0, tail::kDetectBytes));
  Check(!detected.empty());
  if (auto d = tail::Decoder::Open(detected, raw)) DecodeLines(*d, raw);

  auto d = tail::Decoder::Open(set.name, raw);
  if (!d) return 0;
  DecodeLines(*d, raw);

  if (set.round_trip != nullptr) {
    // The whole input, decoded: every character has a mapping back.
    size_t whole = raw.size() / d->Unit() * d->Unit();
    std::string text;
    d->Decode(raw.substr(0, whole), false, &text);
    std::string encoded;
    Check(Encode(set.round_trip, text, &encoded));
    std::string back;
    d->Decode(encoded, false, &back);
    Check(back == text);
  }
  return 0;
}
