#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "cnc/client.h"
#include "config/config.h"
#include "config/identity.h"
#include "lifecycle/install/install.h"
#include "lifecycle/install/replace.h"
#include "lifecycle/install/setup_lock.h"
#include "platform/logging/log.h"
#include "platform/utils/file.h"

namespace install {

namespace {

// Writes a fatal line without ending the process here: the subcommand
// returns the error and the caller ends with status 1.
template <typename E>
runtime::Error Fatal(E&& entry, const std::string& message) {
  // A failed log write must not hide the error returned.
  (void)entry.Stop(message);
  return runtime::Error::New(message);
}

runtime::Result<std::string> SelfExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return runtime::ErrnoError("readlink /proc/self/exe", ec.value());
  return p.string();
}

bool IsPermissionError(const runtime::Error& err) {
  int e = err.sys_errno();
  return e == EACCES || e == EPERM || e == EROFS;
}

}  // namespace

runtime::Error ManagePermissionError(const runtime::Error& err) {
  if (IsPermissionError(err)) {
    logging::Error().Msg("Permission denied while trying to write the config file.");
    logging::Error().Msg("Please try running the application as an administrator (root) to proceed.");
    return runtime::Error::Wrap(err, "permission denied");
  }
  return Fatal(logging::Fatal(), "Something wrong happened while trying to write the config file");
}

namespace {

runtime::Error WriteConfigFile(const InstallOptions& opts, config::Store& store) {
  logging::Info().Msg("Creating the configuration file");
  if (config::ReadConfig(store)) logging::Info().Msg("No existing configuration file found");
  ApplyInstallOptions(opts, store);
  logging::Info().Msg("Writing configuration file");
  if (auto err = config::WriteConfig(store)) return ManagePermissionError(err);
  return {};
}

runtime::Error MakeDir(const std::string& dir) {
  if (auto err = utils::MkdirAll(dir, 0700)) return err;
  // A directory left by an earlier run gets the same mode.
  if (::chmod(dir.c_str(), 0700) != 0) return runtime::ErrnoError("chmod " + dir, errno);
  return {};
}

runtime::Error CreateDirectories() {
  logging::Info().Msg("Creating directories");
  if (auto err = MakeDir(config::InstallDir())) {
    return Fatal(logging::Fatal().Err(err), "Impossible to create the folders to move the executable to");
  }
  if (auto err = MakeDir(config::DataDir())) {
    return Fatal(logging::Fatal().Err(err).Str("data_dir", config::DataDir()), "Impossible to create data directory");
  }
  if (auto err = MakeDir(config::LogDir())) {
    return Fatal(logging::Fatal().Err(err).Str("logs_dir", config::LogDir()), "Impossible to create logs directory");
  }
  const std::string old = config::DataDir() + "/old-binaries";
  if (auto err = MakeDir(old)) {
    return Fatal(logging::Fatal().Err(err).Str("old_binaries_dir", old), "Impossible to create old binaries directory");
  }
  return {};
}

runtime::Error VerifyOrRelocateExecutable(const Collaborators& with) {
  auto exe = with.executable_path ? with.executable_path() : SelfExecutable();
  if (!exe.ok()) return Fatal(logging::Fatal().Err(exe.error()), "Unable to get the executable path");
  if (!MoveExecutable(*exe, with.install_path)) {
    return Fatal(logging::Fatal(), "Impossible to copy the executable");
  }
  return {};
}

runtime::Error RemoveDirectories() {
  logging::Info().Msg("Removing directories");
  for (const std::string& dir :
       {config::ConfigDir(), config::DataDir(), config::LogDir(), config::InstallDir(), config::BackupDir()}) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) {
      return Fatal(logging::Fatal().Err(runtime::ErrnoError("remove " + dir, ec.value())).Str("Dir", dir),
                   "Impossible to remove the dir");
    }
  }
  return {};
}

}  // namespace

shipper::LogLineSettings LogSenderSettings(const config::Store& store) {
  return {store.GetString("IntakeKey"), config::IntakeBatchURL(store), config::ServerHTTPSettings(store)};
}

LogSender::LogSender(const shipper::LogLineSettings& settings, std::shared_ptr<shipper::Transport> transport)
    : sender_(shipper::LogLineSender::New(runtime::Context::Background(), settings, std::move(transport))),
      has_key_(!settings.IntakeKey.empty()) {}

