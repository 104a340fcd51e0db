#include "sources/tail/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/text/ascii.h"
#include "kit/text/split.h"

namespace tail {

// The registry as shipped (character-sets.tsv): a comment line, then one
// line per set: MIBenum, name, preferred MIME name, aliases separated by
// spaces, the columns by tabs.
extern const char kIANACharacterSets[];

namespace {

struct Registry {
  std::vector<std::vector<std::string>> sets;       // each: its names, the registry's own first
  std::unordered_map<std::string, size_t> by_name;  // lower-case name -> set
};

const Registry& IANA() {
  static const Registry r = [] {
    Registry reg;
    for (std::string_view line : text::Split(kIANACharacterSets, '\n')) {
      if (line.empty() || line.front() == '#') continue;
      auto cols = text::Split(line, '\t');
      if (cols.size() < 2 || cols[1].empty()) continue;
      std::vector<std::string> names{std::string(cols[1])};
      for (size_t c = 2; c < cols.size() && c < 4; ++c) {
        for (std::string_view n : text::Split(cols[c], ' ')) {
          if (!n.empty()) names.emplace_back(n);
        }
      }
      for (const auto& n : names) reg.by_name.emplace(text::AsciiLower(n), reg.sets.size());
      reg.sets.push_back(std::move(names));
    }
    return reg;
  }();
  return r;
}

// ICU's alias standards in the order they are asked: its IANA names first,
// then MIME, then every other list of its alias table (the untagged names
// last), since ICU knows some registered names under another standard
// only ("windows-874" as a Windows name, "UNICODE-1-1-UTF-7" untagged).
const std::vector<std::string>& IcuStandards() {
  static const std::vector<std::string> standards = [] {
    std::vector<std::string> out{"IANA", "MIME"};
    for (uint16_t i = 0, n = ucnv_countStandards(); i < n; ++i) {
      UErrorCode status = U_ZERO_ERROR;
      const char* s = ucnv_getStandard(i, &status);
      if (U_SUCCESS(status) && s != nullptr && std::find(out.begin(), out.end(), s) == out.end()) out.emplace_back(s);
    }
    return out;
  }();
  return standards;
}

// Whether `name` is, letter case aside, in the alias table of `converter`:
// ICU's lookup ignores punctuation and leading zeros, so it could take a
// name for another.
bool ListsAlias(const char* converter, const std::string& name) {
  if (text::EqualFold(converter, name)) return true;
  UErrorCode status = U_ZERO_ERROR;
  uint16_t n = ucnv_countAliases(converter, &status);
  for (uint16_t i = 0; U_SUCCESS(status) && i < n; ++i) {
    const char* alias = ucnv_getAlias(converter, i, &status);
    if (U_SUCCESS(status) && alias != nullptr && text::EqualFold(alias, name)) return true;
  }
  return false;
}

// Whether ICU can open `converter` (the build may leave its data out).
bool Opens(const char* converter) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(converter, &status);
  if (conv != nullptr) ucnv_close(conv);
  return U_SUCCESS(status) && conv != nullptr;
}

// ICU's converter for `name` as one of its aliases under `standard`, when
// that converter opens; else null.
const char* IcuConverter(const std::string& name, const std::string& standard) {
  UErrorCode status = U_ZERO_ERROR;
  const char* canonical = ucnv_getCanonicalName(name.c_str(), standard.c_str(), &status);
  if (U_FAILURE(status) || canonical == nullptr) return nullptr;
  return ListsAlias(canonical, name) && Opens(canonical) ? canonical : nullptr;
}

}  // namespace

runtime::Result<Charset> LookupIANA(const std::string& name) {
  const Registry& reg = IANA();
  auto it = reg.by_name.find(text::AsciiLower(name));
  if (name.empty() || it == reg.by_name.end()) return runtime::Error::New("ianaindex: invalid encoding name");
  const auto& names = reg.sets[it->second];
  Charset set;
  set.name = names.front();
  // ICU knows some registered sets under only some of their names: under
  // each standard in turn, the name given first, then the set's others. A
  // set is read as raw bytes only when none of its names opens.
  const char* conv = nullptr;
  for (const auto& standard : IcuStandards()) {
    conv = IcuConverter(name, standard);
    for (size_t i = 0; conv == nullptr && i < names.size(); ++i) conv = IcuConverter(names[i], standard);
    if (conv != nullptr) break;
  }
  if (conv != nullptr) set.converter = conv;
  return set;
}

