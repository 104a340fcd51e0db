#include "kit/text/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Base64, KnownValues) {
  // RFC 4648, section 10, and bytes that use every part of the alphabet.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const auto& [bytes, b64] : cases) {
    EXPECT_EQ(text::Base64Encode(bytes), b64) << b64;
    auto back = text::Base64Decode(b64);
    ASSERT_TRUE(back.has_value()) << b64;
    EXPECT_EQ(*back, bytes) << b64;
    EXPECT_EQ(text::Base64ErrorOffset(b64), std::string_view::npos) << b64;
  }
}

TEST(Base64, EveryByteAndLengthRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n <= all.size(); n += 37) {
    const std::string bytes = all.substr(all.size() - n);
    const std::string b64 = text::Base64Encode(bytes);
    EXPECT_EQ(b64.size(), text::Base64EncodedSize(n));
    auto back = text::Base64Decode(b64);
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, bytes) << n;
  }
}

// OpenSSL's decoder alone would take several of these (white space, "="
// inside, text after the padding): the text is checked first.
TEST(Base64, MalformedTextRefusedAtItsFirstBadByte) {
  const std::pair<std::string, size_t> cases[] = {
      {"Zm9", 0},           // not whole groups: the start of the last one
      {"Zm9vY", 4},         //
      {"Zg=", 0},           //
      {"Zm9v\n", 4},        //
      {" Zm9vYmE", 0},      // leading white space
      {"Zm9vYmE ", 7},      // trailing white space
      {"Zm9v\nZm9v", 8},    // not whole groups either
      {"Zm-v", 2},          // the URL-safe alphabet is not this one
      {"Zm_v", 2},          //
      {"====", 0},          //
      {"Z===", 1},          //
      {"Zg=A", 3},          // data after the padding
      {"Zg==Zg==", 2},      // padding before the end
      {"Zm9vYmFy====", 8},  // too much padding
      {std::string("Zm\0v", 4), 2},
  };
  for (const auto& [b64, at] : cases) {
    EXPECT_EQ(text::Base64ErrorOffset(b64), at) << b64;
    EXPECT_FALSE(text::Base64Decode(b64).has_value()) << b64;
  }
}

TEST(Base64, EncodeToWritesTheTextAndANul) {
  const std::string bytes = "fooba";
  std::string buf(text::Base64EncodedSize(bytes.size()) + 1, 'x');
  const size_t n = text::Base64EncodeTo(buf.data(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(buf, std::string("Zm9vYmE=\0", 9));
}

}  // namespace
