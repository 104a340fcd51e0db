// What every init-system back-end shares: the record (interface, platform,
// config), the text form, Run, the loggers, and the host seams (command
// runner, file-system root, home directory, sleep, interactivity) that
// tests replace.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "service/command.h"
#include "service/service.h"
#include "service/template.h"

namespace service {

struct Host {
  std::shared_ptr<CommandRunner> runner;
  // Prepended to every file path the back-ends read or write ("" for the
  // real host); the paths shown in messages and links keep it too.
  std::string root;
  // Home directory of the current user (per-user systemd units).
  std::function<runtime::Result<std::string>()> home_dir;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Whether Logger returns the console logger.
  std::function<bool()> interactive;
  // Where the system logger connects.
  std::vector<std::string> syslog_paths;
};

// The real host: real commands, "/" as root, the process's own answers.
Host DefaultHost();

// The template functions "cmd" and "cmdEscape".
const tmpl::FuncMap& TemplateFuncs();
// "cmd": wrapped in double quotes, inner double quotes backslash-escaped.
std::string CmdQuote(const std::string& s);
// "cmdEscape": each blank replaced by the four characters \x20.
std::string CmdEscape(const std::string& s);

// The embedded Config fields as template values.
std::map<std::string, tmpl::Value> ConfigFields(const Config& c);

class Backend : public Service {
 public:
  Backend(std::shared_ptr<Interface> i, std::string platform, Config config, Host host)
      : i_(std::move(i)), platform_(std::move(platform)), config_(std::move(config)), host_(std::move(host)) {}

  std::string Platform() const override { return platform_; }
  std::string String() const override { return config_.DisplayName.empty() ? config_.Name : config_.DisplayName; }
  runtime::Error Run() override;
  runtime::Result<std::shared_ptr<service::Logger>> Logger(ErrorQueue errs) override;
  runtime::Result<std::shared_ptr<service::Logger>> SystemLogger(ErrorQueue errs) override;

  const Config& config() const { return config_; }

 protected:
  // Runs a command, output discarded; only the error is returned.
  runtime::Error RunCmd(const std::string& name, const std::vector<std::string>& args);
  CommandResult RunWithOutput(const std::string& name, const std::vector<std::string>& args);

  // Writes a new definition file at `path` (a host path, root included):
  // refuses with "Init already exists: %s" when it exists, renders through
  // `render` into a temporary file beside it, gives it `mode` and links it
  // into place, so that a failure leaves no partial file behind.
  runtime::Error WriteDefinition(const std::string& path, mode_t mode,
                                 const std::function<runtime::Result<std::string>()>& render);

  // The template named by `option` when set, else the built-in text.
  runtime::Result<tmpl::Template> ParseTemplate(const std::string& option, std::string_view builtin) const;

  std::shared_ptr<Interface> i_;
  std::string platform_;
  Config config_;
  Host host_;
};

// The process umask, read without changing it.
mode_t CurrentUmask();

}  // namespace service
