#include "libaudit/rule/loader.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "kit/text/split.h"
#include "kit/text/utf8.h"
#include "platform/logging/log.h"

namespace audit {

namespace {

using runtime::Error;
using runtime::Result;

// Tried in this order, so the two-character operators win over their
// one-character prefixes.
const std::vector<std::string_view>& Operators() {
  static const std::vector<std::string_view> ops = {"!=", "<=", ">=", "&=", "=", "<", ">", "&"};
  return ops;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

Error FilterFormatError(const std::string& raw) {
  return Error::New(
      "filter must have the following format:<name> <operation> <value> couldn't find <operation> here. rawFilter: " +
      raw);
}

// One line from the stream. A line longer than kMaxLineLength is consumed
// to its end but not stored beyond the limit, so a huge line cannot take
// unbounded memory.
bool ReadLine(std::istream& in, std::string& line, bool& tooLong) {
  line.clear();
  tooLong = false;
  bool any = false;
  std::streambuf* sb = in.rdbuf();
  if (sb == nullptr || !in.good()) return false;
  for (;;) {
    int c = sb->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      return any;
    }
    any = true;
    if (c == '\n') return true;
    if (line.size() < kMaxLineLength) {
      line.push_back(static_cast<char>(c));
    } else {
      tooLong = true;
    }
  }
}

}  // namespace

std::string CleanLine(std::string_view line) {
  size_t hash = line.find('#');
  if (hash != std::string_view::npos) line = line.substr(0, hash);
  while (!line.empty() && IsSpace(line.front())) line.remove_prefix(1);
  while (!line.empty() && IsSpace(line.back())) line.remove_suffix(1);
  return std::string(line);
}

std::vector<std::string> SplitWords(std::string_view line) {
  const auto parts = text::Split(line, ' ');
  return std::vector<std::string>(parts.begin(), parts.end());
}

bool ContainsString(std::string_view text, const std::vector<std::string_view>& parts) {
  for (auto p : parts)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

std::vector<std::string> ParseArguments(const std::vector<std::string>& words, std::string_view flag) {
  std::vector<std::string> values;
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i - 1].starts_with(flag.substr(0, 2))) values.push_back(words[i]);
  }
  return values;
}

SplitResult SplitOperator(std::string_view text, std::string_view op) {
  SplitResult r;
  size_t first = text.find(op);
  if (first == std::string_view::npos) return r;
  r.found = true;
  r.left = std::string(text.substr(0, first));
  std::string_view rest = text.substr(first + op.size());
  size_t second = rest.find(op);
  r.right = std::string(second == std::string_view::npos ? rest : rest.substr(0, second));
  return r;
}

rule::FilterSpec ParseFilter(std::string_view text, rule::FilterType type) {
  rule::FilterSpec f;
  f.Type = type;
  for (auto op : Operators()) {
    SplitResult s = SplitOperator(text, op);
    if (s.found && !s.left.empty()) {
      f.LHS = std::move(s.left);
      f.Comparator = std::string(op);
      f.RHS = std::move(s.right);
      return f;
    }
  }
  return f;
}

Result<std::unique_ptr<rule::SyscallRule>> ParseSyscallRule(const std::vector<std::string>& words) {
  if (words.size() < 2) return Error::New("no arguments after '-a'");
  auto r = std::make_unique<rule::SyscallRule>();
  const std::string action_arg = ParseArguments(words, "-a").front();
  const auto listAction = text::Split(action_arg, ',');
  if (listAction.size() != 2)
    return Error::New("a syscall rule must have an action and a list elements. No more, no less");
  for (const auto& part : listAction) {
    if (part == "task" || part == "exit" || part == "user" || part == "exclude") {
      r->List = part;
    } else if (part == "never" || part == "always") {
      r->Action = part;
    } else {
      return Error::New("word " + std::string(part) + " isn't a valid action or list");
    }
  }
  // Value filters (-F) and field comparisons (-C) keep their line order,
  // which is the order of the kernel rule's fields.
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& prev = words[i - 1];
    const bool value = prev.starts_with("-F");
    if (!value && !prev.starts_with("-C")) continue;
    if (!ContainsString(words[i], Operators())) return FilterFormatError(words[i]);
    r->Filters.push_back(ParseFilter(words[i], value ? rule::FilterType::Value : rule::FilterType::Interfield));
  }
  for (const auto& s : ParseArguments(words, "-S")) {
    for (auto name : text::Split(s, ',')) r->Syscalls.emplace_back(name);
  }
  r->Keys = ParseArguments(words, "-k");
  return r;
}

Result<std::unique_ptr<rule::FileWatchRule>> ParseFileWatchRule(const std::vector<std::string>& words) {
  if (words.size() < 2) return Error::New("no arguments after '-w'");
  auto r = std::make_unique<rule::FileWatchRule>();
  std::string path = ParseArguments(words, "-w").front();
  if (!path.starts_with("/")) return Error::New("first argument after '-w' should be a path");
  r->Path = std::move(path);
  for (const auto& p : ParseArguments(words, "-p")) {
    if (p.find('r') != std::string::npos) r->Permissions.push_back(rule::AccessType::Read);
    if (p.find('w') != std::string::npos) r->Permissions.push_back(rule::AccessType::Write);
    if (p.find('x') != std::string::npos) r->Permissions.push_back(rule::AccessType::Execute);
    if (p.find('a') != std::string::npos) r->Permissions.push_back(rule::AccessType::Attribute);
  }
  r->Keys = ParseArguments(words, "-k");
  return r;
}