void LogSender::Send(const std::string& message, const json::Value* properties) {
  if (!has_key_) {
    logging::Info().Str("message", message).Msg("No intake key configured, skipping log sending");
    return;
  }
  if (sender_) sender_->Send(message, "info", properties);
}

void ApplyInstallOptions(const InstallOptions& opts, config::Store& store) {
  if (!opts.IntakeKey.empty()) store.Set("IntakeKey", opts.IntakeKey);
  if (!opts.Token.empty()) store.Set("Token", opts.Token);
  // A re-installation without the option clears a stored region.
  if (!opts.Region.empty() || !store.GetString("Region").empty()) store.Set("Region", opts.Region);
  if (opts.DisableAutoUpdate) store.Set("DisableAutoUpdate", true);
  json::Value roles = json::Value::array();
  if (opts.EventCollector) roles.push_back(config::kRoleEventCollector);
  if (opts.PlaybookRunner) roles.push_back(config::kRolePlaybookRunner);
  if (opts.ComplianceCollector) roles.push_back(config::kRoleComplianceCollector);
  store.Set("Roles", roles);
  if (opts.RemoteOptimizationRules) store.Set("RemoteOptimizationRules", true);
  if (!opts.AgentName.empty()) store.Set("AgentName", opts.AgentName);
}

runtime::Error StopServiceIfNeeded(service::Service& svc) {
  const std::string name = svc.String();
  logging::Info().Msg("Stopping " + name + " service if needed");
  auto status = svc.Status();
  if (!status.ok()) {
    if (status.error().Is(service::ErrServiceNotInstalled())) {
      logging::Info().Msg(name + " service is not installed");
      return {};
    }
    return Fatal(logging::Fatal().Err(status.error()), "Impossible to get " + name + " service status");
  }
  if (*status == service::StatusRunning) {
    logging::Info().Msg(name + " service is running, stopping it");
    if (auto err = svc.Stop()) return Fatal(logging::Fatal().Err(err), "Impossible to stop " + name + " service");
    return {};
  }
  logging::Info().Msg(name + " service is not running");
  return {};
}

bool IsServiceInstalled(service::Service& svc) {
  auto status = svc.Status();
  return status.ok() || !status.error().Is(service::ErrServiceNotInstalled());
}

runtime::Error InstallAndStartService(service::Service& svc) {
  const std::string name = svc.String();
  // The same lock as every other path that installs or starts a service.
  ServiceSetupLock lock;
  logging::Info().Str("Service", name).Msg("Installing service if needed");
  auto status = svc.Status();
  if (status.ok() && *status == service::StatusRunning) return {};
  if (!status.ok()) {
    if (status.error().Is(service::ErrServiceNotInstalled())) {
      if (auto err = svc.Install()) {
        logging::Error().Err(err).Msg("Error installing the service");
        return err;
      }
      logging::Info().Str("Service", name).Msg("Service installed");
    } else {
      logging::Error().Str("Service", name).Err(status.error()).Msg("Impossible to get service status");
      return status.error();
    }
  }
  logging::Info().Str("Service", name).Msg("Starting the service");
  if (auto err = svc.Start()) {
    logging::Error().Str("Service", name).Err(err).Msg("Error starting the service");
    return err;
  }
  return {};
}

runtime::Result<std::shared_ptr<service::Service>> Install(const InstallOptions& opts, Collaborators with) {
  // The program hands its store down: nothing below the program reaches
  // for the process's own.
  if (!with.store) return runtime::Error::New("no configuration store given");
  config::Store& store = *with.store;
  (void)config::ReadConfig(store);  // usually no file yet
  if (with.console_logger) with.console_logger();
  if (auto err = WriteConfigFile(opts, store)) return err;
  LogSender sender(LogSenderSettings(store), with.transport);
  sender.Send("Installing the agent");
  if (opts.PlaybookRunner) {
    logging::Info().Msg("Enrolling the playbook runner to Queltaio");
    EnrollRequest req{config::ServerURL(store), store.GetString("IntakeKey"), store.GetString("Token")};
    auto err = with.enroll ? with.enroll(req) : DefaultEnroll(req, store);
    // The cause is not shown: it may echo what the server said of the token.
    if (err) return Fatal(logging::Fatal(), "Playbook runner enrollment failed. Is the token correct?");
  }
  if (!with.new_service) return Fatal(logging::Fatal(), "Impossible to build the agent service");
  auto svc = with.new_service();
  if (!svc.ok()) return Fatal(logging::Fatal().Err(svc.error()), "Failed to create the service");
  if (auto err = StopServiceIfNeeded(**svc)) return err;
  if (auto err = CreateDirectories()) return err;
  if (auto err = VerifyOrRelocateExecutable(with)) return err;
  if (auto err = InstallAndStartService(**svc)) {
    return Fatal(logging::Fatal().Err(err), "Impossible to install and start the service");
  }
  json::Value props = json::Value::object();
  props["AutoUpdate"] = config::ReportedAutoUpdate(store);
  props["AgentVersion"] = config::AgentVersion();
  props["Roles"] = store.GetStringSlice("Roles");
  sender.Send("Agent installed", &props);
  return svc;
}

