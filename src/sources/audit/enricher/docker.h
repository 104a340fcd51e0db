// The container enricher and its view of the container-engine client
// (docker::Client: ping for the API version, container inspect).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kit/runtime/context.h"
#include "kit/runtime/error.h"
#include "platform/docker/docker.h"
#include "platform/utils/cache/cache.h"
#include "sources/audit/enricher/enricher.h"

namespace enricher {

// What the enricher needs of a container's description.
using ContainerJSON = docker::ContainerJSON;

class DockerClient {
 public:
  virtual ~DockerClient() = default;
  virtual runtime::Result<ContainerJSON> ContainerInspect(const runtime::Context& ctx, const std::string& id) = 0;
};

// The newest API version this client speaks; the engine's own, when older, is used.
inline constexpr const char* kDockerClientAPIVersion = docker::kClientAPIVersion;

// A client for "unix:///path" or "tcp://host:port" (also "http://").
// The API version is negotiated with the engine's ping before the first
// request and kept once a ping succeeded. Each request is limited to
// `timeout`.
runtime::Result<std::shared_ptr<DockerClient>> NewDockerClient(
    const std::string& host, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Cached container facts of a PID; an empty stored value means "not in a
// container". Stored as JSON with keys "ID", "Name", "ImageName", "Labels".
struct DockerInfo {
  std::string ID;
  std::string Name;
  std::string ImageName;
  std::map<std::string, std::string> Labels;
};
std::string EncodeDockerInfo(const DockerInfo& d);
runtime::Result<DockerInfo> DecodeDockerInfo(std::string_view text);

// The container ID in a cgroup file: the first line of three ":"-separated
// parts whose third part holds "docker", and in it the first run of 64
// word characters. ErrContainerIDNotFound() when there is none.
runtime::Result<std::string> ContainerIDFromCgroup(std::string_view text);
const runtime::Error& ErrContainerIDNotFound();  // "container ID not found in cgroup file"

using ReadFileFunc = std::function<runtime::Result<std::string>(const std::string& path)>;

struct DockerEnricherOptions {
  // Seconds clock of the cache (tests); nullptr: the Unix time.
  utils::CacheClock cache_clock;
  // nullptr: reads the file (non-blocking open, regular files only).
  ReadFileFunc read_file;
  // Where "<pid>/cgroup" is read.
  std::string proc_root = "/proc";
};

class DockerEnricher : public Enricher {
 public:
  DockerEnricher(std::unique_ptr<utils::Cache> cache, std::shared_ptr<DockerClient> client, ReadFileFunc read_file,
                 std::string proc_root = "/proc");
  void Enrich(event::ECSEvent& ev) override;
  // The container cache, for tests.
  utils::Cache& CacheForTest() { return *cache_; }

 private:
  // True when the PID runs in a container (its fields are then set).
  bool Resolve(int64_t pid, event::ECSEvent& ev);

  std::unique_ptr<utils::Cache> cache_;
  std::shared_ptr<DockerClient> client_;
  ReadFileFunc read_file_;
  std::string proc_root_;
};

// The container cache's settings (1 h life, 5 min clean-up, 2 shards, 5 MB).
utils::CacheConfig DockerCacheConfig();

// Builds the container enricher for the engine at `host`; logs and returns
// nullptr when the cache or the client cannot be made.
std::unique_ptr<DockerEnricher> NewDockerEnricher(const std::string& host, DockerEnricherOptions opts = {});

}  // namespace enricher
