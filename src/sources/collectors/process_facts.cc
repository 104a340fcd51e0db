#include "sources/collectors/process_facts.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <vector>

#include "platform/utils/file.h"

namespace collectors {
namespace {

// A whole small file under /proc (their sizes read as 0 in stat); a command
// line is at most a few pages, so 1 MiB is plenty.
runtime::Result<std::string> ReadSmallFile(const std::string& path) { return utils::ReadSmallFile(path, 1u << 20); }

runtime::Result<std::string> ReadLink(const std::string& path) {
  std::vector<char> buf(512);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return runtime::ErrnoError("readlink " + path, errno);
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= 65536) return runtime::Error::New("readlink " + path + ": target too long");
    buf.resize(buf.size() * 2);
  }
}

bool ParseInt(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The fields of /proc/<pid>/stat after the command name, which sits in
// parentheses and may itself hold spaces and parentheses.
runtime::Result<std::vector<std::string_view>> StatFields(const std::string& text) {
  size_t close = text.rfind(')');
  if (close == std::string::npos) return runtime::Error::New("malformed stat");
  std::vector<std::string_view> fields;
  std::string_view rest(text);
  rest.remove_prefix(close + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j > i) fields.push_back(rest.substr(i, j - i));
    i = j;
  }
  return fields;  // fields[0] is the state, [1] the parent PID, [19] the start time
}

class ProcFS : public ProcessFacts {
 public:
  explicit ProcFS(std::string root) : root_(std::move(root)) {}

  runtime::Error Open(int64_t pid) override {
    if (pid <= 0) return runtime::Error::New("invalid pid " + std::to_string(pid));
    auto st = ReadSmallFile(Dir(pid) + "/stat");
    if (!st.ok()) return runtime::Error::Wrap(st.error(), "process does not exist");
    return runtime::Error();
  }

  runtime::Result<std::string> CommandLine(int64_t pid) override {
    auto raw = ReadSmallFile(Dir(pid) + "/cmdline");
    if (!raw.ok()) return raw.error();
    std::string out;
    size_t i = 0;
    const std::string& s = *raw;
    while (i < s.size()) {
      size_t j = s.find('\0', i);
      if (j == std::string::npos) j = s.size();
      if (j > i) {  // empty arguments leave no trace, as splitting on NUL runs does
        if (!out.empty()) out += ' ';
        out.append(s, i, j - i);
      }
      i = j + 1;
    }
    return out;
  }

  runtime::Result<std::string> Executable(int64_t pid) override { return ReadLink(Dir(pid) + "/exe"); }

  runtime::Result<int64_t> ParentPID(int64_t pid) override {
    auto f = Stat(pid);
    if (!f.ok()) return f.error();
    int64_t ppid = 0;
    if (f->size() < 2 || !ParseInt((*f)[1], ppid)) return runtime::Error::New("malformed stat");
    if (auto err = Open(ppid)) return err;
    return ppid;
  }

  runtime::Result<std::string> WorkingDirectory(int64_t pid) override { return ReadLink(Dir(pid) + "/cwd"); }

  runtime::Result<int64_t> CreateTimeMillis(int64_t pid) override {
    auto text = ReadSmallFile(Dir(pid) + "/stat");
    if (!text.ok()) return text.error();
    auto f = StatFields(*text);
    if (!f.ok()) return f.error();
    int64_t ticks = 0;
    if (f->size() < 20 || !ParseInt((*f)[19], ticks)) return runtime::Error::New("malformed stat");
    auto boot = BootTime();
    if (!boot.ok()) return boot.error();
    long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) hz = 100;
    return *boot * 1000 + ticks * 1000 / hz;
  }

 private:
  std::string Dir(int64_t pid) const { return root_ + "/" + std::to_string(pid); }

  runtime::Result<std::vector<std::string>> Stat(int64_t pid) {
    auto text = ReadSmallFile(Dir(pid) + "/stat");
    if (!text.ok()) return text.error();
    auto f = StatFields(*text);
    if (!f.ok()) return f.error();
    return std::vector<std::string>(f->begin(), f->end());
  }

  runtime::Result<int64_t> BootTime() {
    auto text = ReadSmallFile(root_ + "/stat");
    if (!text.ok()) return text.error();
    std::string_view s(*text);
    size_t at = s.find("\nbtime ");
    if (at == std::string_view::npos) {
      if (s.rfind("btime ", 0) != 0) return runtime::Error::New("no boot time in stat");
      at = 0;
    } else {
      at += 1;
    }
    s.remove_prefix(at + 6);
    size_t end = s.find('\n');
    int64_t v = 0;
    if (!ParseInt(s.substr(0, end), v)) return runtime::Error::New("malformed boot time");
    return v;
  }

  std::string root_;
};

}  // namespace

std::shared_ptr<ProcessFacts> NewProcFS(std::string root) { return std::make_shared<ProcFS>(std::move(root)); }

}  // namespace collectors
