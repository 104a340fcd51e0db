#include "libaudit/aucoalesce/cache.h"

#include <gtest/gtest.h>

#include <map>

namespace aucoalesce {
namespace {

using namespace std::chrono_literals;

// A name service backed by a table that counts its queries.
struct FakeDb {
  std::map<std::string, std::string, std::less<>> rows;
  std::map<std::string, int, std::less<>> calls;
  StringCache::LookupFn Fn() {
    return [this](std::string_view k) {
      ++calls[std::string(k)];
      auto it = rows.find(k);
      return it == rows.end() ? std::string() : it->second;
    };
  }
};

struct FakeClock {
  StringCache::Clock::time_point now{};
  StringCache::NowFn Fn() {
    return [this] { return now; };
  }
};

TEST(StringCache, LooksUpOncePerTimeToLive) {
  FakeDb db;
  db.rows = {{"1000", "alice"}};
  FakeClock clock;
  StringCache c(60s, db.Fn(), clock.Fn());
  EXPECT_EQ(c.Lookup("1000"), "alice");
  db.rows["1000"] = "alice2";
  clock.now += 60s;  // expiry itself is not yet expired
  EXPECT_EQ(c.Lookup("1000"), "alice");
  EXPECT_EQ(db.calls["1000"], 1);
  clock.now += 1ns;
  EXPECT_EQ(c.Lookup("1000"), "alice2");
  EXPECT_EQ(db.calls["1000"], 2);

  // Misses are cached too.
  EXPECT_EQ(c.Lookup("4242"), "");
  EXPECT_EQ(c.Lookup("4242"), "");
  EXPECT_EQ(db.calls["4242"], 1);
}

TEST(StringCache, EmptyAndUnsetKeysNeverQuery) {
  FakeDb db;
  StringCache c(60s, db.Fn());
  EXPECT_EQ(c.Lookup(""), "");
  EXPECT_EQ(c.Lookup("unset"), "");
  EXPECT_TRUE(db.calls.empty());
}

TEST(StringCache, AFailingLookupGivesEmpty) {
  StringCache c(60s, [](std::string_view) -> std::string { throw std::runtime_error("nss down"); });
  EXPECT_EQ(c.Lookup("1"), "");
}

TEST(EntityCache, RootIsSeededAndNeverExpires) {
  FakeDb by_id, by_name;
  FakeClock clock;
  EntityCache c(60s, by_id.Fn(), by_name.Fn(), clock.Fn());
  clock.now += std::chrono::hours(24 * 365 * 100);
  EXPECT_EQ(c.LookupID("0"), "root");
  EXPECT_EQ(c.LookupName("root"), "0");
  EXPECT_TRUE(by_id.calls.empty());
  EXPECT_TRUE(by_name.calls.empty());
}

TEST(SystemCaches, ResolveRootAndMissUnknownIds) {
  auto users = NewUserCache(60s);
  auto groups = NewGroupCache(60s);
  EXPECT_EQ(users->LookupID("0"), "root");
  EXPECT_EQ(groups->LookupName("root"), "0");
  EXPECT_EQ(users->LookupID("4000000000"), "");
  EXPECT_EQ(users->LookupID("not-a-number"), "");
  EXPECT_EQ(users->LookupName("no-such-user-here"), "");
}

class ResolveTest : public testing::Test {
 protected:
  ResolveTest() : users_(60s, uid_.Fn(), uname_.Fn()), groups_(60s, gid_.Fn(), gname_.Fn()) {
    uid_.rows = {{"1000", "alice"}, {"33", "www-data"}};
    uname_.rows = {{"alice", "1000"}};
    gid_.rows = {{"1000", "staff"}};
    gname_.rows = {{"staff", "1000"}};
  }
  FakeDb uid_, uname_, gid_, gname_;
  EntityCache users_, groups_;
};

TEST_F(ResolveTest, ActorIdsAndFile) {
  Event e;
  e.Summary.Actor = {"1000", "4242"};
  e.User.IDs = {{"uid", "1000"}, {"euid", "0"}, {"gid", "1000"}, {"egid", "5555"}, {"auid", "unset"}, {"ses", "x"}};
  e.File = File{};
  e.File->UID = "33";
  e.File->GID = "1000";
  ResolveIDsFromCaches(e, users_, groups_);
  EXPECT_EQ(e.Summary.Actor.Primary, "alice");
  EXPECT_EQ(e.Summary.Actor.Secondary, "4242");  // unknown: the number stays
  EXPECT_EQ(e.User.Names, (StringMap{{"uid", "alice"}, {"euid", "root"}, {"gid", "staff"}}));
  EXPECT_EQ(e.File->Owner, "www-data");
  EXPECT_EQ(e.File->Group, "staff");
  EXPECT_EQ(uid_.calls.count("unset"), 0u);
}

// Ids that alternate between two users each get their own name.
TEST_F(ResolveTest, AlternatingIdsAreNamedEach) {
  Event e;
  e.User.IDs = {{"uid", "1000"}, {"suid", "33"}, {"fsuid", "1000"}, {"euid", "33"}, {"fsgid", "1000"}};
  ResolveIDsFromCaches(e, users_, groups_);
  EXPECT_EQ(e.User.Names,
            (StringMap{
                {"euid", "www-data"}, {"fsgid", "staff"}, {"fsuid", "alice"}, {"suid", "www-data"}, {"uid", "alice"}}));
}

TEST_F(ResolveTest, NoNamesKeepsEarlierNames) {
  Event e;
  e.User.IDs = {{"uid", "4242"}};
  e.User.Names = {{"uid", "kept"}};
  ResolveIDsFromCaches(e, users_, groups_);
  EXPECT_EQ(e.User.Names, (StringMap{{"uid", "kept"}}));
}

TEST_F(ResolveTest, EcsEntitiesGetTheirMissingHalf) {
  Event e;
  e.ECS.User.ID = "1000";
  e.ECS.User.Effective.Name = "alice";
  e.ECS.User.Target = {"bob", "7"};  // both set: untouched
  e.ECS.User.Changes.ID = "unset";
  e.ECS.Group.Name = "staff";
  ResolveIDsFromCaches(e, users_, groups_);
  EXPECT_EQ(e.ECS.User.Name, "alice");
  EXPECT_EQ(e.ECS.User.Effective.ID, "1000");
  EXPECT_EQ(e.ECS.User.Target.Name, "bob");
  EXPECT_EQ(e.ECS.User.Target.ID, "7");
  EXPECT_EQ(e.ECS.User.Changes.Name, "");
  EXPECT_EQ(e.ECS.Group.ID, "1000");
}

}  // namespace
}  // namespace aucoalesce
