#include "event/raw_batch.h"

#include <cstdint>

#include "kit/json/escape.h"

namespace event {

void AppendEventsArray(std::string& out, const std::vector<event::RawEvent>& events) {
  size_t need = 2;
  for (const auto& e : events) need += RawBytes(e).size() + 3;
  out.reserve(out.size() + need + need / 8);
  out.push_back('[');
  bool first = true;
  for (const auto& e : events) {
    if (!first) out.push_back(',');
    first = false;
    if (e.is_null()) {
      out += "null";
      continue;
    }
    json::AppendQuoted(out, RawBytes(e));
  }
  out.push_back(']');
}

namespace {

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  runtime::Result<std::vector<event::RawEvent>> Array() {
    std::vector<event::RawEvent> out;
    Skip();
    if (!Eat('[')) return Fail("expected a JSON array");
    Skip();
    if (Eat(']')) return Finish(std::move(out));
    for (;;) {
      Skip();
      if (Lit("null")) {
        out.push_back(MakeRaw(std::string()));
      } else if (Peek() == '"') {
        std::string text;
        if (auto err = String(text)) return err;
        out.push_back(MakeRaw(std::move(text)));
      } else {
        return Fail("array element is not a string");
      }
      Skip();
      if (Eat(',')) continue;
      if (Eat(']')) return Finish(std::move(out));
      return Fail("expected ',' or ']'");
    }
  }

 private:
  runtime::Result<std::vector<event::RawEvent>> Finish(std::vector<event::RawEvent> out) {
    Skip();
    if (i_ != s_.size()) return Fail("data after the array");
    return out;
  }
  runtime::Error Fail(const std::string& what) {
    return runtime::Error::New("invalid JSON at offset " + std::to_string(i_) + ": " + what);
  }
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool Eat(char c) {
    if (Peek() == c && i_ < s_.size()) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Lit(std::string_view w) {
    if (s_.substr(i_, w.size()) == w) {
      i_ += w.size();
      return true;
    }
    return false;
  }
  void Skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool Hex4(uint32_t& v) {
    if (i_ + 4 > s_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = Hex(s_[i_ + k]);
      if (h < 0) return false;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    i_ += 4;
    return true;
  }
  static void PutUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  runtime::Error String(std::string& out) {
    ++i_;  // opening quote
    for (;;) {
      size_t start = i_;
      while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) ++i_;
      out.append(s_.data() + start, i_ - start);
      if (i_ >= s_.size()) return Fail("unterminated string");
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return runtime::Error();
      }
      if (c != '\\') return Fail("control character in string");
      ++i_;
      if (i_ >= s_.size()) return Fail("unterminated escape");
      char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(cp)) return Fail("bad \\u escape");
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate needs its low half; alone it stands for U+FFFD.
            uint32_t lo = 0;
            size_t save = i_;
            if (Lit("\\u") && Hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              i_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          PutUtf8(out, cp);
          break;
        }
        default:
          return Fail("bad escape");
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

runtime::Result<std::vector<event::RawEvent>> DecodeEventsArray(std::string_view text) {
  return Reader(text).Array();
}

}  // namespace event
