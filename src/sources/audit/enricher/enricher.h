// The chain that completes audit events after the filters: file digests
// for file reads and writes, logon codes for authentications, process and
// parent details from the process tracker, the source address of logins
// and, when "DockerEnricher" is true, the container the process runs in.
// Enrichers write into the event in place and never drop it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "event/event.h"
#include "kit/runtime/error.h"
#include "platform/utils/hash/hash.h"
#include "sources/collectors/process_tracker.h"

namespace config {
class Store;
}

namespace enricher {

// What the configuration decides about the chain.
struct Settings {
  // "DockerEnricher": append the container enricher.
  bool docker = false;
  // "DockerHost": the engine's address; used with `docker`.
  std::string docker_host;
  // "HashesExcludedPaths": files the file enricher never digests.
  utils::ExcludedPaths excluded_paths;

  static runtime::Result<Settings> From(const config::Store& store);
};

class Enricher {
 public:
  virtual ~Enricher() = default;
  virtual void Enrich(event::ECSEvent& ev) = 0;
};

// Largest file whose digests the file enricher computes is one byte below this.
inline constexpr uint64_t kMaxFileHashSize = 104857600;
inline constexpr uint16_t kLogonSuccess = 4624;
inline constexpr uint16_t kLogonFailure = 4625;

class FileEnricher : public Enricher {
 public:
  explicit FileEnricher(utils::ExcludedPaths excluded = {}) : excluded_(std::move(excluded)) {}
  void Enrich(event::ECSEvent& ev) override;

 private:
  const utils::ExcludedPaths excluded_;
};

class AuthenticationEnricher : public Enricher {
 public:
  void Enrich(event::ECSEvent& ev) override;
};

class ProcessEnricher : public Enricher {
 public:
  explicit ProcessEnricher(collectors::ProcessTracker& tracker) : tracker_(tracker) {}
  void Enrich(event::ECSEvent& ev) override;

 private:
  collectors::ProcessTracker& tracker_;
};

class SourceIPEnricher : public Enricher {
 public:
  void Enrich(event::ECSEvent& ev) override;
};

// An ordered list of enrichers.
class Chain : public Enricher {
 public:
  void Add(std::unique_ptr<Enricher> e) { list_.push_back(std::move(e)); }
  void Enrich(event::ECSEvent& ev) override {
    for (const auto& e : list_) e->Enrich(ev);
  }
  size_t size() const { return list_.size(); }

 private:
  std::vector<std::unique_ptr<Enricher>> list_;
};

// The first four enrichers, in order, the process enricher on `tracker`.
Chain NewBaseChain(collectors::ProcessTracker& tracker, utils::ExcludedPaths excluded);

// The agent's chain: the base chain on `tracker`, then the container
// enricher when the settings ask for it (left out, with the reason logged,
// when it cannot be made).
std::unique_ptr<Chain> NewChain(const Settings& settings, collectors::ProcessTracker& tracker);

}  // namespace enricher
