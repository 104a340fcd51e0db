#include "sources/compliance/report.h"

#include "kit/json/value.h"

namespace compliance {
namespace {

template <typename T>
json::Value Nullable(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// The server's JSON reader expects the web-safe escapes of the standard
// encoding; these characters only ever occur inside strings of the dump.
std::string EscapeHTML(const std::string& in) {
  std::string out;
  out.reserve(in.size() + 16);
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string EncodeReport(const ComplianceEvent& report) {
  json::Value doc = json::Value::object();
  doc["hostname"] = report.hostname;
  doc["firewall_enabled"] = Nullable(report.firewall_enabled);
  if (!report.partitions.empty()) {
    json::Value parts = json::Value::array();
    for (const auto& p : report.partitions) {
      json::Value o = json::Value::object();
      o["mountpoint"] = p.mountpoint;
      o["encrypted"] = Nullable(p.encrypted);
      parts.push_back(std::move(o));
    }
    doc["partitions"] = std::move(parts);
  }
  if (!report.accounts.empty()) {
    json::Value accts = json::Value::array();
    for (const auto& a : report.accounts) {
      json::Value o = json::Value::object();
      o["username"] = a.username;
      o["is_enabled"] = a.is_enabled;
      o["is_admin"] = a.is_admin;
      o["last_logon"] = Nullable(a.last_logon);
      o["bad_password_count"] = Nullable(a.bad_password_count);
      o["number_of_logons"] = Nullable(a.number_of_logons);
      o["account_type"] = a.account_type;
      accts.push_back(std::move(o));
    }
    doc["accounts"] = std::move(accts);
  }
  doc["last_seen"] = report.last_seen;
  return EscapeHTML(doc.dump(-1, ' ', false, json::Value::error_handler_t::replace));
}

}  // namespace compliance
