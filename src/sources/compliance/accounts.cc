#include "sources/compliance/accounts.h"

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>

#include "platform/logging/log.h"

namespace compliance {
namespace {

// Lines longer than this end the read with an error, as a line scanner with
// a 64 KiB buffer would.
constexpr size_t kMaxLine = 64 * 1024;

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

// A decimal integer with an optional sign, as the platform's integer
// parser takes it; out of range or anything else is an error text.
runtime::Result<int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const std::string quoted = "strconv.Atoi: parsing \"" + std::string(s) + "\": ";
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return runtime::Error::New(quoted + "invalid syntax");
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size() || v > (neg ? uint64_t{1} << 63 : uint64_t{INT64_MAX}))
    return runtime::Error::New(quoted + "value out of range");
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Reads lines; a line scanner drops the line end and one carriage return.
class LineReader {
 public:
  explicit LineReader(std::ifstream& in) : in_(in) {}
  // False at the end or on error (then err() says which).
  bool Next(std::string& line) {
    if (!std::getline(in_, line)) {
      if (in_.bad()) err_ = runtime::Error::New("read error");
      return false;
    }
    if (line.size() > kMaxLine) {
      err_ = runtime::Error::New("bufio.Scanner: token too long");
      return false;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }
  const runtime::Error& err() const { return err_; }

 private:
  std::ifstream& in_;
  runtime::Error err_;
};

runtime::Error OpenError(const std::string& path) { return runtime::ErrnoError("open " + path, errno); }

}  // namespace

int64_t AccountCollector::UIDMin() const {
  const std::string path = root_ + "/etc/login.defs";
  std::ifstream in(path);
  if (!in) {
    logging::Warn().Msg("failed to open /etc/login.defs: " + OpenError(path).message());
    return kDefaultUIDMin;
  }
  static const RE2 pattern(R"(^UID_MIN\s+(\d+))");
  LineReader lines(in);
  std::string line;
  while (lines.Next(line)) {
    std::string digits;
    if (!RE2::PartialMatch(line, pattern, &digits)) continue;
    auto v = Atoi(digits);
    if (!v.ok()) {
      logging::Warn().Msg("invalid UID_MIN value in /etc/login.defs: " + v.error().message());
      return kDefaultUIDMin;
    }
    return *v;
  }
  if (lines.err()) logging::Warn().Msg("error reading /etc/login.defs: " + lines.err().message());
  return kDefaultUIDMin;
}

runtime::Result<std::vector<std::string>> AccountCollector::ListUsersInSudoGroup() const {
  const std::string path = root_ + "/etc/group";
  std::ifstream in(path);
  if (!in) return runtime::Error::Wrap(OpenError(path), "failed to open /etc/group");
  LineReader lines(in);
  std::string line;
  while (lines.Next(line)) {
    auto fields = Split(line, ':');
    if (fields.size() < 4) continue;
    if (fields[0] != "sudo" && fields[0] != "wheel") continue;
    std::vector<std::string> members;
    for (auto m : Split(fields[3], ',')) members.emplace_back(m);
    return members;
  }
  if (lines.err()) return runtime::Error::Wrap(lines.err(), "error reading /etc/group");
  return runtime::Error::New("sudo group not found");
}

std::optional<AccountFields> AccountCollector::ProcessPasswdLine(
    std::string_view line, int64_t uid_min, const std::optional<std::vector<std::string>>& admins) {
  auto f = Split(line, ':');
  if (f.size() < 7) {
    logging::Warn().Msg("invalid line in /etc/passwd: " + std::string(line));
    return std::nullopt;
  }
  auto gid = Atoi(f[3]);
  if (!gid.ok()) {
    logging::Warn().Msg("invalid gid in /etc/passwd: " + std::string(f[3]));
    return std::nullopt;
  }
  auto uid = Atoi(f[2]);
  if (!uid.ok()) {
    logging::Warn().Msg("invalid uid in /etc/passwd: " + std::string(f[2]));
    return std::nullopt;
  }
  const std::string_view shell = f[6];
  AccountFields a;
  a.username = std::string(f[0]);
  a.is_enabled = *uid <= uid_min || (shell != "/sbin/nologin" && shell != "/bin/false");
  a.is_admin = *gid == 0 || a.username == "root";
  if (*uid == 0) {
    a.account_type = "Root";
  } else if (*uid > 0 && *uid < uid_min && (shell == "/usr/sbin/nologin" || shell == "/bin/false")) {
    a.account_type = "Service";
  } else if (!admins) {
    a.account_type = "Unknown";
  } else if (std::find(admins->begin(), admins->end(), a.username) != admins->end()) {
    a.account_type = "SudoUser";
  } else {
    a.account_type = "NormalUser";
  }
  return a;
}

runtime::Error AccountCollector::Collect(ComplianceEvent& report) const {
  report.accounts.clear();
  const int64_t uid_min = UIDMin();
  std::optional<std::vector<std::string>> admins;
  auto list = ListUsersInSudoGroup();
  if (list.ok()) {
    admins = std::move(*list);
  } else {
    logging::Warn().Msg("failed to list users in sudo group: " + list.error().message());
  }
  const std::string path = root_ + "/etc/passwd";
  std::ifstream in(path);
  if (!in) return runtime::Error::Wrap(OpenError(path), "failed to open /etc/passwd");
  LineReader lines(in);
  std::string line;
  while (lines.Next(line)) {
    if (auto a = ProcessPasswdLine(line, uid_min, admins)) report.accounts.push_back(std::move(*a));
  }
  if (lines.err()) return runtime::Error::Wrap(lines.err(), "error reading /etc/passwd");
  return runtime::Error();
}

}  // namespace compliance
