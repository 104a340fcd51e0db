// The output buffer of the encoder: appends JSON tokens, can be cut back
// to an earlier length (how an empty field is rolled back), and keeps the
// first error met (every later token is still accepted, the result is not).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "kit/json/escape.h"
#include "kit/runtime/error.h"

namespace json {

class Writer {
 public:
  Writer() = default;
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Empties the buffer and forgets the error; the memory is kept.
  void Clear() {
    size_ = 0;
    err_ = runtime::Error();
  }

  void SetEscapeHTML(bool on) { escape_html_ = on; }
  bool escape_html() const { return escape_html_; }

  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  // Frees the memory (the next write allocates again).
  void Release();
  std::string_view view() const { return {data_, size_}; }
  char* data() { return data_; }
  // Cuts the output back to `n` bytes (n <= size()).
  void Truncate(size_t n) { size_ = n; }

  // Room for `n` more bytes; write through the pointer, then Commit.
  [[gnu::always_inline]] char* Reserve(size_t n) {
    if (cap_ - size_ < n) Grow(n);
    return data_ + size_;
  }
  void Commit(char* end) { size_ = static_cast<size_t>(end - data_); }

  void Put(char c) {
    *Reserve(1) = c;
    ++size_;
  }
  void Raw(const char* s, size_t n) {
    std::memcpy(Reserve(n), s, n);
    size_ += n;
  }
  void Raw(std::string_view s) { Raw(s.data(), s.size()); }
  // A string literal, its length known at compile time.
  // (Kept inline with a constant length: the copy then compiles to a few
  // moves instead of a call, which matters for the many keys of an event.)
  template <size_t N>
  [[gnu::always_inline]] void Lit(const char (&s)[N]) {
    std::memcpy(Reserve(N - 1), s, N - 1);
    size_ += N - 1;
  }

  // A JSON string with the agent's escaping rules.
  void String(std::string_view s) {
    char* d = Reserve(s.size() * kMaxEscapedBytesPerByte + 2 + kQuoteSlack);
    Commit(QuoteInto(d, s, escape_html_));
  }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v) {
    if (v)
      Lit("true");
    else
      Lit("false");
  }
  void Null() { Lit("null"); }
  // The shortest text that reads back to the same value at the given
  // width (32 or 64 bits). NaN and infinities record an unsupported-value
  // error.
  void Float(double v, int bits);

  // Records `e` unless an error is already recorded.
  void Fail(runtime::Error e) {
    if (!err_) err_ = std::move(e);
  }
  const runtime::Error& error() const { return err_; }

 private:
  void Grow(size_t n);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
  bool escape_html_ = false;
  runtime::Error err_;
};

// Appends the float text (as Writer::Float) to `out`; returns false and
// leaves `out` as it was for NaN and infinities.
bool AppendFloat(std::string& out, double v, int bits);

}  // namespace json