std::string DetectEncoding(std::string_view sample) {
  if (sample.empty()) return "UTF-8";
  UErrorCode status = U_ZERO_ERROR;
  UCharsetDetector* det = ucsdet_open(&status);
  if (U_FAILURE(status)) return "UTF-8";
  std::string result = "UTF-8";
  ucsdet_setText(det, sample.data(), static_cast<int32_t>(sample.size()), &status);
  const UCharsetMatch* match = U_SUCCESS(status) ? ucsdet_detect(det, &status) : nullptr;
  if (U_SUCCESS(status) && match != nullptr) {
    int32_t confidence = ucsdet_getConfidence(match, &status);
    const char* name = ucsdet_getName(match, &status);
    if (U_SUCCESS(status) && name != nullptr && confidence >= 80) result = name;
  }
  ucsdet_close(det);
  return result;
}

struct Decoder::Impl {
  UConverter* conv = nullptr;
  std::vector<UChar> units;
  ~Impl() {
    if (conv) ucnv_close(conv);
  }
};

Decoder::~Decoder() = default;

std::unique_ptr<Decoder> Decoder::Open(const std::string& name, std::string_view head) {
  if (text::EqualFold(name, "UTF-8")) return nullptr;
  auto set = LookupIANA(name);
  if (!set.ok() || set->converter.empty()) return nullptr;
  std::string conv_name = set->converter;
  auto starts = [&](std::string_view bom) { return head.substr(0, bom.size()) == bom; };
  // The generic names leave the byte order to the mark; lines are split on
  // the raw bytes, so the order must be known before decoding.
  if (text::EqualFold(conv_name, "UTF-16")) {
    conv_name = starts("\xFF\xFE") ? "UTF-16LE" : "UTF-16BE";
  } else if (text::EqualFold(conv_name, "UTF-32")) {
    conv_name = starts(std::string_view("\xFF\xFE\x00\x00", 4)) ? "UTF-32LE" : "UTF-32BE";
  }
  if (text::EqualFold(conv_name, "UTF-8")) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(conv_name.c_str(), &status);
  if (U_FAILURE(status) || conv == nullptr) return nullptr;
  std::unique_ptr<Decoder> d(new Decoder());
  d->impl_ = std::make_unique<Impl>();
  d->impl_->conv = conv;
  d->name_ = ucnv_getName(conv, &status);
  d->unit_ = static_cast<size_t>(ucnv_getMinCharSize(conv));
  if (d->unit_ != 2 && d->unit_ != 4) d->unit_ = 1;
  char lf[16];
  const UChar nl = 0x0A;
  status = U_ZERO_ERROR;
  int32_t n = ucnv_fromUChars(conv, lf, sizeof lf, &nl, 1, &status);
  ucnv_resetFromUnicode(conv);
  if (U_FAILURE(status) || n <= 0) return nullptr;
  d->lf_.assign(lf, static_cast<size_t>(n));
  if (d->lf_.size() % d->unit_ != 0) return nullptr;
  return d;
}

void Decoder::Decode(std::string_view raw, bool at_start, std::string* out) {
  out->clear();
  if (raw.empty()) return;
  UConverter* conv = impl_->conv;
  ucnv_resetToUnicode(conv);
  auto& units = impl_->units;
  // One code unit per byte at most, plus room for surrogate pairs.
  units.resize(raw.size() * 2 + 16);
  UChar* target = units.data();
  const char* source = raw.data();
  UErrorCode status = U_ZERO_ERROR;
  ucnv_toUnicode(conv, &target, units.data() + units.size(), &source, raw.data() + raw.size(), nullptr, true, &status);
  int32_t ulen = static_cast<int32_t>(target - units.data());
  const UChar* u = units.data();
  if (at_start && ulen > 0 && u[0] == 0xFEFF) {
    ++u;
    --ulen;
  }
  out->resize(static_cast<size_t>(ulen) * 3 + 4);
  int32_t len = 0;
  int32_t substitutions = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out->data(), static_cast<int32_t>(out->size()), &len, u, ulen, 0xFFFD, &substitutions, &status);
  if (U_FAILURE(status)) len = 0;
  out->resize(static_cast<size_t>(len));
}

}  // namespace tail