std::unique_ptr<rule::DeleteAllRule> ParseDeleteRule(const std::vector<std::string>& words) {
  auto r = std::make_unique<rule::DeleteAllRule>();
  r->Keys = ParseArguments(words, "-k");
  return r;
}

Result<std::unique_ptr<rule::Rule>> BuildRule(std::string_view line) {
  std::string_view kind = line.substr(0, 2);
  if (kind == "-b" || kind == "-f" || kind == "-i") return std::unique_ptr<rule::Rule>();
  if (kind != "-D" && kind != "-w" && kind != "-a")
    return Error::New("type " + std::string(kind) + " is not yet supported");
  std::vector<std::string> words = SplitWords(line);
  if (kind == "-D") return std::unique_ptr<rule::Rule>(ParseDeleteRule(words));
  if (kind == "-w") {
    auto r = ParseFileWatchRule(words);
    if (!r.ok()) return r.error();
    return std::unique_ptr<rule::Rule>(std::move(*r));
  }
  auto r = ParseSyscallRule(words);
  if (!r.ok()) return r.error();
  return std::unique_ptr<rule::Rule>(std::move(*r));
}

std::vector<std::unique_ptr<rule::Rule>> BuildRules(std::istream& text) {
  std::vector<std::unique_ptr<rule::Rule>> rules;
  std::string raw;
  bool tooLong = false;
  while (ReadLine(text, raw, tooLong)) {
    std::string line = CleanLine(raw);
    if (line.size() < 2) continue;
    if (tooLong) {
      // Only the start of the line is logged: the rest may be huge.
      logging::Error()
          .Err("rule line longer than " + std::to_string(kMaxLineLength) + " characters")
          .Str("rule", text::Utf8Prefix(line, 256))
          .Msg("failed to build rule");
      continue;
    }
    auto r = BuildRule(line);
    if (!r.ok()) {
      logging::Error().Err(r.error()).Str("rule", line).Msg("failed to build rule");
      continue;
    }
    if (*r) rules.push_back(std::move(*r));
  }
  return rules;
}

std::string RuleJSON(const rule::Rule& r) {
  using nlohmann::ordered_json;
  auto strings = [](const std::vector<std::string>& v) { return v.empty() ? ordered_json(nullptr) : ordered_json(v); };
  ordered_json j = ordered_json::object();
  if (const auto* s = dynamic_cast<const rule::SyscallRule*>(&r)) {
    j["Type"] = static_cast<int>(s->Type);
    j["List"] = s->List;
    j["Action"] = s->Action;
    if (s->Filters.empty()) {
      j["Filters"] = nullptr;
    } else {
      ordered_json fs = ordered_json::array();
      for (const auto& f : s->Filters) {
        fs.push_back(
            {{"Type", static_cast<int>(f.Type)}, {"LHS", f.LHS}, {"Comparator", f.Comparator}, {"RHS", f.RHS}});
      }
      j["Filters"] = std::move(fs);
    }
    j["Syscalls"] = strings(s->Syscalls);
    j["Keys"] = strings(s->Keys);
  } else if (const auto* w = dynamic_cast<const rule::FileWatchRule*>(&r)) {
    j["Type"] = static_cast<int>(w->Type);
    j["Path"] = w->Path;
    if (w->Permissions.empty()) {
      j["Permissions"] = nullptr;
    } else {
      ordered_json ps = ordered_json::array();
      for (auto p : w->Permissions) ps.push_back(static_cast<int>(p));
      j["Permissions"] = std::move(ps);
    }
    j["Keys"] = strings(w->Keys);
  } else if (const auto* d = dynamic_cast<const rule::DeleteAllRule*>(&r)) {
    j["Type"] = static_cast<int>(d->Type);
    j["Keys"] = strings(d->Keys);
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Error LoadRules(std::istream& text, RuleClienter& client) {
  for (const auto& r : BuildRules(text)) {
    if (r->TypeOf() == rule::Type::DeleteAll) {
      auto n = client.DeleteRules();
      if (!n.ok()) return Error::WrapText(n.error(), "failed to remove old rules err: " + n.error().message());
      continue;
    }
    auto bytes = rule::Build(*r);
    if (!bytes.ok()) {
      logging::Info().Err(bytes.error()).RawJSON("audit_rule", RuleJSON(*r)).Msg("failed to build rule");
      continue;
    }
    if (Error err = client.AddRule(*bytes)) {
      logging::Info().Err(err).RawJSON("audit_rule", RuleJSON(*r)).Msg("failed to load rule");
    }
  }
  return {};
}

Error LoadRules(std::string_view text, RuleClienter& client) {
  std::istringstream in{std::string(text)};
  return LoadRules(in, client);
}

}  // namespace audit
