// Character sets of followed files: the IANA registry's name index,
// detection over the first bytes of a file (ICU), and decoding of one raw
// line to UTF-8 (ICU).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "kit/runtime/error.h"

namespace tail {

// A character set of the IANA registry.
struct Charset {
  std::string name;       // its name in the registry ("ISO_8859-1:1987")
  std::string converter;  // ICU's converter for it; empty: none opens, read as raw bytes
};

// The registered character set of a name, preferred MIME name or alias
// (letter case ignored), from the registry's own list compiled in; the
// error "ianaindex: invalid encoding name" when the registry does not hold
// it. Its converter is the first ICU opens for any of the set's names, in
// any list of ICU's alias table; a registered set that ICU cannot convert
// is no error.
runtime::Result<Charset> LookupIANA(const std::string& name);

// The bytes read for detection, at most.
inline constexpr size_t kDetectBytes = 1024;

// The best guess of the text detector over `sample` (markup not stripped);
// "UTF-8" when the detector fails or its confidence is below 80 of 100.
std::string DetectEncoding(std::string_view sample);

// Decodes lines of one character set to UTF-8. Lines are split on the raw
// bytes (the encoded line feed at its code-unit alignment) and decoded one
// by one, so the reader always knows the raw position after a line.
class Decoder {
 public:
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // A decoder for `name`, or null when the file is read as raw bytes: the
  // name is UTF-8, is not registered with IANA, or has no converter. `head`
  // (the first bytes of the file) picks the byte order of "UTF-16" and
  // "UTF-32" from their byte-order mark (big-endian without one).
  static std::unique_ptr<Decoder> Open(const std::string& name, std::string_view head);

  // The converter's name ("ISO-8859-1", "UTF-16LE", ...).
  const std::string& Name() const { return name_; }
  // Bytes per code unit: 1, 2 or 4. Lines end on a multiple of it.
  size_t Unit() const { return unit_; }
  // The encoded line feed.
  const std::string& LineFeed() const { return lf_; }
  // Decodes one raw line into `out` (replaced); invalid bytes become
  // U+FFFD. `at_start`: the line begins at offset 0, so a byte-order mark
  // there is dropped.
  void Decode(std::string_view raw, bool at_start, std::string* out);

 private:
  Decoder() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string name_;
  size_t unit_ = 1;
  std::string lf_;
};

}  // namespace tail
