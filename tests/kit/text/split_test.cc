#include "kit/text/split.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace text {
namespace {

TEST(Split, KeepsEmptyPiecesAtEitherEndAndBetween) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string_view in;
    V want;
  } cases[] = {
      {"", {""}},        {"a", {"a"}},    {"a.b.c", {"a", "b", "c"}}, {"a..b", {"a", "", "b"}}, {".a", {"", "a"}},
      {"a.", {"a", ""}}, {".", {"", ""}}, {"a b.c", {"a b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.in, '.'), c.want) << c.in;
}

TEST(Split, PiecesViewTheInput) {
  const std::string_view in = "-w /etc/passwd -p wa";
  auto parts = Split(in, ' ');
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[1], "/etc/passwd");
  EXPECT_EQ(parts[1].data(), in.data() + 3);
}

}  // namespace
}  // namespace text
