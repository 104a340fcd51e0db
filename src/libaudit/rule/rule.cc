#include "libaudit/rule/rule.h"

#include <cxxabi.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <typeinfo>
#include <unordered_map>

#include "kit/text/ascii.h"
#include "libaudit/auparse/message.h"
#include "libaudit/auparse/tables.h"
#include "libaudit/rule/numbers.h"
#include "platform/utils/url.h"

namespace rule {

std::string FilterSpec::String() const { return LHS + " " + Comparator + " " + RHS; }

std::string ToString(AccessType a) {
  switch (a) {
    case AccessType::Read:
      return "read";
    case AccessType::Write:
      return "write";
    case AccessType::Execute:
      return "execute";
    case AccessType::Attribute:
      return "attribute";
  }
  return "unknown";
}

namespace {

using runtime::Error;
using runtime::Result;

Error Fail(std::string text) { return Error::New(std::move(text)); }
Error Wrap(const Error& cause, std::string prefix) { return Error::WrapText(cause, prefix + ": " + cause.message()); }

// ---- kernel constants (linux/audit.h) --------------------------------------

enum ListNo : uint32_t { kListUser = 0, kListTask = 1, kListExit = 4, kListExclude = 5 };

constexpr uint32_t kFieldCompare = 111;  // AUDIT_FIELD_COMPARE
constexpr uint32_t kFieldKey = 210;      // AUDIT_FILTERKEY

struct Operator {
  std::string_view text;
  uint32_t code;
};
constexpr Operator kOperators[] = {
    {"&", 0x08000000}, {"<", 0x10000000},  {">", 0x20000000},  {"!=", 0x30000000},
    {"=", 0x40000000}, {"&=", 0x48000000}, {"<=", 0x50000000}, {">=", 0x60000000},
};
constexpr uint32_t kOpEqual = 0x40000000;
constexpr uint32_t kOpNotEqual = 0x30000000;

const Operator* FindOperator(std::string_view text) {
  for (const auto& op : kOperators)
    if (op.text == text) return &op;
  return nullptr;
}

// How the right-hand text of a field becomes its value.
enum class Kind : uint8_t {
  Number,
  User,
  Group,
  Arch,
  MsgType,
  String,
  ExitCode,
  Perm,
  FileType,
  SaddrFam,
};

// The only lists a field is accepted on (besides the exclude check).
enum class Lists : uint8_t { Any, ExitOnly, UserOrExclude };
// The only operators a field accepts.
enum class Ops : uint8_t { Any, EqualOrNot, EqualOnly };

struct Field {
  std::string_view name;
  uint32_t number;
  Kind kind;
  Lists lists;
  Ops ops;
  bool onExclude;  // accepted on the exclude list
};

constexpr Field kFields[] = {
    {"pid", 0, Kind::Number, Lists::Any, Ops::Any, true},
    {"uid", 1, Kind::User, Lists::Any, Ops::Any, true},
    {"euid", 2, Kind::User, Lists::Any, Ops::Any, false},
    {"suid", 3, Kind::User, Lists::Any, Ops::Any, false},
    {"fsuid", 4, Kind::User, Lists::Any, Ops::Any, false},
    {"gid", 5, Kind::Group, Lists::Any, Ops::Any, true},
    {"egid", 6, Kind::Group, Lists::Any, Ops::Any, false},
    {"sgid", 7, Kind::Group, Lists::Any, Ops::Any, false},
    {"fsgid", 8, Kind::Group, Lists::Any, Ops::Any, false},
    {"auid", 9, Kind::User, Lists::Any, Ops::Any, true},
    {"pers", 10, Kind::Number, Lists::Any, Ops::Any, false},
    {"arch", 11, Kind::Arch, Lists::Any, Ops::EqualOrNot, false},
    {"msgtype", 12, Kind::MsgType, Lists::UserOrExclude, Ops::Any, true},
    {"subj_user", 13, Kind::String, Lists::Any, Ops::Any, true},
    {"subj_role", 14, Kind::String, Lists::Any, Ops::Any, true},
    {"subj_type", 15, Kind::String, Lists::Any, Ops::Any, true},
    {"subj_sen", 16, Kind::String, Lists::Any, Ops::Any, true},
    {"subj_clr", 17, Kind::String, Lists::Any, Ops::Any, true},
    {"ppid", 18, Kind::Number, Lists::ExitOnly, Ops::Any, false},
    {"obj_user", 19, Kind::String, Lists::ExitOnly, Ops::Any, false},
    {"obj_role", 20, Kind::String, Lists::ExitOnly, Ops::Any, false},
    {"obj_type", 21, Kind::String, Lists::ExitOnly, Ops::Any, false},
    {"obj_lev_low", 22, Kind::String, Lists::ExitOnly, Ops::Any, false},
    {"obj_lev_high", 23, Kind::String, Lists::ExitOnly, Ops::Any, false},
    {"devmajor", 100, Kind::Number, Lists::ExitOnly, Ops::Any, false},
    {"devminor", 101, Kind::Number, Lists::ExitOnly, Ops::Any, false},
    {"inode", 102, Kind::Number, Lists::ExitOnly, Ops::EqualOrNot, false},
    {"exit", 103, Kind::ExitCode, Lists::ExitOnly, Ops::Any, false},
    {"success", 104, Kind::Number, Lists::ExitOnly, Ops::Any, false},
    {"path", 105, Kind::String, Lists::ExitOnly, Ops::Any, false},
    {"perm", 106, Kind::Perm, Lists::ExitOnly, Ops::EqualOnly, false},
    {"dir", 107, Kind::String, Lists::ExitOnly, Ops::Any, false},
    {"filetype", 108, Kind::FileType, Lists::ExitOnly, Ops::Any, false},
    {"obj_uid", 109, Kind::User, Lists::Any, Ops::Any, false},
    {"obj_gid", 110, Kind::Group, Lists::Any, Ops::Any, false},
    {"exe", 112, Kind::String, Lists::Any, Ops::Any, true},
    {"saddr_fam", 113, Kind::SaddrFam, Lists::Any, Ops::Any, false},
    {"a0", 200, Kind::Number, Lists::Any, Ops::Any, false},
    {"a1", 201, Kind::Number, Lists::Any, Ops::Any, false},
    {"a2", 202, Kind::Number, Lists::Any, Ops::Any, false},
    {"a3", 203, Kind::Number, Lists::Any, Ops::Any, false},
    {"key", kFieldKey, Kind::String, Lists::Any, Ops::Any, false},
};

const Field* FindField(std::string_view name) {
  for (const auto& f : kFields)
    if (f.name == name) return &f;
  return nullptr;
}

// AUDIT_COMPARE_* for a pair of fields, in either order.
struct Comparison {
  std::string_view a, b;
  uint32_t code;
};
constexpr Comparison kComparisons[] = {
    {"uid", "obj_uid", 1},   {"gid", "obj_gid", 2},  {"euid", "obj_uid", 3}, {"egid", "obj_gid", 4},
    {"auid", "obj_uid", 5},  {"suid", "obj_uid", 6}, {"sgid", "obj_gid", 7}, {"fsuid", "obj_uid", 8},
    {"fsgid", "obj_gid", 9}, {"uid", "auid", 10},    {"uid", "euid", 11},    {"uid", "fsuid", 12},
    {"uid", "suid", 13},     {"auid", "fsuid", 14},  {"auid", "suid", 15},   {"auid", "euid", 16},
    {"euid", "suid", 17},    {"euid", "fsuid", 18},  {"suid", "fsuid", 19},  {"gid", "egid", 20},
    {"gid", "fsgid", 21},    {"gid", "sgid", 22},    {"egid", "fsgid", 23},  {"egid", "sgid", 24},
    {"sgid", "fsgid", 25},
};

bool Comparable(std::string_view field) {
  for (const auto& c : kComparisons)
    if (c.a == field || c.b == field) return true;
  return false;
}

const Comparison* FindComparison(std::string_view l, std::string_view r) {
  for (const auto& c : kComparisons)
    if ((c.a == l && c.b == r) || (c.a == r && c.b == l)) return &c;
  return nullptr;
}

struct FileTypeName {
  std::string_view name;
  uint32_t mode;
};
constexpr FileTypeName kFileTypes[] = {
    {"file", 0x8000}, {"dir", 0x4000},   {"socket", 0xC000}, {"symlink", 0xA000},
    {"char", 0x2000}, {"block", 0x6000}, {"fifo", 0x1000},
};

// Architecture name -> AUDIT_ARCH value.
const std::unordered_map<std::string_view, uint32_t>& ArchValues() {
  static const auto* m = [] {
    auto* out = new std::unordered_map<std::string_view, uint32_t>();
    for (const auto& [value, name] : auparse::ArchNames()) out->emplace(name, value);
    return out;
  }();
  return *m;
}

// ---- users and groups ------------------------------------------------------

// The numeric ID of a user or group name from the system database.
Result<uint32_t> LookupUser(const std::string& name) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return runtime::ErrnoError("user lookup " + name, rc);
    if (found == nullptr) return Fail("unknown user " + name);
    return static_cast<uint32_t>(pw.pw_uid);
  }
}

