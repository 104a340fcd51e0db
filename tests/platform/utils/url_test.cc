#include "platform/utils/url.h"

#include <gtest/gtest.h>

namespace {

TEST(JoinURLTest, Table) {
  struct Case {
    std::string base;
    std::vector<std::string> segs;
    std::string want;
  } cases[] = {
      {"https://api.example/", {"v1", "xdr-agent", "compliance"}, "https://api.example/v1/xdr-agent/compliance"},
      {"https://api.example", {"v1", "xdr-agent", "compliance"}, "https://api.example/v1/xdr-agent/compliance"},
      {"https://api.example///", {"/v1/", "//x//"}, "https://api.example/v1/x"},
      {"https://api.example/api", {"v1/./a/../b"}, "https://api.example/api/v1/b"},
      {"https://api.example", {"a", "", "b"}, "https://api.example/a/b"},
      {"https://api.example", {"/.."}, "https://api.example/"},
      {"https://api.example", {".."}, "https://api.example/.."},
      {"https://api.example/", {}, "https://api.example/"},
      {"https://api.example", {"", ""}, "https://api.example/"},
      {"https://api.example/base/", {"file.json"}, "https://api.example/base/file.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::JoinURL(c.base, c.segs), c.want) << c.base;
}

TEST(JoinURLTest, VariadicForm) {
  EXPECT_EQ(utils::JoinURL("https://h/", "v1", std::string("download"), "agent"), "https://h/v1/download/agent");
  EXPECT_EQ(utils::JoinURL("https://h//"), "https://h/");
}

TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {"a/b", "a/b"},  {"a//b", "a/b"},         {"a/b/", "a/b"},
      {"/", "/"},         {"/../a", "/a"}, {"../a", "../a"},        {"a/../../b", "../b"},
      {"./a/./b", "a/b"}, {"a/..", "."},   {"/a/b/../c/.", "/a/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::CleanPath(c.in), c.want) << c.in;
}

}  // namespace
