#include "lifecycle/install/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/identity.h"
#include "kit/runtime/ticker.h"
#include "lifecycle/install/replace.h"
#include "lifecycle/install/semver.h"
#include "lifecycle/install/setup_lock.h"
#include "lifecycle/install/signature.h"
#include "lifecycle/watchdog/watchdog.h"
#include "platform/logging/log.h"
#include "platform/utils/file.h"
#include "platform/utils/url.h"

namespace install {

namespace {

constexpr auto kDownloadTimeout = std::chrono::seconds(600);

std::string DownloadDir(const UpdaterSettings& s) { return s.data_dir + "/downloads"; }

utils::HTTPRequest Get(const std::string& url) {
  utils::HTTPRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"User-Agent", config::UserAgent()}, {"Quelta-Agent-ID", config::AgentID()}};
  return req;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) { return config::KeyEquals(a, b); }

runtime::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return runtime::ErrnoError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

UpdaterSettings UpdaterSettings::From(const config::Store& store) {
  UpdaterSettings s;
  s.server_url = config::ServerURL(store);
  s.release_channel = store.GetString("ReleaseChannel");
  s.http = config::ServerHTTPSettings(store);
  s.data_dir = config::DataDir();
  s.agent_version = config::AgentVersion();
  return s;
}

bool IsSafeFileName(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

std::vector<std::string> GetReleaseFileNames(std::string_view os, std::string_view arch, std::string_view channel) {
  std::string suffix;
  if (os == "darwin" && arch == "amd64") suffix = "-x86";
  if (os == "linux" && arch == "arm64") suffix = "-arm64";
  std::vector<std::string> names;
  names.push_back("agent-latest-release-" + std::string(os) + suffix + ".json");
  if (!channel.empty()) {
    names.push_back("agent-latest-release-" + std::string(channel) + "-" + std::string(os) + suffix + ".json");
  }
  return names;
}

runtime::Result<AgentVersion> ParseDescriptor(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return runtime::Error::New("invalid character in the descriptor: not JSON");
  if (!j.is_object()) {
    return runtime::Error::New(std::string("json: cannot unmarshal ") + j.type_name() +
                               " into Go value of type install.AgentVersion");
  }
  AgentVersion v;
  struct Field {
    const char* key;
    std::string* out;
    bool exact = false;
  };
  Field fields[] = {
      {"name", &v.Name}, {"version", &v.Version}, {"signature", &v.Signature}, {"distribution", &v.Distribution}};
  for (const auto& [k, val] : j.items()) {
    for (auto& f : fields) {
      bool exact = k == f.key;
      if (!exact && (f.exact || !EqualFoldAscii(k, f.key))) continue;
      if (val.is_null()) break;
      if (!val.is_string()) {
        return runtime::Error::New(std::string("json: cannot unmarshal ") + val.type_name() +
                                   " into Go struct field AgentVersion." + k + " of type string");
      }
      *f.out = val.get<std::string>();
      f.exact = f.exact || exact;
      break;
    }
  }
  return v;
}

bool AnnouncesVersion(std::string_view output, std::string_view version) {
  constexpr std::string_view kPrefix = "Version: ";
  if (!output.starts_with(kPrefix)) return false;
  output.remove_prefix(kPrefix.size());
  std::string_view announced = output.substr(0, output.find_first_of(" \t\r\n"));
  // Semantic-version equality: build metadata ("+<commit>") is ignored, a
  // pre-release is not (v2.0.0-rc1 is not v2.0.0).
  return IsValidVersion(announced) && IsValidVersion(version) && CompareVersions(announced, version) == 0;
}

std::string AgentVersion::FilePath() const { return DownloadDir(env->settings) + "/" + Name; }

bool AgentVersion::Download() const {
  const std::string path = FilePath();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    logging::Error()
        .Err(runtime::ErrnoError("open " + path, errno))
        .Str("file_path", path)
        .Msg("Failed to create file on disk");
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::string url = env->settings.server_url + "/v1/xdr-agent/download/" + Name;
  logging::Info().Str("url", url).Msg("Downloading new agent version");
  env->client->SetTimeout(kDownloadTimeout);
  utils::HTTPRequest req = Get(url);
  // Written to the file as it arrives, the cap counted on the way: memory
  // stays flat whatever the server sends.
  req.max_response_body = env->settings.max_download;
  runtime::Error write_err;
  req.body_sink = [fd, &write_err](std::string_view piece) {
    write_err = WriteAll(fd, piece);
    return write_err;
  };
  auto resp = env->client->Do(env->context, req);
  if (write_err) {
    logging::Error().Err(write_err).Msg("Failed to write the agent to disk");
    return false;
  }
  if (!resp.ok()) {
    logging::Error().Err(resp.error()).Msg("Failed to download the new agent binary");
    return false;
  }
  if (resp->status != 200) {
    logging::Error().Int("status_code", resp->status).Msg("Response returned an error status code");
    return false;
  }
  return true;
}

bool AgentVersion::ValidateSignature() const {
  logging::Info().Msg("Verifying signature of downloaded file");
  const std::string path = FilePath();
  constexpr const char* kReadFailure = "Failed to read the agent file from disk";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    logging::Error().Err(runtime::ErrnoError("open " + path, errno)).Msg(kReadFailure);
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Read piece by piece: the digest never needs the whole file in memory.
  std::vector<char> buf(1 << 16);
  PieceReader next = [&]() -> runtime::Result<std::string_view> {
    while (true) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return std::string_view(buf.data(), static_cast<size_t>(n));
      if (errno != EINTR) return runtime::ErrnoError("read " + path, errno);
    }
  };
  // Always the key compiled into the agent: nothing read at run time may
  // replace it.
  SignatureCheck check = VerifySignature(config::ServerPublicKey(), next, Signature, kReadFailure);
  if (!check.ok) {
    auto line = logging::Error();
    if (check.err) line.Err(check.err);
    line.Msg(check.message);
    return false;
  }
  logging::Info().Msg("Signature is valid");
  return true;
}

