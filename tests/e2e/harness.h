// Building blocks for end-to-end runs of the agent binary against the
// real kernel audit subsystem and a local HTTPS intake:
//   - Intake: the project's HTTPS test server with a throw-away CA, which
//     decodes every batch it receives into events and keeps those a test
//     may look for (a marker, or one of a few agent-made actions);
//   - AgentRun: the agent in the foreground, as a child process in a
//     private mount namespace only (initial PID and network namespaces, as
//     the kernel requires for audit control and multicast), where /etc,
//     /opt, /run, /var/lib and /var/log are overlays with a throw-away
//     upper layer (what the agent writes at start, such as its watchdog's
//     init script and run-level links, never reaches the host), and its
//     configuration, data and log directories and the watched audit log
//     folder are bound to test-owned folders;
//   - AuditdRun: Debian's auditd started by hand with a private
//     configuration, as a competing audit daemon;
//   - KernelRulesGuard: puts the kernel's rule list back as it was;
//   - small helpers: markers, polling, running probes, file digests.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "libaudit/client.h"
#include "support/test_server.h"

namespace e2e {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A token unique to this run of this test ("e2e" and random hex).
std::string Marker();

// Polls `cond` every 100 ms until it holds or the time is up.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// The value at a dotted path, reading nested objects (and a flat dotted
// key as written); nullptr when absent.
const json* Field(const json& ev, std::string_view path);
// The value as text: strings as they are, other values as JSON; "" when absent.
std::string Text(const json& ev, std::string_view path);
// True when the array at `path` holds the string `want`.
bool ListHas(const json& ev, std::string_view path, std::string_view want);

// Seconds since the epoch of an RFC 3339 UTC time ("...Z"); nullopt when
// it does not parse.
std::optional<double> ParseTimestamp(const std::string& text);

// Lower-case hex digests of a file's content.
struct Digests {
  std::string md5, sha1, sha256;
};
Digests FileDigests(const std::string& path);

std::string ReadFile(const std::string& path);

class Intake {
 public:
  // Keeps the events whose JSON text contains one of `keep` (markers,
  // actions). Starts the HTTPS server at once.
  explicit Intake(std::vector<std::string> keep);
  ~Intake();

  std::string BatchURL() const;  // https://127.0.0.1:<port>/batch
  // Writes the CA certificate that signed the server's certificate.
  void WriteCA(const std::string& path) const;

  // Kept events received so far, in arrival order.
  std::vector<json> Events() const;
  // Kept events for which `pred` holds.
  std::vector<json> Matching(const std::function<bool(const json&)>& pred) const;
  // Waits for at least `n` kept events that satisfy `pred`.
  bool WaitFor(const std::function<bool(const json&)>& pred, size_t n, std::chrono::milliseconds timeout) const;
  // Batches whose body did not decode (must stay empty).
  std::vector<std::string> Malformed() const;
  size_t Batches() const;

  void AddKeep(const std::string& k);

 private:
  void Handle(const testsupport::ServerRequest& r);

  testsupport::TestCA ca_;
  std::unique_ptr<testsupport::TestServer> server_;
  mutable std::mutex mu_;
  std::vector<std::string> keep_;
  std::vector<json> events_;
  std::vector<std::string> malformed_;
  size_t batches_ = 0;
};

// The folders an agent run sees as its fixed directories; kept across
// runs when the same instance is passed again.
class AgentDirs {
 public:
  AgentDirs();
  ~AgentDirs();
  AgentDirs(const AgentDirs&) = delete;
  AgentDirs& operator=(const AgentDirs&) = delete;
  const std::string& root() const { return root_; }
  std::string Config() const { return root_ + "/etc"; }  // /etc/endpoint-agent
  std::string Data() const { return root_ + "/data"; }   // /var/lib/endpoint-agent
  std::string Log() const { return root_ + "/log"; }     // /var/log/endpoint-agent
  std::string Work() const { return root_ + "/cwd"; }    // working directory
  // /var/log/audit, a folder the built-in rules watch: probes run in the
  // agent's mount namespace write there; the test reads it here.
  std::string Watched() const { return root_ + "/watched"; }
  // Where each run mounts the upper layers of its overlays.
  std::string Layers() const { return root_ + "/layers"; }

 private:
  std::string root_;
};

// How the agent process is started beyond its folders.
struct AgentOptions {
  // Its open-file limits (soft, hard), else this process's.
  std::optional<struct rlimit> open_files;
};

class AgentRun {
 public:
  // Writes `config_yaml` to the configuration folder, then starts the
  // agent binary. Check ok() / error().
  AgentRun(const AgentDirs& dirs, const std::string& config_yaml, const AgentOptions& options = {});
  // Kills a still running agent (SIGKILL) and reaps it.
  ~AgentRun();
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }
  bool Running();

  // SIGTERM, then waits; on time-out SIGKILL and nullopt. Gives the exit
  // status (128 + signal for a signal).
  std::optional<int> Stop(std::chrono::milliseconds timeout);
  // Waits for the process to end on its own; nullopt on time-out.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);

  // Standard output and error of the agent.
  std::string Output() const;
  // The agent's log file.
  std::string Log() const;
  // Both, for failure messages (the tail only).
  std::string Diagnostics() const;

 private:
  const AgentDirs& dirs_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string output_path_;
  std::string error_;
};

// Debian's auditd with a private configuration folder and log file.
class AuditdRun {
 public:
  // Finds auditd; ok() false with why() when it is missing.
  AuditdRun();
  ~AuditdRun();
  AuditdRun(const AuditdRun&) = delete;
  AuditdRun& operator=(const AuditdRun&) = delete;
  bool available() const { return !binary_.empty(); }
  const std::string& why() const { return why_; }
  // Starts it; true once the kernel shows it as the audit daemon.
  bool Start(libaudit::AuditClient& client, std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }
  // SIGTERM and wait (SIGKILL after the time-out); true on a clean end.
  bool Stop(std::chrono::milliseconds timeout);
  std::string Output() const;
  // Records it wrote (to its log file, or to standard error in the foreground).
  std::string AuditLog() const;

 private:
  std::string binary_;
  std::string why_;
  testsupport::TempDir dir_;
  pid_t pid_ = -1;
};

// Saves the kernel's rules and, at the end, puts exactly those back (the
// agent replaces the rule set with its own).
class KernelRulesGuard {
 public:
  explicit KernelRulesGuard(libaudit::AuditClient& client);
  ~KernelRulesGuard();
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // Restores now; returns an error text or "".
  std::string Restore();

 private:
  libaudit::AuditClient& client_;
  std::vector<std::string> saved_;
  bool ok_ = false;
  bool restored_ = false;
  std::string error_;
};

// The kernel rule bytes of one rule line (auditctl syntax).
std::optional<std::string> RuleBytes(const std::string& line);

// Runs argv[0] with argv (no shell), from this process, and waits for it
// (bounded). Gives its PID and exit status. With `mount_ns_of` (an agent's
// PID), the probe runs in that process's mount namespace: what it writes
// under the fixed folders stays in the agent's private layers.
struct ProbeResult {
  pid_t pid = -1;
  int status = -1;
  std::string output;
};
ProbeResult RunProbe(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 30s,
                     pid_t mount_ns_of = 0);

// Runs `su root -c true` as user nobody on a fresh pseudo-terminal,
// answering the password prompt with a wrong password, in the mount
// namespace of `mount_ns_of` (su records the failure in /var/log/btmp).
// status -1 and `output` explaining why when it could not be run.
ProbeResult FailedSu(pid_t mount_ns_of, std::chrono::milliseconds timeout = 60s);

}  // namespace e2e