Result<uint32_t> LookupGroup(const std::string& name) {
  long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    group gr{};
    group* found = nullptr;
    int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return runtime::ErrnoError("group lookup " + name, rc);
    if (found == nullptr) return Fail("unknown group " + name);
    return static_cast<uint32_t>(gr.gr_gid);
  }
}

// ---- the builder -----------------------------------------------------------

class Builder {
 public:
  Error SetList(const std::string& list) {
    if (list == "user")
      list_ = kListUser;
    else if (list == "task")
      list_ = kListTask;
    else if (list == "exit")
      list_ = kListExit;
    else if (list == "exclude")
      list_ = kListExclude;
    else
      return Fail("invalid list '" + list + "'");
    return {};
  }

  Error SetAction(const std::string& action) {
    if (action == "never")
      action_ = 0;
    else if (action == "always")
      action_ = 2;
    else
      return Fail("invalid action '" + action + "'");
    return {};
  }

  void SetExitAlways() {
    list_ = kListExit;
    action_ = 2;
  }

  Error AddValueFilter(const std::string& lhs, const std::string& op, const std::string& rhs);
  Error AddComparison(const std::string& lhs, const std::string& op, const std::string& rhs);
  Error AddSyscall(const std::string& entry);
  Error AddKeys(const std::vector<std::string>& keys);
  Result<std::string> Produce() const;

