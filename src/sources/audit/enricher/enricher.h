// The chain that completes audit events after the filters: file digests
// for file reads and writes, logon codes for authentications, process and
// parent details from the process tracker, the source address of logins
// and, when "DockerEnricher" is true, the container the process runs in.
// Enrichers write into the event in place and never drop it.
#pragma once

#include <memory>
#include <vector>

#include "sources/collectors/process_tracker.h"
#include "event/event.h"

namespace enricher {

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
  void Enrich(event::ECSEvent& ev) override;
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
class Chain {
 public:
  void Add(std::unique_ptr<Enricher> e) { list_.push_back(std::move(e)); }
  void Enrich(event::ECSEvent& ev) const {
    for (const auto& e : list_) e->Enrich(ev);
  }
  size_t size() const { return list_.size(); }

 private:
  std::vector<std::unique_ptr<Enricher>> list_;
};

// The first four enrichers, in order, the process enricher on `tracker`.
Chain NewBaseChain(collectors::ProcessTracker& tracker);

// Runs the process-wide chain (file, authentication, process, source
// address; the container enricher appended on the first call when
// "DockerEnricher" is set and true) on the event.
void Enrich(event::ECSEvent& ev);

}  // namespace enricher
