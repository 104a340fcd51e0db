#include "sources/audit/enricher/enricher.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "platform/logging/log.h"
#include "platform/utils/hash/hash.h"
#include "sources/audit/enricher/docker.h"

namespace enricher {
namespace {

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  for (const auto& e : list) {
    if (e == v) return true;
  }
  return false;
}

void SetHash(event::HashFields* dst, const utils::Hashes& h) {
  if (!dst) return;
  dst->MD5 = h.MD5;
  dst->SHA1 = h.SHA1;
  dst->SHA256 = h.SHA256;
}

event::HashFields* EnsureHash(std::unique_ptr<event::HashFields>& h) {
  if (!h) h = std::make_unique<event::HashFields>();
  return h.get();
}

event::ProcessFields& Process(event::ECSEvent& ev) {
  if (!ev.Process) ev.Process = std::make_unique<event::ProcessFields>();
  return *ev.Process;
}

event::ProcessFields& Parent(event::ECSEvent& ev) {
  auto& p = Process(ev);
  if (!p.Parent) p.Parent = std::make_unique<event::ProcessFields>();
  return *p.Parent;
}

event::QueltaIOProcessFields& QProcess(event::ECSEvent& ev) {
  if (!ev.QueltaIO) ev.QueltaIO = std::make_unique<event::QueltaIOFields>();
  if (!ev.QueltaIO->Process) ev.QueltaIO->Process = std::make_unique<event::QueltaIOProcessFields>();
  return *ev.QueltaIO->Process;
}

const std::vector<std::string>& Category(const event::ECSEvent& ev) {
  static const std::vector<std::string> none;
  return ev.Event ? ev.Event->Category : none;
}

const std::string& Action(const event::ECSEvent& ev) {
  static const std::string none;
  return ev.Event ? ev.Event->Action : none;
}

const std::string kDigestActions[] = {"opened-file", "renamed", "wrote-to-file", "read-file"};

void WarnTooLarge(const std::string& path, uint64_t size) {
  logging::Warn()
      .Str("file", path)
      .Uint("size", size)
      .Msg("file size exceed the limits of (" + std::to_string(kMaxFileHashSize) + ") not computing hashes");
}

}  // namespace