 private:
  bool OnExit() const { return list_ == kListExit; }
  Result<uint32_t> Value(const Field& f, uint32_t op, const std::string& rhs);

  uint32_t list_ = 0;
  uint32_t action_ = 0;
  bool allSyscalls_ = true;
  std::vector<uint32_t> syscalls_;
  std::vector<uint32_t> fields_, values_, ops_;
  std::vector<std::string> strings_;
  std::string arch_;  // set by an arch filter; empty means x86_64
};

Result<uint32_t> UserValue(const std::string& rhs) {
  if (rhs == "unset" || rhs == "-1") return uint32_t{0xFFFFFFFF};
  auto n = numbers::ParseUint(rhs, 10, 32);
  if (n.ok()) return static_cast<uint32_t>(*n);
  if (n.error().Is(numbers::ErrRange())) return Wrap(n.error(), "failed to parse uid '" + rhs + "'");
  auto id = LookupUser(rhs);
  if (!id.ok()) return Wrap(id.error(), "failed to convert user '" + rhs + "' to a numeric ID");
  return *id;
}

Result<uint32_t> GroupValue(const std::string& rhs) {
  auto n = numbers::ParseUint(rhs, 10, 32);
  if (n.ok()) return static_cast<uint32_t>(*n);
  if (n.error().Is(numbers::ErrRange())) return Wrap(n.error(), "failed to parse gid '" + rhs + "'");
  auto id = LookupGroup(rhs);
  if (!id.ok()) return Wrap(id.error(), "failed to convert group '" + rhs + "' to a numeric ID");
  return *id;
}

