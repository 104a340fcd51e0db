#include "kit/text/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace text {
namespace {

TEST(Hex, EncodesLowerCaseTwoDigitsPerByte) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(HexEncode(bytes, sizeof bytes), "000fa0ff5c");
  EXPECT_EQ(HexEncode(bytes, 0), "");
  std::string out = "x=";
  AppendHex(out, "AZ", 2);
  EXPECT_EQ(out, "x=415a");
}

TEST(Hex, DigitValues) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(HexDigitValue(c), -1) << int(c);
}

TEST(Hex, DecodesPairsInEitherCaseAndRefusesOddOrForeignText) {
  char out[8] = {};
  ASSERT_TRUE(DecodeHex("2F746d70", out));
  EXPECT_EQ(std::string(out, 4), "/tmp");
  ASSERT_TRUE(DecodeHex("", out));
  EXPECT_FALSE(DecodeHex("abc", out));
  EXPECT_FALSE(DecodeHex("zz", out));
  EXPECT_FALSE(DecodeHex("0g", out));
  std::string round(HexEncode("\x01\xfe", 2));
  ASSERT_TRUE(DecodeHex(round, out));
  EXPECT_EQ(std::string(out, 2), "\x01\xfe");
}

}  // namespace
}  // namespace text