runtime::Error Uninstall(service::Service& agent, service::Service& watchdog, Collaborators with) {
  if (!with.store) return runtime::Error::New("no configuration store given");
  config::Store& store = *with.store;
  if (with.console_logger) with.console_logger();
  LogSender sender(LogSenderSettings(store), with.transport);
  sender.Send("Uninstalling the agent");
  if (auto err = StopServiceIfNeeded(watchdog)) return err;
  if (auto err = StopServiceIfNeeded(agent)) return err;
  logging::Info().Msg("Uninstalling service");
  if (IsServiceInstalled(agent)) {
    if (auto err = agent.Uninstall(); err && !err.Is(service::ErrServiceNotInstalled())) {
      return Fatal(logging::Fatal().Err(err), "Impossible to uninstall service");
    }
  }
  if (IsServiceInstalled(watchdog)) {
    if (auto err = watchdog.Uninstall(); err && !err.Is(service::ErrServiceNotInstalled())) {
      logging::Error().Err(err).Msg("Impossible to uninstall watchdog service");
    }
  }
  if (auto err = RemoveDirectories()) return err;
  sender.Send("Agent uninstalled");
  return {};
}

namespace {

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A replacement's temporary file (name + ".new-" + six characters) that an
// earlier run left behind: one written since this run started may belong
// to a replacement in progress in another process.
bool IsLeftoverTemp(const std::filesystem::directory_entry& entry, const std::string& name,
                    std::chrono::system_clock::time_point run_started) {
  const size_t infix = name.rfind(kTempInfix);
  if (infix == std::string::npos || infix == 0 || name.size() - infix != std::strlen(kTempInfix) + 6) return false;
  struct stat st;
  if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return mtime < run_started;
}

}  // namespace

bool RemoveOldBinaries(const std::string& install_dir, std::chrono::system_clock::time_point run_started) {
  std::error_code ec;
  std::filesystem::directory_iterator it(install_dir, ec);
  if (ec) {
    logging::Error()
        .Err(runtime::ErrnoError("open " + install_dir, ec.value()))
        .Msg("Impossible to list the old binaries");
    return false;
  }
  bool ok = true;
  for (const auto& entry : it) {
    std::error_code tec;
    if (entry.is_directory(tec)) continue;
    const std::string name = entry.path().filename().string();
    if (!EndsWith(name, ".old") && !IsLeftoverTemp(entry, name, run_started)) continue;
    if (::unlink(entry.path().c_str()) != 0) {
      logging::Error()
          .Err(runtime::ErrnoError("remove " + entry.path().string(), errno))
          .Str("fileName", name)
          .Msg("Impossible to remove the old binary");
      ok = false;
    }
  }
  return ok;
}

bool CleanDownloadDir(const std::string& data_dir) {
  const std::string dir = data_dir + "/downloads";
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return true;
  if (ec) {
    logging::Error()
        .Err(runtime::ErrnoError("open " + dir, ec.value()))
        .Msg("Impossible to list file in the download dir");
    return false;
  }
  bool ok = true;
  for (const auto& entry : it) {
    std::error_code rec;
    std::filesystem::remove_all(entry.path(), rec);
    if (rec) {
      logging::Error()
          .Err(runtime::ErrnoError("remove " + entry.path().string(), rec.value()))
          .Str("fileName", entry.path().filename().string())
          .Msg("Impossible to remove the downloaded binary");
      ok = false;
    }
  }
  return ok;
}

runtime::Error DefaultEnroll(const EnrollRequest& req, const config::Store& store) {
  // The C&C client's own transport, trust roots and proxy come from the
  // store; the key and token are the ones just written.
  cnc::Config c = cnc::Config::From(store);
  c.ServerURL = req.server_url;
  c.IntakeKey = req.intake_key;
  c.Token = req.token;
  return cnc::EnrollAgent(runtime::Context::Background(), std::move(c));
}

}  // namespace install