// A number: signed (two's complement) when written with a leading "-".
Result<uint32_t> NumberValue(const std::string& rhs) {
  if (!rhs.empty() && rhs[0] == '-') {
    auto n = numbers::ParseInt(rhs, 0, 32);
    if (!n.ok()) return n.error();
    return static_cast<uint32_t>(static_cast<int32_t>(*n));
  }
  auto n = numbers::ParseUint(rhs, 0, 32);
  if (!n.ok()) return n.error();
  return static_cast<uint32_t>(*n);
}

Result<uint32_t> ExitValue(const std::string& rhs) {
  auto n = numbers::ParseInt(rhs, 0, 32);
  if (n.ok()) return static_cast<uint32_t>(static_cast<int32_t>(*n));
  if (n.error().Is(numbers::ErrRange())) return Wrap(n.error(), "failed to parse exit code '" + rhs + "'");
  std::string_view name = rhs;
  bool negative = false;
  if (!name.empty() && name[0] == '-') {
    negative = true;
    name.remove_prefix(1);
  }
  const auto& errnos = auparse::ErrnoNumbers();
  auto it = errnos.find(name);
  if (it == errnos.end()) return Fail("failed to convert error to exit code '" + rhs + "'");
  int32_t v = negative ? -it->second : it->second;
  return static_cast<uint32_t>(v);
}

Result<uint32_t> MsgTypeValue(const std::string& rhs) {
  auto n = numbers::ParseUint(rhs, 0, 32);
  if (n.ok()) return static_cast<uint32_t>(*n);
  if (n.error().Is(numbers::ErrRange())) return Wrap(n.error(), "failed to parse msgtype '" + rhs + "'");
  auto t = auparse::GetAuditMessageType(rhs);
  if (!t.ok()) return Wrap(t.error(), "failed to convert msgtype '" + rhs + "' to numeric value");
  return static_cast<uint32_t>(static_cast<uint16_t>(*t));
}

Result<uint32_t> PermValue(const std::string& rhs) {
  uint32_t v = 0;
  for (unsigned char c : rhs) {
    switch (c) {
      case 'r':
        v |= 4;
        break;
      case 'w':
        v |= 2;
        break;
      case 'x':
        v |= 1;
        break;
      case 'a':
        v |= 8;
        break;
      default:
        return Fail("invalid permission access type '" + std::to_string(c) + "'");
    }
  }
  return v;
}

Result<uint32_t> FileTypeValue(const std::string& rhs) {
  std::string l = text::AsciiLower(rhs);
  for (const auto& t : kFileTypes)
    if (t.name == l) return t.mode;
  return Fail("invalid filetype '" + rhs + "'");
}

Result<uint32_t> Builder::Value(const Field& f, uint32_t op, const std::string& rhs) {
  const std::string name(f.name);
  switch (f.lists) {
    case Lists::Any:
      break;
    case Lists::UserOrExclude:
      if (list_ != kListUser && list_ != kListExclude)
        return Fail("msgtype filter can only be applied to the user or exclude lists");
      break;
    case Lists::ExitOnly:
      if (!OnExit()) {
        if (f.kind == Kind::ExitCode) return Fail("exit filter can only be applied to syscall exit");
        return Fail(name + " filter can only be applied to the syscall exit");
      }
      break;
  }
  switch (f.ops) {
    case Ops::Any:
      break;
    case Ops::EqualOrNot:
      if (op != kOpEqual && op != kOpNotEqual) return Fail(name + " only supports the = and != operators");
      break;
    case Ops::EqualOnly:
      if (op != kOpEqual) return Fail(name + " only support the = operator");
      break;
  }

  switch (f.kind) {
    case Kind::Number:
      return NumberValue(rhs);
    case Kind::User:
      return UserValue(rhs);
    case Kind::Group:
      return GroupValue(rhs);
    case Kind::ExitCode:
      return ExitValue(rhs);
    case Kind::MsgType:
      return MsgTypeValue(rhs);
    case Kind::Perm:
      return PermValue(rhs);
    case Kind::FileType:
      return FileTypeValue(rhs);
    case Kind::Arch: {
      std::string arch = rhs;
      std::string l = text::AsciiLower(rhs);
      if (l == "b32")
        arch = "i386";
      else if (l == "b64")
        arch = "x86_64";
      const auto& values = ArchValues();
      auto it = values.find(arch);
      if (it == values.end()) return Fail("unknown arch '" + rhs + "'");
      arch_ = arch;
      return it->second;
    }
    case Kind::SaddrFam: {
      auto v = NumberValue(rhs);
      if (!v.ok()) return v;
      if (*v != 2 && *v != 10) return Fail("saddr_fam must be 2 or 10: have " + std::to_string(*v));
      return v;
    }
    case Kind::String: {
      const size_t limit = f.number == kFieldKey ? kMaxKeyLength : kMaxStringLength;
      if (rhs.size() > limit) return Fail(name + " cannot be longer than " + std::to_string(limit));
      strings_.push_back(rhs);
      return static_cast<uint32_t>(rhs.size());
    }
  }
  return Fail("invalid field '" + name + "' on left");
}

