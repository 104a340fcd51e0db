// Test helper: audit records written as audit log lines
// ("type=SYSCALL msg=audit(1.2:3): ...") turned into parsed records.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "libaudit/auparse/message.h"

namespace testrecords {

using Records = std::vector<std::unique_ptr<auparse::AuditMessage>>;

inline std::unique_ptr<auparse::AuditMessage> Record(const std::string& line) {
  // "type=NAME msg=TEXT" or "type=NAME TEXT"
  std::string rest = line;
  EXPECT_EQ(rest.rfind("type=", 0), 0u) << line;
  size_t sp = rest.find(' ');
  std::string name = rest.substr(5, sp - 5);
  std::string text = rest.substr(sp + 1);
  if (text.rfind("msg=", 0) == 0) text = text.substr(4);
  auto type = auparse::GetAuditMessageType(name);
  EXPECT_TRUE(type.ok()) << name;
  auto msg = auparse::Parse(type.ok() ? type.value() : auparse::AuditMessageType(0), text);
  EXPECT_TRUE(msg.ok()) << line;
  return msg.ok() ? std::move(msg.value()) : nullptr;
}

// One record per non-empty line; lines starting with "#" are comments.
inline Records Parse(const std::string& text) {
  Records out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    out.push_back(Record(line));
  }
  return out;
}

}  // namespace testrecords
