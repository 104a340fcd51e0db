// Audit rule text (the command-line syntax of the Linux audit tools, one
// rule per line) read into rule records and applied to the kernel.
//
// Supported lines: "-D" (delete every rule), "-w" file watches, "-a"
// syscall rules with -F filters, -C field comparisons, -S syscalls and -k
// keys; "-b", "-f" and "-i" are accepted and do nothing (the collector sets
// those itself). Every other line kind is refused. A line that cannot be
// used is logged and skipped: loading stops only when deleting the
// existing rules fails.
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/runtime/error.h"
#include "libaudit/client.h"
#include "libaudit/rule/rule.h"

namespace audit {

// What loading needs of the audit client.
class RuleClienter {
 public:
  virtual ~RuleClienter() = default;
  // Sends one rule's kernel bytes.
  virtual runtime::Error AddRule(std::string_view rule) = 0;
  // Deletes every kernel rule; gives how many.
  virtual runtime::Result<int> DeleteRules() = 0;
  // The kernel's rules as kernel bytes.
  virtual runtime::Result<std::vector<std::string>> GetRules() = 0;
};

// The netlink audit client seen as a RuleClienter.
class AuditClientRules : public RuleClienter {
 public:
  explicit AuditClientRules(libaudit::AuditClient& client) : client_(client) {}
  runtime::Error AddRule(std::string_view rule) override { return client_.AddRule(rule); }
  runtime::Result<int> DeleteRules() override { return client_.DeleteRules(); }
  runtime::Result<std::vector<std::string>> GetRules() override { return client_.GetRules(); }

 private:
  libaudit::AuditClient& client_;
};

// Reads the rule text and applies it in line order. Returns an error only
// when deleting the existing rules fails ("failed to remove old rules err:
// ..."); rules added before that stay and later lines are not applied.
runtime::Error LoadRules(std::istream& text, RuleClienter& client);
runtime::Error LoadRules(std::string_view text, RuleClienter& client);

// The rule text compiled into the agent, used when the configuration
// gives none.
std::string_view BuiltinRules();

// ---- the steps of reading, each on its own for tests ----

// A line may hold at most this many characters (its line feed aside).
inline constexpr size_t kMaxLineLength = 65535;

// The records of a rule text, in line order. Lines that fail are logged
// ("failed to build rule", field "rule") and skipped.
std::vector<std::unique_ptr<rule::Rule>> BuildRules(std::istream& text);
// Cut at the first "#", trimmed of surrounding white space.
std::string CleanLine(std::string_view line);
// One cleaned line: a record, nullptr for a line that has no effect, or
// an error.
runtime::Result<std::unique_ptr<rule::Rule>> BuildRule(std::string_view line);
runtime::Result<std::unique_ptr<rule::SyscallRule>> ParseSyscallRule(const std::vector<std::string>& words);
runtime::Result<std::unique_ptr<rule::FileWatchRule>> ParseFileWatchRule(const std::vector<std::string>& words);
std::unique_ptr<rule::DeleteAllRule> ParseDeleteRule(const std::vector<std::string>& words);
// "lhs<op>rhs" into a filter of the given type; no operator with a
// non-empty left side leaves every part empty.
rule::FilterSpec ParseFilter(std::string_view text, rule::FilterType type);
// The parts before the first and between the first and second occurrence
// of `op`; found is false when `op` does not occur.
struct SplitResult {
  bool found = false;
  std::string left, right;
};
SplitResult SplitOperator(std::string_view text, std::string_view op);
// The values of one flag: every word whose previous word starts with the
// flag's two characters.
std::vector<std::string> ParseArguments(const std::vector<std::string>& words, std::string_view flag);
// True when `text` contains any of `parts`.
bool ContainsString(std::string_view text, const std::vector<std::string_view>& parts);
// A line split at every single blank (consecutive blanks give empty words).
std::vector<std::string> SplitWords(std::string_view line);

// A record as the JSON object of its fields, for log lines.
std::string RuleJSON(const rule::Rule& r);

}  // namespace audit
