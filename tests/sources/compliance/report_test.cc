#include "sources/compliance/report.h"

#include <gtest/gtest.h>

#include "sources/compliance/collector.h"

namespace compliance {
namespace {

TEST(ReportTest, BodyHasTheKeysInOrderWithNullsAndWebSafeEscapes) {
  ComplianceEvent r;
  r.hostname = "h<1>";
  r.accounts.push_back({"a&b", true, false, std::nullopt, std::nullopt, std::nullopt, "NormalUser"});
  r.partitions.push_back({"/data", false});
  r.partitions.push_back({"", true});
  r.last_seen = "2024-05-02T10:00:00.5Z";
  EXPECT_EQ(EncodeReport(r),
            R"({"hostname":"h\u003c1\u003e","firewall_enabled":null,)"
            R"("partitions":[{"mountpoint":"/data","encrypted":false},{"mountpoint":"","encrypted":true}],)"
            R"("accounts":[{"username":"a\u0026b","is_enabled":true,"is_admin":false,"last_logon":null,)"
            R"("bad_password_count":null,"number_of_logons":null,"account_type":"NormalUser"}],)"
            R"("last_seen":"2024-05-02T10:00:00.5Z"})");
}

TEST(ReportTest, EmptyListsAreLeftOutAndTheHostnameAlwaysWritten) {
  ComplianceEvent r;
  r.firewall_enabled = false;
  r.last_seen = "t";
  EXPECT_EQ(EncodeReport(r), R"({"hostname":"","firewall_enabled":false,"last_seen":"t"})");
}

TEST(ReportTest, InvalidUTF8AndLineSeparatorsStayValidJSON) {
  ComplianceEvent r;
  r.hostname = std::string("a\xff") + "\xE2\x80\xA8";
  EXPECT_EQ(EncodeReport(r), "{\"hostname\":\"a\xEF\xBF\xBD\\u2028\",\"firewall_enabled\":null,\"last_seen\":\"\"}");
}

TEST(ReportTest, LastSeenIsLocalTimeWithItsOffset) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1714644000));
  setenv("TZ", "UTC0", 1);  // POSIX forms: no time zone database needed
  tzset();
  EXPECT_EQ(LocalRfc3339Nano(t), "2024-05-02T10:00:00Z");
  setenv("TZ", "IST-5:30", 1);
  tzset();
  EXPECT_EQ(LocalRfc3339Nano(t + std::chrono::milliseconds(250)), "2024-05-02T15:30:00.25+05:30");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace compliance
