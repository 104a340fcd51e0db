// The self-updater: reads the release descriptors that the management
// server publishes, picks the highest version, downloads the executable it
// names, accepts it only when its RSA-PSS signature verifies with the key
// compiled into the agent and when, run with "--version", it announces the
// expected version; then puts it in place of the installed executable.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/runtime/context.h"
#include "kit/runtime/error.h"
#include "lifecycle/install/run_capped.h"
#include "platform/utils/http/http.h"
#include "service/command.h"
#include "service/service.h"

namespace config {
class Store;
}

namespace install {

struct UpdaterSettings {
  std::string server_url;       // descriptors and downloads live under it
  std::string release_channel;  // "ReleaseChannel": a second descriptor when set
  utils::HTTPSettings http;
  std::string data_dir;         // "downloads" is made in it
  std::string executable_path;  // the installed executable
  std::string agent_version;    // the running version
  // Largest descriptor and download accepted, counted as they arrive
  // (after decompression). No agent executable comes near 1 GiB.
  size_t max_descriptor = size_t(1) << 20;
  size_t max_download = size_t(1) << 30;

  static UpdaterSettings From(const config::Store& store);
};

// Runs a downloaded executable with its arguments (the version test).
using BinaryRunner = std::function<service::CommandResult(const runtime::Context&, const std::string& path,
                                                          const std::vector<std::string>& args)>;

struct UpdaterCollaborators {
  // null: a client without keep-alive from the settings.
  std::shared_ptr<utils::HTTPClient> client;
  // empty: RunCapped with its default limits.
  BinaryRunner runner;
  // null: the watchdog's service made from the agent's.
  std::shared_ptr<service::Service> watchdog;
};

// What the updater's steps share.
struct UpdateEnv {
  UpdaterSettings settings;
  std::shared_ptr<utils::HTTPClient> client;
  runtime::Context context;
  BinaryRunner runner;
};

// A release descriptor and its download job.
struct AgentVersion {
  std::string Name;
  std::string Version;
  std::string Signature;
  std::string Distribution;
  std::shared_ptr<const UpdateEnv> env;

  // "downloads" in the data directory, joined with Name.
  std::string FilePath() const;
  bool Download() const;
  bool ValidateSignature() const;
  bool ValidateBinary() const;
  // True when the new executable is in place.
  bool Install() const;
  // True when the download was deleted.
  bool Remove() const;
};

// The descriptor's fields from its JSON text: one object whose keys are
// matched without regard to letter case (an exact match wins); other keys
// are ignored, missing ones leave the field empty, a value that is neither
// a text nor null is an error.
runtime::Result<AgentVersion> ParseDescriptor(std::string_view body);

// Whether the test run's output starts with "Version: " and a version
// equal to `version` by semantic-version precedence: build metadata is
// ignored, a pre-release counts; both must be valid versions.
bool AnnouncesVersion(std::string_view output, std::string_view version);

// False when the name could leave the downloads directory: it holds "/",
// "\" or "..", or is empty.
bool IsSafeFileName(std::string_view name);

// The descriptor names to fetch, in order: the main one, then the
// channel's when `channel` is not empty.
std::vector<std::string> GetReleaseFileNames(std::string_view os, std::string_view arch, std::string_view channel);

class Updater {
 public:
  Updater(std::shared_ptr<service::Service> svc, UpdaterSettings settings, UpdaterCollaborators with = {});

  // The update watcher's task: one check at once, then one every interval
  // until `ctx` ends, which also cancels a check's requests. True when an
  // update was installed (the watchdog's service has then been restarted;
  // the caller restarts the agent). Runs once.
  bool WatchForUpdate(const runtime::Context& ctx, std::chrono::nanoseconds interval);
  // The `update` subcommand: one check, then both services restarted.
  void ManualUpdate();
  // One check; true when an update was installed. Outside WatchForUpdate,
  // on the background context.
  bool UpdateIfNeeded();

  std::optional<AgentVersion> GetLatestVersion(std::string_view os, std::string_view arch);
  std::optional<AgentVersion> GetVersion(const std::string& descriptor_name);

 private:
  runtime::Error CreateDownloadDir();

  std::shared_ptr<service::Service> svc_;
  std::shared_ptr<UpdateEnv> env_;
  std::shared_ptr<service::Service> watchdog_;
};

// The `update` mode: an updater on the background context.
std::unique_ptr<Updater> NewUpdater(std::shared_ptr<service::Service> svc, UpdaterSettings settings);

}  // namespace install
