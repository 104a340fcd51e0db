// libFuzzer target: EXECVE coalescing. The input is a list of arguments
// (NUL-separated) that is written as the kernel writes it (quoted, or hex
// when a byte is a blank, a quote or not printable; long ones in pieces;
// the list over one or two records) and coalesced with its SYSCALL
// record: the event must carry exactly those arguments. With the low
// flag bit clear the input is also taken as raw EXECVE text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libaudit/aucoalesce/coalesce.h"
#include "libaudit/auparse/message.h"
#include "platform/logging/log.h"

namespace {

constexpr std::string_view kHeader = "audit(1700000300.000:500): ";
constexpr std::string_view kSyscall =
    "arch=c000003e syscall=59 success=yes exit=0 a0=1 a1=2 a2=3 a3=0 items=0 ppid=10 pid=11 auid=1000 uid=1000 "
    "gid=1000 euid=1000 suid=1000 fsuid=1000 egid=1000 sgid=1000 fsgid=1000 tty=pts0 ses=2 comm=\"tool\" "
    "exe=\"/usr/bin/tool\"";

bool NeedsHex(std::string_view a) {
  for (char c : a) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || u < 0x21 || u > 0x7e) return true;
  }
  return false;
}

std::string UpperHex(std::string_view a) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : a) {
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 0xf]);
  }
  return out;
}

std::string Field(size_t index, std::string_view arg, bool pieces) {
  const std::string key = "a" + std::to_string(index);
  if (NeedsHex(arg)) return " " + key + "=" + UpperHex(arg);
  if (pieces && arg.size() >= 4) {
    size_t half = arg.size() / 2;
    return " " + key + "_len=" + std::to_string(arg.size()) + " " + key + "[0]=\"" + std::string(arg.substr(0, half)) +
           "\" " + key + "[1]=\"" + std::string(arg.substr(half)) + "\"";
  }
  return " " + key + "=\"" + std::string(arg) + "\"";
}

std::unique_ptr<auparse::AuditMessage> Record(uint16_t type, const std::string& body) {
  auto m = auparse::Parse(type, std::string(kHeader) + body);
  return m.ok() ? std::move(*m) : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::SetMinLevelForTest(logging::Level::kDisabled);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 512) return 0;
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  if ((flags & 1) == 0) {
    // Raw text: anything goes, nothing may crash.
    std::vector<std::unique_ptr<auparse::AuditMessage>> raw;
    raw.push_back(Record(1300, std::string(kSyscall)));
    if (auto m = Record(1309, std::string(rest))) raw.push_back(std::move(m));
    (void)aucoalesce::CoalesceMessages(raw);
  }

  std::vector<std::string> args;
  while (args.size() < 16) {
    size_t z = rest.find('\0');
    args.emplace_back(rest.substr(0, z));
    if (z == std::string_view::npos) break;
    rest.remove_prefix(z + 1);
  }
  const bool pieces = (flags & 2) != 0;
  // The kernel's first record always holds argc and the start of a0.
  const size_t split = (flags & 4) != 0 ? 1 + (flags >> 4) % args.size() : args.size();
  std::string first = "argc=" + std::to_string(args.size()), second;
  for (size_t i = 0; i < args.size(); ++i) (i < split ? first : second) += Field(i, args[i], pieces);

  std::vector<std::unique_ptr<auparse::AuditMessage>> msgs;
  msgs.push_back(Record(1300, std::string(kSyscall)));
  msgs.push_back(Record(1309, first));
  if (!second.empty()) msgs.push_back(Record(1309, second.substr(1)));
  for (const auto& m : msgs) {
    if (!m) __builtin_trap();  // the kernel's own form must parse
  }
  auto ev = aucoalesce::CoalesceMessages(msgs);
  if (!ev.ok()) __builtin_trap();
  if (ev->Process.Args != args) __builtin_trap();
  return 0;
}