bool AgentVersion::ValidateBinary() const {
  const std::string path = FilePath();
  if (::chmod(path.c_str(), 0700) != 0) {
    logging::Error()
        .Err(runtime::ErrnoError("chmod " + path, errno))
        .Str("binary_path", path)
        .Msg("Failed to make the binary executable");
    return false;
  }
  service::CommandResult r = env->runner(env->context, path, {"--version"});
  if (r.err) {
    logging::Error().Err(r.err).Str("binary_path", path).Msg("Failed to run the new agent binary");
    return false;
  }
  if (!AnnouncesVersion(r.output, Version)) {
    logging::Error().Str("output", r.output).Msg("Couldn't validate the version of the new agent binary");
    return false;
  }
  return true;
}

bool AgentVersion::Install() const {
  logging::Info().Msg("Installing new version");
  if (!MoveExecutable(FilePath(), env->settings.executable_path)) {
    logging::Error().Msg("Copying the new executable failed");
    return false;
  }
  return true;
}

bool AgentVersion::Remove() const { return ::unlink(FilePath().c_str()) == 0; }

Updater::Updater(std::shared_ptr<service::Service> svc, UpdaterSettings settings, UpdaterCollaborators with)
    : svc_(std::move(svc)), env_(std::make_shared<UpdateEnv>()), watchdog_(std::move(with.watchdog)) {
  env_->settings = std::move(settings);
  env_->context = runtime::Context::Background();
  env_->client = with.client ? std::move(with.client) : utils::NewHTTPClientNoKeepAlive(env_->settings.http);
  env_->runner = with.runner
                     ? std::move(with.runner)
                     : BinaryRunner([](const runtime::Context& c, const std::string& path,
                                       const std::vector<std::string>& args) { return RunCapped(c, path, args); });
  if (!watchdog_) watchdog_ = watchdog::NewWatchdog(svc_);
}

runtime::Error Updater::CreateDownloadDir() {
  const std::string dir = DownloadDir(env_->settings);
  if (auto err = utils::MkdirAll(dir, 0700)) return err;
  // An existing directory keeps no wider access than ours.
  if (::chmod(dir.c_str(), 0700) != 0) return runtime::ErrnoError("chmod " + dir, errno);
  return {};
}