Error Builder::AddValueFilter(const std::string& lhs, const std::string& opText, const std::string& rhs) {
  const Operator* op = FindOperator(opText);
  if (op == nullptr) return Fail("invalid operator '" + opText + "'");
  const Field* f = FindField(lhs);
  if (f == nullptr) return Fail("invalid field '" + lhs + "' on left");
  if (list_ == kListExclude && !f->onExclude) return Fail("field '" + lhs + "' cannot be used the exclude flag");
  auto v = Value(*f, op->code, rhs);
  if (!v.ok()) return v.error();
  fields_.push_back(f->number);
  values_.push_back(*v);
  ops_.push_back(op->code);
  return {};
}

Error Builder::AddComparison(const std::string& lhs, const std::string& opText, const std::string& rhs) {
  const Operator* op = FindOperator(opText);
  if (op == nullptr) return Fail("invalid operator '" + opText + "'");
  if (op->code != kOpEqual && op->code != kOpNotEqual)
    return Fail("invalid operator '" + opText + "', only '=' or '!=' can be used");
  if (FindField(lhs) == nullptr) return Fail("invalid field '" + lhs + "' on left");
  if (FindField(rhs) == nullptr) return Fail("invalid field '" + rhs + "' on right");
  if (!Comparable(lhs)) return Fail("field '" + lhs + "' cannot be used in an interfield comparison");
  const Comparison* c = FindComparison(lhs, rhs);
  if (c == nullptr) return Fail("field '" + rhs + "' cannot be used in an interfield comparison");
  fields_.push_back(kFieldCompare);
  values_.push_back(c->code);
  ops_.push_back(op->code);
  return {};
}

Error Builder::AddSyscall(const std::string& entry) {
  if (entry == "all") {
    allSyscalls_ = true;
    return {};
  }
  allSyscalls_ = false;
  auto n = numbers::ParseDecimal(entry);
  if (n.ok()) {
    syscalls_.push_back(*n);
    return {};
  }
  if (n.error().Is(numbers::ErrRange())) return Wrap(n.error(), "failed to parse syscall number '" + entry + "'");
  const std::string arch = arch_.empty() ? "x86_64" : arch_;
  const auparse::SyscallTable* table = auparse::SyscallTableFor(arch);
  if (table == nullptr) return Fail("syscall table not found for arch " + arch);
  auto num = table->Number(entry);
  if (!num) return Fail("unknown syscall '" + entry + "' for arch " + arch);
  syscalls_.push_back(static_cast<uint32_t>(*num));
  return {};
}

Error Builder::AddKeys(const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  std::string joined, listed;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) {
      joined += '\x01';
      listed += ',';
    }
    joined += keys[i];
    listed += keys[i];
  }
  Error err = AddValueFilter("key", "=", joined);
  if (err) return Wrap(err, "failed to add keys [" + listed + "]");
  return {};
}

void PutWord(std::string& out, size_t index, uint32_t v) { std::memcpy(out.data() + 4 * index, &v, 4); }

