#include "service/logger.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

namespace service {

namespace {
std::string VFormat(const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return "";
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}
}  // namespace

runtime::Error Logger::Errorf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string msg = VFormat(format, ap);
  va_end(ap);
  return Error(msg);
}

runtime::Error Logger::Warningf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string msg = VFormat(format, ap);
  va_end(ap);
  return Warning(msg);
}

runtime::Error Logger::Infof(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string msg = VFormat(format, ap);
  va_end(ap);
  return Info(msg);
}

void LineWriter::Write(std::string_view msg) {
  time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S ", &tm);
  std::string line = prefix_ + clock;
  line.append(msg);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lk(mu_);
  WriteAll(fd_, line);
}

runtime::Error ConsoleLogger::Info(std::string_view msg) {
  info_->Write(msg);
  return {};
}
runtime::Error ConsoleLogger::Warning(std::string_view msg) {
  warn_->Write(msg);
  return {};
}
runtime::Error ConsoleLogger::Error(std::string_view msg) {
  err_->Write(msg);
  return {};
}

std::shared_ptr<ConsoleLogger> SharedConsoleLogger() {
  static const auto logger =
      std::make_shared<ConsoleLogger>(std::make_shared<LineWriter>(2, "I: "), std::make_shared<LineWriter>(2, "W: "),
                                      std::make_shared<LineWriter>(2, "E: "));
  return logger;
}

// ---- System log ----

std::vector<std::string> SyslogConn::DefaultPaths() { return {"/dev/log", "/var/run/syslog", "/var/run/log"}; }

runtime::Result<std::unique_ptr<SyslogConn>> SyslogConn::Dial(std::string tag, int facility,
                                                              std::vector<std::string> paths) {
  std::unique_ptr<SyslogConn> c(new SyslogConn());
  c->tag_ = std::move(tag);
  c->facility_ = facility;
  c->paths_ = std::move(paths);
  if (auto err = c->Connect()) return err;
  return c;
}

SyslogConn::~SyslogConn() {
  if (fd_ >= 0) ::close(fd_);
}

runtime::Error SyslogConn::Connect() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const auto& path : paths_) {
      sockaddr_un addr{};
      if (path.size() >= sizeof addr.sun_path) continue;
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        fd_ = fd;
        return {};
      }
      ::close(fd);
    }
  }
  return runtime::Error::New("Unix syslog delivery error");
}

runtime::Error SyslogConn::Send(const std::string& packet) {
  if (fd_ < 0) return runtime::Error::New("syslog connection is closed");
  size_t off = 0;
  while (off < packet.size()) {
    ssize_t n = ::send(fd_, packet.data() + off, packet.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return runtime::ErrnoError("write", errno);
    off += static_cast<size_t>(n);
  }
  return {};
}

runtime::Error SyslogConn::Write(Severity sev, std::string_view msg) {
  time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  std::string packet = "<" + std::to_string((facility_ & ~7) | static_cast<int>(sev)) + ">" + stamp + " " + tag_ + "[" +
                       std::to_string(::getpid()) + "]: ";
  packet.append(msg);
  if (packet.back() != '\n') packet += '\n';
  std::lock_guard<std::mutex> lk(mu_);
  if (Send(packet).ok()) return {};
  if (auto err = Connect()) return err;
  return Send(packet);
}

runtime::Error SysLogger::Write(Severity sev, std::string_view msg) {
  runtime::Error err = conn_->Write(sev, msg);
  if (err && errs_) {
    // The caller's queue is bounded; a full queue drops the report rather
    // than stall the logging call.
    runtime::Error copy = err;
    errs_->TrySend(copy);
  }
  return err;
}

runtime::Result<std::shared_ptr<Logger>> NewSysLogger(const std::string& tag, ErrorQueue errs,
                                                      std::vector<std::string> paths) {
  auto conn = SyslogConn::Dial(tag, 0, std::move(paths));
  if (!conn) return conn.error();
  return std::shared_ptr<Logger>(std::make_shared<SysLogger>(std::move(*conn), std::move(errs)));
}

}  // namespace service
