// The two service loggers: the console (standard error, "I: ", "W: ",
// "E: " prefixes with the local time) and the local system log.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/service.h"

namespace service {

// A line writer: prefix, "15:04:05" local time, a blank, the message and a
// line end, written in one piece; safe for several threads.
class LineWriter {
 public:
  LineWriter(int fd, std::string prefix) : fd_(fd), prefix_(std::move(prefix)) {}
  void Write(std::string_view msg);

 private:
  std::mutex mu_;
  int fd_;
  std::string prefix_;
};

class ConsoleLogger : public Logger {
 public:
  ConsoleLogger(std::shared_ptr<LineWriter> info, std::shared_ptr<LineWriter> warn, std::shared_ptr<LineWriter> err)
      : info_(std::move(info)), warn_(std::move(warn)), err_(std::move(err)) {}
  runtime::Error Info(std::string_view msg) override;
  runtime::Error Warning(std::string_view msg) override;
  runtime::Error Error(std::string_view msg) override;

 private:
  std::shared_ptr<LineWriter> info_, warn_, err_;
};

// The console logger shared by every service (writers on standard error).
std::shared_ptr<ConsoleLogger> SharedConsoleLogger();

// Syslog severities.
enum class Severity : int { kError = 3, kWarning = 4, kInfo = 6 };

// A client of the local system log over a Unix socket. Each message is
// sent as "<PRI>Mmm dd hh:mm:ss tag[pid]: message\n".
class SyslogConn {
 public:
  // The standard local sockets, tried in order.
  static std::vector<std::string> DefaultPaths();

  // Connects (datagram first, then stream) to the first path that answers;
  // the error "Unix syslog delivery error" when none does.
  static runtime::Result<std::unique_ptr<SyslogConn>> Dial(std::string tag, int facility,
                                                           std::vector<std::string> paths = DefaultPaths());
  ~SyslogConn();

  // Writes one message with the severity; a failed write reconnects once
  // and tries again before the failure is returned.
  runtime::Error Write(Severity sev, std::string_view msg);

 private:
  SyslogConn() = default;
  runtime::Error Connect();
  runtime::Error Send(const std::string& packet);

  std::mutex mu_;
  std::string tag_;
  int facility_ = 0;
  std::vector<std::string> paths_;
  int fd_ = -1;
};

class SysLogger : public Logger {
 public:
  SysLogger(std::unique_ptr<SyslogConn> conn, ErrorQueue errs) : conn_(std::move(conn)), errs_(std::move(errs)) {}
  runtime::Error Info(std::string_view msg) override { return Write(Severity::kInfo, msg); }
  runtime::Error Warning(std::string_view msg) override { return Write(Severity::kWarning, msg); }
  runtime::Error Error(std::string_view msg) override { return Write(Severity::kError, msg); }

 private:
  runtime::Error Write(Severity sev, std::string_view msg);
  std::unique_ptr<SyslogConn> conn_;
  ErrorQueue errs_;
};

// A system logger tagged `tag` (priority informational, facility 0).
runtime::Result<std::shared_ptr<Logger>> NewSysLogger(const std::string& tag, ErrorQueue errs,
                                                      std::vector<std::string> paths = SyslogConn::DefaultPaths());

}  // namespace service
