#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kit/json/escape.h"
#include "kit/json/reader.h"
#include "kit/json/writer.h"

namespace {

using namespace std::string_literals;

struct EscapeCase {
  std::string in;
  std::string want;       // HTML escaping off (agent output)
  std::string want_html;  // HTML escaping on
};

TEST(Escape, EveryRowOfTheTable) {
  const EscapeCase cases[] = {
      {"\"", R"("\"")", R"("\"")"},
      {"\\", R"("\\")", R"("\\")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"\x1b", R"("\u001b")", R"("\u001b")"},
      {"\x00\x01\x08\x0c\x1f"s, R"("\u0000\u0001\u0008\u000c\u001f")", R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"a<b>&c", R"("a<b>&c")", R"("a\u003cb\u003e\u0026c")"},
      {"\u2028\u2029", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\xff", R"("\ufffd")", R"("\ufffd")"},
      // One replacement per byte that does not begin a valid sequence:
      {"\xc0\x80", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                                  // overlong
      {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                                  // cut short
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},                  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},  // > U+10FFFF
      {"\x80z", R"("\ufffdz")", R"("\ufffdz")"},
      // Unchanged: printable ASCII, DEL, valid multi-byte sequences, U+FFFD itself.
      {" ~\x7f", "\" ~\x7f\"", "\" ~\x7f\""},
      {"é€😀", "\"é€😀\"", "\"é€😀\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""},
      {"", R"("")", R"("")"},
      // The edge case of the table: HTML characters, a bad byte, U+2028.
      {"a<b>&c\xff\u2028", R"("a<b>&c\ufffd\u2028")", R"("a\u003cb\u003e\u0026c\ufffd\u2028")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Quote(c.in), c.want) << "input bytes: " << c.in.size();
    EXPECT_EQ(json::Quote(c.in, true), c.want_html) << "input bytes: " << c.in.size();
  }
}

// A byte-at-a-time escaper, written for clarity only.
std::string SlowQuote(const std::string& s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"')
      out += "\\\"";
    else if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else if (c < 0x80)
      out += static_cast<char>(c);
    else {
      uint32_t cp = 0;
      size_t n = json::Utf8SequenceLength(s, i, cp);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      if (cp == 0x2028)
        out += "\\u2028";
      else if (cp == 0x2029)
        out += "\\u2029";
      else
        out += s.substr(i, n);
      i += n;
      continue;
    }
    ++i;
  }
  return out + "\"";
}

// The word-at-a-time fast path must agree with the plain loop wherever the
// special bytes fall relative to the 8-byte words.
TEST(Escape, FastPathMatchesPlainLoop) {
  std::mt19937 rng(12345);
  const char alphabet[] = "abcdefgh \"\\\n\x01\x7f<&";
  const std::string multi[] = {"é", "€", "😀", "\u2028", "\xff", "\xe2\x82", "\xed\xa0\x80"};
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    size_t len = rng() % 70;
    while (s.size() < len) {
      unsigned r = rng() % 100;
      if (r < 80)
        s += 'a' + static_cast<char>(rng() % 26);
      else if (r < 93)
        s += alphabet[rng() % (sizeof alphabet - 1)];
      else
        s += multi[rng() % std::size(multi)];
    }
    ASSERT_EQ(json::Quote(s), SlowQuote(s)) << "round " << round;
  }
}

// Long texts (an encoded event quoted into a batch) go through the path
// that writes in pieces: every special byte, wherever it falls relative to
// a piece boundary, must come out as the plain loop writes it, after any
// text already in the output.
TEST(Escape, LongTextsMatchPlainLoopAfterAPrefix) {
  std::mt19937 rng(777);
  const char alphabet[] = "\"\\\n\x01\x7f<&:,{}[]";
  const std::string multi[] = {"é", "€", "😀", "\u2028", "\xff", "\xe2\x82", "\xed\xa0\x80", "\xf0\x9f"};
  for (int round = 0; round < 400; ++round) {
    std::string s;
    size_t len = 80 + rng() % 9000;
    const unsigned plain = 50 + rng() % 50;  // percent of plain letters
    while (s.size() < len) {
      unsigned r = rng() % 100;
      if (r < plain)
        s += 'a' + static_cast<char>(rng() % 26);
      else if (r < 97)
        s += alphabet[rng() % (sizeof alphabet - 1)];
      else
        s += multi[rng() % std::size(multi)];
    }
    std::string out = "prefix";
    json::AppendQuoted(out, s);
    ASSERT_EQ(out, "prefix" + SlowQuote(s)) << "round " << round;
    json::Writer w;
    w.String(s);
    ASSERT_EQ(std::string(w.view()), SlowQuote(s)) << "round " << round;
  }
  // A sequence cut by the end of the text, and text that is all escapes.
  for (std::string s : {std::string(3000, 'a') + "\xf0\x9f\x98", std::string(4000, '"'), std::string(2500, '\x01')}) {
    std::string out;
    json::AppendQuoted(out, s);
    EXPECT_EQ(out, SlowQuote(s));
  }
}

TEST(Escape, WriterAndAppendQuotedAgreeOnLongText) {
  std::string s(5000, 'x');
  s[4097] = '"';
  s[13] = '\x02';
  std::string appended = "prefix";
  json::AppendQuoted(appended, s);
  json::Writer w;
  w.Raw("prefix");
  w.String(s);
  EXPECT_EQ(appended, std::string(w.view()));
  EXPECT_EQ(appended, "prefix" + SlowQuote(s));
}

// Texts that are bytes (file names) keep every byte through the
// surrogate-escape form; valid UTF-8 is written as AppendQuoted writes it.
TEST(Escape, BytesRoundTripThroughTheSurrogateEscapeForm) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain/path.log", R"("plain/path.log")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"caf\xE9.log", R"("caf\udce9.log")"},
      {"\xFF\xFE\x80x\xC3", R"("\udcff\udcfe\udc80x\udcc3")"},
      {"tab\there\n", R"("tab\there\n")"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::AppendQuotedBytes(out, c.in, true);
    EXPECT_EQ(out, c.want);
    auto view = json::RawView::Of(out);
    ASSERT_TRUE(view.ok()) << out;
    std::string back;
    ASSERT_FALSE(json::UnmarshalBytes(*view, &back));
    EXPECT_EQ(back, c.in);
    if (c.in.find('\xE9') == std::string::npos && c.in.find('\xFF') == std::string::npos) {
      std::string plain;
      json::AppendQuoted(plain, c.in, true);
      EXPECT_EQ(out, plain) << "valid UTF-8 is written as AppendQuoted writes it";
    }
  }
  // The plain reader still turns a lone surrogate into U+FFFD; the byte
  // reader does so for those outside the byte range.
  auto view = json::RawView::Of(R"("\udce9\ud800\udc41")");
  ASSERT_TRUE(view.ok());
  std::string plain, bytes;
  ASSERT_FALSE(json::Unmarshal(*view, &plain));
  ASSERT_FALSE(json::UnmarshalBytes(*view, &bytes));
  EXPECT_EQ(plain, "\xEF\xBF\xBD\xF0\x90\x81\x81");
  EXPECT_EQ(bytes, "\xE9\xF0\x90\x81\x81");
}

}  // namespace