void FileEnricher::Enrich(event::ECSEvent& ev) {
  if (!ev.File || ev.File->Path.empty() || !Contains(Category(ev), "file")) return;
  if (ev.Event->Outcome == event::Outcome::kFailure) return;
  bool digest_action = false;
  for (const auto& a : kDigestActions) digest_action = digest_action || Action(ev) == a;
  if (!digest_action) return;
  bool written = false;
  for (const auto& t : ev.Event->Type) {
    if (t == "creation" || t == "change") {
      written = true;
      break;
    }
    if (t == "deletion") break;
  }
  if (!written) return;

  const std::string& path = ev.File->Path;
  if (ev.File->Size == 0) {
    struct stat st {};
    ev.File->Size = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  if (ev.File->Size >= kMaxFileHashSize) {
    WarnTooLarge(path, ev.File->Size);
    return;
  }
  // The limit also applies to what is read: the file may have grown or
  // been replaced since its size was taken.
  struct stat opened {};
  auto h = utils::CalculateFileHashes(path, excluded_, kMaxFileHashSize - 1, &opened);
  if (h.ok()) {
    SetHash(EnsureHash(ev.File->Hash), *h);
    return;
  }
  if (h.error().Is(utils::ErrPathIsDirectory())) return;
  if (h.error().Is(utils::ErrFileTooLarge())) {
    WarnTooLarge(path, static_cast<uint64_t>(opened.st_size));
    return;
  }
  logging::Debug().Err(h.error()).Str("file_path", path).Msg("failed to compute hashes");
}

void AuthenticationEnricher::Enrich(event::ECSEvent& ev) {
  if (!Contains(Category(ev), "authentication") || Action(ev) != "authenticated") return;
  if (!ev.Action) ev.Action = std::make_unique<event::ActionFields>();
  if (ev.Event->Outcome == event::Outcome::kSuccess) {
    ev.Action->ID = kLogonSuccess;
    ev.Event->Code = kLogonSuccess;
    ev.Action->Outcome = event::Outcome::kSuccess;
  } else {
    ev.Action->ID = kLogonFailure;
    ev.Event->Code = kLogonFailure;
    ev.Action->Outcome = event::Outcome::kFailure;
  }
  auto& props = ev.Action->Properties;
  if (auto it = props.find("acct"); it != props.end()) {
    json::Value acct = it->second;
    props["TargetUserName"] = std::move(acct);
  }
  const std::string exe = ev.Process ? ev.Process->Executable : std::string();
  if (exe.find("ssh") != std::string::npos) props["LogonType"] = json::Value(3);
  if (exe.find("su") != std::string::npos) props["LogonType"] = json::Value(2);
}

void ProcessEnricher::Enrich(event::ECSEvent& ev) {
  auto& proc = Process(ev);
  auto& parent = Parent(ev);
  auto& q = QProcess(ev);
  // Digests of the parent's executable as its own record holds them: a
  // process start reuses them instead of digesting the file again.
  std::optional<utils::Hashes> parent_hashes;

  if (Action(ev) != "executed" && proc.Pid != 0) {
    auto rec = tracker_.GetProcessInfo(proc.Pid, false);
    if (rec) {
      const int64_t rec_ppid = rec->Parent ? rec->Parent->PID : 0;
      const bool same_exe = proc.Executable.empty() || proc.Executable == rec->Executable;
      const bool same_parent = parent.Pid == 0 || parent.Pid == rec_ppid;
      const bool title_prefix = rec->CommandLine.size() >= proc.CommandLine.size() &&
                                rec->CommandLine.compare(0, proc.CommandLine.size(), proc.CommandLine) == 0;
      // After an exec without a fork the kernel can keep the previous
      // program's title: the executable and the parent, both named, tell
      // the record's process apart from a reused PID on their own.
      const bool identified = !proc.Executable.empty() && parent.Pid != 0;
      bool matches = same_exe && same_parent && (title_prefix || identified);
      if (matches) {
        proc.Executable = rec->Executable;
        proc.CommandLine = rec->CommandLine;
        q.GUID = rec->GUID;
        if (rec->Hashes) SetHash(EnsureHash(proc.Hash), *rec->Hashes);
        if (rec->Parent) {
          parent.Pid = rec->Parent->PID;
          parent.Executable = rec->Parent->Executable;
          parent.CommandLine = rec->Parent->CommandLine;
          q.ParentGUID = rec->Parent->GUID;
          if (rec->Parent->Hashes) SetHash(EnsureHash(parent.Hash), *rec->Parent->Hashes);
          parent_hashes = rec->Parent->Hashes;
        }
      }
    }
  }

  if (parent.Pid != 0 && parent.Executable.empty()) {
    if (auto prec = tracker_.GetProcessInfo(parent.Pid, false)) {
      q.ParentGUID = prec->GUID;
      parent.Executable = prec->Executable;
      parent.CommandLine = prec->CommandLine;
      if (prec->Hashes) SetHash(EnsureHash(parent.Hash), *prec->Hashes);
      parent_hashes = prec->Hashes;
    }
  }

  if (!Contains(Category(ev), "process")) return;
  if (Action(ev) == "executed") {
    // A failed execve (a PATH search trying its directories) leaves the
    // process running its old image: only a successful one is a new record.
    if (ev.Event->Outcome == event::Outcome::kFailure) return;
    collectors::ProcessInfo rec;
    rec.PID = proc.Pid;
    rec.CommandLine = proc.CommandLine;
    rec.Executable = proc.Executable;
    rec.Parent = std::make_unique<collectors::ProcessInfo>();
    rec.Parent->PID = parent.Pid;
    rec.Parent->Executable = parent.Executable;
    rec.Parent->CommandLine = parent.CommandLine;
    rec.Parent->GUID = q.ParentGUID;
    rec.Parent->Hashes = std::move(parent_hashes);
    auto stored = tracker_.RegisterNewProcess(std::move(rec), ev.Timestamp);
    q.GUID = stored->GUID;
    if (stored->Hashes) SetHash(EnsureHash(proc.Hash), *stored->Hashes);
  } else if (Action(ev) == "end") {
    tracker_.RemoveProcess(proc.Pid);
  }
}

void SourceIPEnricher::Enrich(event::ECSEvent& ev) {
  const auto& cat = Category(ev);
  if (!Contains(cat, "authentication") && !Contains(cat, "session") && Action(ev) != "changed-role-to") return;
  if (!ev.Action) return;
  auto it = ev.Action->Properties.find("addr");
  if (it == ev.Action->Properties.end()) return;
  const std::string* addr = it->second.get_ptr<const std::string*>();
  if (!addr) return;
  if (!ev.Source) ev.Source = std::make_unique<event::SourceDestFields>();
  ev.Source->IP = *addr;
}

Chain NewBaseChain(collectors::ProcessTracker& tracker, utils::ExcludedPaths excluded) {
  Chain c;
  c.Add(std::make_unique<FileEnricher>(std::move(excluded)));
  c.Add(std::make_unique<AuthenticationEnricher>());
  c.Add(std::make_unique<ProcessEnricher>(tracker));
  c.Add(std::make_unique<SourceIPEnricher>());
  return c;
}

runtime::Result<Settings> Settings::From(const config::Store& store) {
  Settings s;
  s.docker = store.GetBool("DockerEnricher");
  s.docker_host = store.GetString("DockerHost");
  s.excluded_paths = store.GetStringSlice("HashesExcludedPaths");
  return s;
}

std::unique_ptr<Chain> NewChain(const Settings& settings, collectors::ProcessTracker& tracker) {
  auto chain = std::make_unique<Chain>(NewBaseChain(tracker, settings.excluded_paths));
  if (settings.docker) {
    if (auto d = NewDockerEnricher(settings.docker_host)) chain->Add(std::move(d));
  }
  return chain;
}

}  // namespace enricher
