#include "sources/compliance/firewall.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sources/compliance/bus_fixture.h"
#include "support/scoped_env.h"
#include "support/test_server.h"

namespace compliance {
namespace {

// A private message bus standing in for the system bus.
class FirewallBusTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.ok()) << "dbus-daemon did not start"; }
  void StartFirewall(const std::string& mode) {
    ASSERT_TRUE(bus_.StartFirewall(mode)) << "the stand-in firewall did not get its name";
  }

  testsupport::TempDir dir_;
  PrivateBus bus_{dir_.path()};
};

TEST_F(FirewallBusTest, Outcomes) {
  FirewallCollector c(std::chrono::seconds(2));
  // Nobody owns the name: the bus itself answers "unknown service".
  auto r = c.CheckFirewall();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(*r);

  StartFirewall("answer");
  r = c.CheckFirewall();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r);
  ComplianceEvent report;
  ASSERT_FALSE(c.Collect(report));
  EXPECT_EQ(report.firewall_enabled, true);
}

TEST_F(FirewallBusTest, AnErrorReplyIsAnError) {
  StartFirewall("error");
  FirewallCollector c(std::chrono::seconds(2));
  ComplianceEvent report;
  auto err = c.Collect(report);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to check firewall status: firewalld not responding correctly: NOT_RUNNING");
  EXPECT_FALSE(report.firewall_enabled.has_value());
}

TEST_F(FirewallBusTest, AServiceThatNeverAnswersEndsWithinTheLimit) {
  StartFirewall("hang");
  FirewallCollector c(std::chrono::milliseconds(500));
  const auto start = std::chrono::steady_clock::now();
  ComplianceEvent report;
  auto err = c.Collect(report);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("failed to check firewall status: firewalld not responding correctly: ", 0), 0u)
      << err.message();
  EXPECT_FALSE(report.firewall_enabled.has_value());
  // Well below the library default of 25 s: the limit given was applied.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(FirewallNoBusTest, NoBusIsAConnectionError) {
  testsupport::TempDir dir;
  const std::string none = "unix:path=" + dir.path() + "/none";
  testsupport::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", none.c_str());
  auto r = FirewallCollector().CheckFirewall();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("failed to connect to system D-Bus: ", 0), 0u) << r.error().message();
}

}  // namespace
}  // namespace compliance
