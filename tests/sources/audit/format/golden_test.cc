// Whole-path tests: audit records as the kernel writes them go through
// parsing, reassembly, coalescing, name resolution and ECS formatting, and
// the event's JSON is compared with a reviewed expected document.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "libaudit/aucoalesce/cache.h"
#include "libaudit/aucoalesce/coalesce.h"
#include "libaudit/reassembler.h"
#include "sources/audit/format/format.h"

namespace audit {
namespace {

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Collect : libaudit::Stream {
  std::mutex mu;
  std::vector<std::vector<std::unique_ptr<auparse::AuditMessage>>> events;
  int lost = 0;
  void EventsLost(int count) override {
    std::lock_guard l(mu);
    lost += count;
  }
  void ReassemblyComplete(std::vector<std::unique_ptr<auparse::AuditMessage>> msgs) override {
    std::lock_guard l(mu);
    events.push_back(std::move(msgs));
  }
};

// A fixed name service: the machine running the tests has its own users.
std::string UserName(std::string_view id) { return id == "1000" ? "alice" : ""; }
std::string UserId(std::string_view name) { return name == "alice" ? "1000" : ""; }
// The same with root known, for events of processes running as root.
std::string UserNameWithRoot(std::string_view id) { return id == "0" ? "root" : UserName(id); }
std::string UserIdWithRoot(std::string_view name) { return name == "root" ? "0" : UserId(name); }

void ExpectGolden(const std::string& name, aucoalesce::StringCache::LookupFn user_name,
                  aucoalesce::StringCache::LookupFn user_id) {
  const std::filesystem::path dir = AUDIT_FORMAT_TESTDATA;
  Collect out;
  libaudit::Reassembler r(64, std::chrono::seconds(2), out);
  std::istringstream in(ReadFile(dir / (name + ".log")));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // "type=NAME msg=TEXT"
    const size_t sp = line.find(' ');
    auto type = auparse::GetAuditMessageType(line.substr(5, sp - 5));
    ASSERT_TRUE(type.ok()) << line;
    ASSERT_FALSE(r.Push(type.value(), line.substr(sp + 5))) << line;
  }
  ASSERT_FALSE(r.Close());
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.lost, 0);

  auto ev = aucoalesce::CoalesceMessages(out.events[0]);
  ASSERT_TRUE(ev.ok()) << ev.error().message();
  aucoalesce::EntityCache users(std::chrono::seconds(60), user_name, user_id);
  aucoalesce::EntityCache groups(std::chrono::seconds(60), UserName, UserId);
  aucoalesce::ResolveIDsFromCaches(ev.value(), users, groups);

  event::ECSEvent* e = format(ev.value());
  auto text = event::Marshal(*e);
  e->Reset();
  ASSERT_TRUE(text.ok()) << text.error().message();
  auto got = nlohmann::json::parse(text.value());
  // The agent and host defaults depend on the machine.
  got.erase("agent");
  got.erase("host");
  const auto want = nlohmann::json::parse(ReadFile(dir / (name + ".json")));
  EXPECT_EQ(got, want) << "got:  " << got.dump() << "\nwant: " << want.dump()
                       << "\ndiff: " << nlohmann::json::diff(want, got).dump();
}

class Golden : public testing::TestWithParam<std::string> {};

TEST_P(Golden, MatchesTheExpectedEvent) { ExpectGolden(GetParam(), UserName, UserId); }

// Events of root without a login session: the unset audit user ID never
// replaces the real user, and a name never stands beside another user's ID.
class GoldenAsRoot : public testing::TestWithParam<std::string> {};

TEST_P(GoldenAsRoot, MatchesTheExpectedEvent) { ExpectGolden(GetParam(), UserNameWithRoot, UserIdWithRoot); }

INSTANTIATE_TEST_SUITE_P(AuditEvents, Golden,
                         testing::Values("execve_long", "execve_split", "open_read", "open_write", "connect", "rename",
                                         "mkdir", "unlink", "su_failed", "su_success", "avc_apparmor"));
INSTANTIATE_TEST_SUITE_P(AuditEvents, GoldenAsRoot, testing::Values("useradd_console", "login_changed"));

}  // namespace
}  // namespace audit
