#include "kit/runtime/uuid.h"

#include <set>

#include <gtest/gtest.h>

namespace runtime {
namespace {

TEST(UuidTest, Version5KnownVectors) {
  // RFC 4122 DNS namespace; values as computed by other UUID libraries.
  Uuid dns = *Uuid::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(NewSha1Uuid(dns, "python.org").ToString(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_EQ(NewSha1Uuid(dns, "www.example.com").ToString(), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
}

TEST(UuidTest, AgentNamespaceIsFixed) {
  EXPECT_EQ(AgentNamespace().ToString(), "340cbf61-4289-4b4b-96c3-0d35a25f2ba7");
  // Deterministic for one name, different for another.
  EXPECT_EQ(NewSha1Uuid(AgentNamespace(), "key-a"), NewSha1Uuid(AgentNamespace(), "key-a"));
  EXPECT_NE(NewSha1Uuid(AgentNamespace(), "key-a"), NewSha1Uuid(AgentNamespace(), "key-b"));
}

TEST(UuidTest, RandomHasVersionAndVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string s = NewRandomUuid().ToString();
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[14], '4');
    EXPECT_TRUE(s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b') << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UuidTest, ParseRejectsMalformed) {
  for (const char* bad : {"", "340cbf61428940b4b96c30d35a25f2ba7", "340cbf61-4289-4b4b-96c3-0d35a25f2bz7",
                          "340cbf61-4289-4b4b-96c3_0d35a25f2ba7"}) {
    EXPECT_FALSE(Uuid::Parse(bad).has_value()) << bad;
  }
  EXPECT_EQ(Uuid::Parse("340CBF61-4289-4B4B-96C3-0D35A25F2BA7")->ToString(), "340cbf61-4289-4b4b-96c3-0d35a25f2ba7");
}

}  // namespace
}  // namespace runtime
