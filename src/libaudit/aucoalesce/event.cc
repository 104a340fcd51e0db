#include "libaudit/aucoalesce/event.h"

namespace aucoalesce {

std::string_view ToString(AuditEventType t) {
  switch (t) {
    case AuditEventType::kUnknown:
      return "unknown";
    case AuditEventType::kUserSpace:
      return "user-space";
    case AuditEventType::kSystemServices:
      return "system-services";
    case AuditEventType::kConfig:
      return "configuration";
    case AuditEventType::kTTY:
      return "TTY";
    case AuditEventType::kUserAccount:
      return "user-account";
    case AuditEventType::kUserLogin:
      return "user-login";
    case AuditEventType::kAuditDaemon:
      return "audit-daemon";
    case AuditEventType::kMACDecision:
      return "mac-decision";
    case AuditEventType::kAnomaly:
      return "anomaly";
    case AuditEventType::kIntegrity:
      return "integrity";
    case AuditEventType::kAnomalyResponse:
      return "anomaly-response";
    case AuditEventType::kMAC:
      return "mac";
    case AuditEventType::kCrypto:
      return "crypto";
    case AuditEventType::kVirt:
      return "virt";
    case AuditEventType::kAuditRule:
      return "audit-rule";
    case AuditEventType::kDACDecision:
      return "dac-decision";
    case AuditEventType::kGroupChange:
      return "group-change";
  }
  return "unknown";
}

std::string_view ToString(Direction d) {
  switch (d) {
    case Direction::kIngress:
      return "ingress";
    case Direction::kEgress:
      return "egress";
    default:
      return "unknown";
  }
}

AuditEventType GetAuditEventType(auparse::AuditMessageType type) {
  using T = AuditEventType;
  const uint16_t n = type;
  auto in = [n](uint16_t lo, uint16_t hi) { return n >= lo && n <= hi; };
  if (in(1100, 1106) || in(1108, 1110) || n == 1112 || n == 1113 || n == 1126) return T::kUserLogin;
  if (in(1114, 1117) || n == 1132 || n == 1133 || n == 1135 || n == 1136) return T::kUserAccount;
  if (in(1127, 1131) || n == 2000) return T::kSystemServices;
  if (n == 1111 || n == 1305 || n == 1325 || n == 1328 || n == 1329) return T::kConfig;
  if (n == 1326) return T::kDACDecision;
  if (n == 1119 || n == 1120 || n == 1121 || n == 1123 || n == 1125) return T::kUserSpace;
  if (n == 1124 || n == 1319) return T::kTTY;
  if (in(1200, 1299)) return T::kAuditDaemon;
  if (n == 1107 || n == 1122 || in(1400, 1402) || n == 1502 || n == 1503 || n == 1506) return T::kMACDecision;
  if (in(1800, 1899) || n == 2109) return T::kIntegrity;
  if (in(1700, 1799) || in(2100, 2108) || in(2110, 2199)) return T::kAnomaly;
  if (in(2200, 2299)) return T::kAnomalyResponse;
  if (in(1403, 1499) || n == 1500 || n == 1501 || n == 1504 || n == 1505 || in(2300, 2399)) return T::kMAC;
  if (in(1600, 1699) || in(2400, 2499)) return T::kCrypto;
  if (in(2500, 2599)) return T::kVirt;
  if (in(1300, 1304) || in(1306, 1315) || n == 1317 || n == 1318 || in(1321, 1324)) return T::kAuditRule;
  return T::kUnknown;
}

}  // namespace aucoalesce