Result<std::string> Builder::Produce() const {
  std::array<uint32_t, kBitmaskWords> mask{};
  if (allSyscalls_) {
    for (size_t i = 0; i + 1 < kBitmaskWords; ++i) mask[i] = 0xFFFFFFFF;
    mask[kBitmaskWords - 1] = 0x0000FFFF;
  } else {
    for (uint32_t n : syscalls_) {
      size_t word = n / 32;
      if (word >= kBitmaskWords) return Fail("invalid syscall number " + std::to_string(n));
      mask[word] |= 1u << (n % 32);
    }
  }
  if (fields_.size() > kMaxFields)
    return Fail("too many filters and keys, only " + std::to_string(kMaxFields) + " total are supported");

  size_t bufLen = 0;
  for (const auto& s : strings_) bufLen += s.size();
  const size_t total = (kHeaderSize + bufLen + 3) / 4 * 4;
  std::string out(total, '\0');
  PutWord(out, 0, list_);
  PutWord(out, 1, action_);
  PutWord(out, 2, static_cast<uint32_t>(fields_.size()));
  for (size_t i = 0; i < kBitmaskWords; ++i) PutWord(out, 3 + i, mask[i]);
  for (size_t i = 0; i < fields_.size(); ++i) {
    PutWord(out, 3 + kBitmaskWords + i, fields_[i]);
    PutWord(out, 3 + 2 * kBitmaskWords + i, values_[i]);
    PutWord(out, 3 + 3 * kBitmaskWords + i, ops_[i]);
  }
  PutWord(out, 3 + 4 * kBitmaskWords, static_cast<uint32_t>(bufLen));
  size_t at = kHeaderSize;
  for (const auto& s : strings_) {
    std::memcpy(out.data() + at, s.data(), s.size());
    at += s.size();
  }
  return out;
}

Result<std::string> BuildSyscall(const SyscallRule& r) {
  Builder b;
  if (Error err = b.SetList(r.List)) return err;
  if (Error err = b.SetAction(r.Action)) return err;
  for (const auto& f : r.Filters) {
    if (f.Type == FilterType::Value) {
      if (Error err = b.AddValueFilter(f.LHS, f.Comparator, f.RHS))
        return Wrap(err, "failed to add filter '" + f.String() + "'");
    } else if (f.Type == FilterType::Interfield) {
      if (Error err = b.AddComparison(f.LHS, f.Comparator, f.RHS))
        return Wrap(err, "failed to add interfield comparison '" + f.String() + "'");
    }
  }
  for (const auto& s : r.Syscalls) {
    if (Error err = b.AddSyscall(s)) return Wrap(err, "failed to add syscall '" + s + "'");
  }
  if (Error err = b.AddKeys(r.Keys)) return err;
  return b.Produce();
}

Result<std::string> BuildFileWatch(const FileWatchRule& r) {
  const std::string path = utils::CleanPath(r.Path);
  if (path.empty() || path[0] != '/') return Fail("path must be absolute: " + path);
  struct stat st {};
  const bool isDir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);

  std::string perms;
  if (r.Permissions.empty()) {
    perms = "rwxa";
  } else {
    for (AccessType a : r.Permissions) {
      switch (a) {
        case AccessType::Read:
          perms += 'r';
          break;
        case AccessType::Write:
          perms += 'w';
          break;
        case AccessType::Execute:
          perms += 'x';
          break;
        case AccessType::Attribute:
          perms += 'a';
          break;
      }
    }
  }

  Builder b;
  b.SetExitAlways();
  if (Error err = b.AddValueFilter(isDir ? "dir" : "path", "=", path)) return err;
  if (Error err = b.AddValueFilter("perm", "=", perms)) return err;
  if (Error err = b.AddKeys(r.Keys)) return err;
  return b.Produce();
}

std::string TypeName(const Rule& r) {
  const char* mangled = typeid(r).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(mangled);
}

}  // namespace

Result<std::string> Build(const Rule& r) {
  if (const auto* s = dynamic_cast<const SyscallRule*>(&r)) return BuildSyscall(*s);
  if (const auto* w = dynamic_cast<const FileWatchRule*>(&r)) return BuildFileWatch(*w);
  return Fail("unknown rule type: " + TypeName(r));
}

}  // namespace rule
