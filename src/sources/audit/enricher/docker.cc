#include "sources/audit/enricher/docker.h"

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/logging/log.h"
#include "platform/utils/file.h"

namespace enricher {
namespace {

using ordered_json = nlohmann::ordered_json;

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The enricher's view of the engine client: the API version is negotiated
// before the first inspect and kept once a ping succeeded; a failed ping
// fails the inspect and is tried again at the next one.
class EngineClient : public DockerClient {
 public:
  explicit EngineClient(std::shared_ptr<docker::Client> client) : client_(std::move(client)) {}

  runtime::Result<ContainerJSON> ContainerInspect(const runtime::Context& ctx, const std::string& id) override {
    if (auto err = client_->NegotiateAPIVersion(ctx))
      return runtime::Error::Wrap(err, "cannot reach the container engine");
    return client_->ContainerInspect(ctx, id);
  }

 private:
  std::shared_ptr<docker::Client> client_;
};

// A process's cgroup list: small, and never a FIFO or device to block on.
runtime::Result<std::string> ReadCgroupFile(const std::string& path) { return utils::ReadSmallFile(path, 1u << 20); }

}  // namespace

runtime::Result<std::shared_ptr<DockerClient>> NewDockerClient(const std::string& host,
                                                               std::chrono::milliseconds timeout) {
  docker::ClientOptions o;
  o.host = host;
  o.timeout = timeout;
  auto client = docker::Client::New(std::move(o));
  if (!client.ok()) return client.error();
  return std::shared_ptr<DockerClient>(std::make_shared<EngineClient>(std::move(*client)));
}

std::string EncodeDockerInfo(const DockerInfo& d) {
  ordered_json j = ordered_json::object();
  j["ID"] = d.ID;
  j["Name"] = d.Name;
  j["ImageName"] = d.ImageName;
  if (d.Labels.empty()) {
    j["Labels"] = nullptr;
  } else {
    j["Labels"] = ordered_json::object();
    for (auto& [k, v] : d.Labels) j["Labels"][k] = v;
  }
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

runtime::Result<DockerInfo> DecodeDockerInfo(std::string_view text) {
  auto j = ordered_json::parse(text, nullptr, false);
  if (!j.is_object()) return runtime::Error::New("invalid container facts");
  DockerInfo d;
  for (auto [key, field] : {std::pair{"ID", &d.ID}, {"Name", &d.Name}, {"ImageName", &d.ImageName}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return runtime::Error::New(std::string("invalid container facts: ") + key);
    *field = it->get<std::string>();
  }
  if (auto it = j.find("Labels"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return runtime::Error::New("invalid container facts: Labels");
    for (auto& [k, v] : it->items()) {
      if (!v.is_string()) return runtime::Error::New("invalid container facts: Labels");
      d.Labels[k] = v.get<std::string>();
    }
  }
  return d;
}

const runtime::Error& ErrContainerIDNotFound() {
  static const runtime::Error e = runtime::Error::New("container ID not found in cgroup file");
  return e;
}

runtime::Result<std::string> ContainerIDFromCgroup(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos || line.find(':', c2 + 1) != std::string_view::npos) continue;
    std::string_view third = line.substr(c2 + 1);
    if (third.find("docker") == std::string_view::npos) continue;
    size_t run = 0;
    for (size_t i = 0; i < third.size(); ++i) {
      run = IsWordChar(third[i]) ? run + 1 : 0;
      if (run == 64) return std::string(third.substr(i + 1 - 64, 64));
    }
    // The first line that names docker decides.
    return ErrContainerIDNotFound();
  }
  return ErrContainerIDNotFound();
}

utils::CacheConfig DockerCacheConfig() {
  utils::CacheConfig c;
  c.shards = 2;
  c.life_window_s = 3600;
  c.clean_window = std::chrono::seconds(300);
  c.max_entries_in_window = 1000;
  c.max_entry_size = 500;
  c.hard_max_cache_size_mb = 5;
  return c;
}

DockerEnricher::DockerEnricher(std::unique_ptr<utils::Cache> cache, std::shared_ptr<DockerClient> client,
                               ReadFileFunc read_file, std::string proc_root)
    : cache_(std::move(cache)),
      client_(std::move(client)),
      read_file_(read_file ? std::move(read_file) : ReadFileFunc(ReadCgroupFile)),
      proc_root_(std::move(proc_root)) {}

bool DockerEnricher::Resolve(int64_t pid, event::ECSEvent& ev) {
  const std::string key = std::to_string(pid);
  DockerInfo info;
  bool have = false;
  if (auto cached = cache_->Get(key); cached.ok()) {
    if (cached->empty()) return false;  // known not to be in a container
    if (auto d = DecodeDockerInfo(*cached); d.ok()) {
      info = std::move(*d);
      have = true;
    }
  }
  if (!have) {
    auto text = read_file_(proc_root_ + "/" + key + "/cgroup");
    runtime::Result<std::string> id =
        text.ok() ? ContainerIDFromCgroup(*text) : runtime::Result<std::string>(text.error());
    if (!id.ok()) {
      // A cache miss only costs another lookup later.
      (void)cache_->Set(key, "");
      return false;
    }
    auto c = client_->ContainerInspect(runtime::Context::Background(), *id);
    if (!c.ok()) {
      logging::Error().Err(c.error()).Msg("Failed to inspect container");
      return false;
    }
    info.ID = c->ID;
    info.Name = c->Name.starts_with("/") ? c->Name.substr(1) : c->Name;
    info.ImageName = c->Image;
    info.Labels = c->Labels;
    // A cache miss only costs another lookup later.
    (void)cache_->Set(key, EncodeDockerInfo(info));
  }
  if (!ev.Container) ev.Container = std::make_unique<event::ContainerFields>();
  auto& ct = *ev.Container;
  ct.ID = info.ID;
  ct.Name = info.Name;
  if (!ct.Image) ct.Image = std::make_unique<event::ContainerImageFields>();
  ct.Image->Name = info.ImageName;
  ct.Labels = info.Labels;
  ct.Runtime = "docker";
  return true;
}

void DockerEnricher::Enrich(event::ECSEvent& ev) {
  const int64_t pid = ev.Process ? ev.Process->Pid : 0;
  if (pid != 0 && Resolve(pid, ev)) {
    bool process_end = ev.Event && ev.Event->Action == "end";
    if (process_end) {
      bool is_process = false;
      for (auto& c : ev.Event->Category) is_process = is_process || c == "process";
      // Absent already is as good as deleted.
      if (is_process) (void)cache_->Delete(std::to_string(pid));
    }
    return;
  }
  const int64_t ppid = ev.Process && ev.Process->Parent ? ev.Process->Parent->Pid : 0;
  // No container for the parent either: the event stays as it is.
  if (ppid != 0) (void)Resolve(ppid, ev);
}

std::unique_ptr<DockerEnricher> NewDockerEnricher(const std::string& host, DockerEnricherOptions opts) {
  auto cfg = DockerCacheConfig();
  cfg.clock = opts.cache_clock;
  auto cache = utils::NewCache(runtime::Context::Background(), cfg);
  if (!cache.ok()) {
    logging::Error().Err(cache.error()).Msg("Failed to instantiate cache for docker enricher");
    return nullptr;
  }
  auto client = NewDockerClient(host);
  if (!client.ok()) {
    logging::Error().Err(client.error()).Msg("Failed to instantiate docker client");
    return nullptr;
  }
  return std::make_unique<DockerEnricher>(std::move(*cache), std::move(*client), std::move(opts.read_file),
                                          opts.proc_root);
}

}  // namespace enricher
