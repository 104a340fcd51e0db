#include "sources/audit/format/shellwords.h"

#include <gtest/gtest.h>

#include "platform/utils/url.h"
#include "sources/audit/format/paths.h"

namespace audit {
namespace {

using Words = std::vector<std::string>;

TEST(SplitShellWords, Table) {
  struct Case {
    const char* line;
    Words words;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"ls -la /tmp", {"ls", "-la", "/tmp"}},
      {"  a \t b\nc  ", {"a", "b", "c"}},
      {"echo 'a b' \"c d\"", {"echo", "a b", "c d"}},
      {"echo 'it'\"'\"'s'", {"echo", "it's"}},
      {"a\\ b c", {"a b", "c"}},
      {"x \"\" y ''", {"x", "", "y", ""}},
      {"echo \"a\\\"b\" \"c\\d\" \"e\\\\f\"", {"echo", "a\"b", "c\\d", "e\\f"}},
      {"echo '$HOME' $HOME `id` $(id) *", {"echo", "$HOME", "$HOME", "`id`", "$(id)", "*"}},
      {"ls; rm -rf /", {"ls"}},
      {"ls;rm", {"ls"}},
      {"cat a | grep b", {"cat", "a"}},
      {"sleep 1 & echo", {"sleep", "1"}},
      {"cmd > out", {"cmd"}},
      {"cmd < in", {"cmd"}},
      {"echo 'a;b|c' \"d&e\" f\\;g", {"echo", "a;b|c", "d&e", "f;g"}},
      {"pre\"mid dle\"post", {"premid dlepost"}},
      {"trailing\\", {"trailing\\"}},
  };
  for (const auto& c : cases) {
    auto r = SplitShellWords(c.line);
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().message();
    EXPECT_EQ(r.value(), c.words) << c.line;
  }
}

TEST(SplitShellWords, UnterminatedQuotesFail) {
  for (const char* line : {"echo 'abc", "echo \"abc", "echo \"a\\\"", "'"}) {
    EXPECT_FALSE(SplitShellWords(line).ok()) << line;
  }
}

TEST(Paths, Table) {
  struct Case {
    const char* in;
    const char* clean;
    const char* base;
  } cases[] = {
      {"/a/b/c", "/a/b/c", "c"},  {"/a//b/./c/", "/a/b/c", "c"},
      {"/a/b/../c", "/a/c", "c"}, {"a/../../b", "../b", "b"},
      {"/../x", "/x", "x"},       {"/", "/", "/"},
      {"file", "file", "file"},   {"", ".", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(BasePath(c.in), c.base) << c.in;
  }
  // Dir cleans what is before the last slash.
  EXPECT_EQ(DirPath("/a/b/c"), "/a/b");
  EXPECT_EQ(DirPath("/a/b/../c"), "/a");
  EXPECT_EQ(DirPath("/x"), "/");
  EXPECT_EQ(DirPath("file"), ".");
  EXPECT_EQ(DirPath("a/b"), "a");
  EXPECT_EQ(JoinPath("/home/u", "docs/../x.txt"), "/home/u/x.txt");
  EXPECT_EQ(JoinPath("/tmp/", "./y"), "/tmp/y");
  EXPECT_EQ(JoinPath("", "y"), "y");
}

}  // namespace
}  // namespace audit