std::optional<AgentVersion> Updater::GetVersion(const std::string& descriptor_name) {
  const std::string url = utils::JoinURL(env_->settings.server_url, "v1", "xdr-agent", "download", descriptor_name);
  utils::HTTPRequest req = Get(url);
  // Counted as it arrives, after decompression: a small reply that inflates
  // without end, or one that never ends, fails at the cap.
  req.max_response_body = env_->settings.max_descriptor;
  auto resp = env_->client->Do(env_->context, req);
  if (!resp.ok()) {
    if (resp.error().Is(utils::ErrResponseTooLarge())) {
      logging::Error().Err(resp.error()).Msg("Error reading response body");
    } else {
      logging::Error().Err(resp.error()).Msg("Failed to contact update server");
    }
    return std::nullopt;
  }
  if (resp->status != 200) {
    logging::Error().Int("status_code", resp->status).Msg("Response returned an error status code");
    return std::nullopt;
  }
  auto v = ParseDescriptor(resp->body);
  if (!v.ok()) {
    logging::Error().Err(v.error()).Msg("Error deserializing json");
    return std::nullopt;
  }
  if (!IsSafeFileName(v->Name)) {
    logging::Error().Str("file_name", v->Name).Msg("Invalid file name in the version response");
    return std::nullopt;
  }
  v->env = env_;
  return std::move(*v);
}

std::optional<AgentVersion> Updater::GetLatestVersion(std::string_view os, std::string_view arch) {
  std::optional<AgentVersion> latest;
  for (const auto& name : GetReleaseFileNames(os, arch, env_->settings.release_channel)) {
    auto v = GetVersion(name);
    if (!v) continue;
    if (!latest || CompareVersions(v->Version, latest->Version) > 0) latest = std::move(v);
  }
  return latest;
}

bool Updater::UpdateIfNeeded() {
  if (auto err = CreateDownloadDir()) {
    logging::Error()
        .Err(err)
        .Str("download_dir", DownloadDir(env_->settings))
        .Msg("Impossible to create download directory");
    return false;
  }
  auto latest = GetLatestVersion("linux", "amd64");
  if (!latest) return false;
  const std::string& current = env_->settings.agent_version;
  if (CompareVersions(current, latest->Version) >= 0) {
    logging::Info().Str("version", current).Msg("Agent is up to date");
    return false;
  }
  logging::Info().Str("latest", latest->Version).Str("current", current).Msg("Agent must be updated");
  if (!latest->Download()) {
    logging::Error().Msg("Downloading the file failed");
    // Best effort: a leftover download is removed at the next start.
    (void)latest->Remove();
    return false;
  }
  // The signature is checked before the file is ever run.
  if (!latest->ValidateSignature()) {
    logging::Error().Msg("Signature is not valid");
    // Best effort: a leftover download is removed at the next start.
    (void)latest->Remove();
    return false;
  }
  if (!latest->ValidateBinary()) {
    logging::Error().Msg("Could not validate binary");
    // Best effort: a leftover download is removed at the next start.
    (void)latest->Remove();
    return false;
  }
  if (!latest->Install()) {
    // Best effort: a leftover download is removed at the next start.
    (void)latest->Remove();
    return false;
  }
  return true;
}

bool Updater::WatchForUpdate(const runtime::Context& ctx, std::chrono::nanoseconds interval) {
  // Every check's requests and test runs end with the watcher.
  env_->context = ctx;
  // The watchdog process runs the executable that was in place when it
  // started: after an update it is restarted too, at every check.
  auto installed = [this] {
    // Best effort: the agent's restart matters.
    (void)RestartService(*watchdog_, ServiceSetupLockPath(env_->settings.data_dir));
    return true;
  };
  if (UpdateIfNeeded()) return installed();
  runtime::Ticker ticker(interval);
  while (ticker.Wait(env_->context)) {
    if (UpdateIfNeeded()) return installed();
  }
  logging::Info().Msg("Stopping updater Watcher");
  return false;
}

void Updater::ManualUpdate() {
  logging::Info().Msg("Starting manual update");
  logging::Info().Msg("Current version is " + env_->settings.agent_version);
  if (!UpdateIfNeeded()) return;
  logging::Info().Msg("Restarting service");
  const std::string lock = ServiceSetupLockPath(env_->settings.data_dir);
  (void)RestartService(*watchdog_, lock);  // best effort, as above
  if (auto err = RestartService(*svc_, lock)) logging::Error().Err(err).Msg("Error while restarting the service");
}

std::unique_ptr<Updater> NewUpdater(std::shared_ptr<service::Service> svc, UpdaterSettings settings) {
  return std::make_unique<Updater>(std::move(svc), std::move(settings));
}

}  // namespace install
