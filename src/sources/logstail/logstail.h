// The log-file watcher: ships the lines of local text files to the intake.
// "LogFiles" lists glob patterns, each with the intake key under which the
// lines of its files are sent and an optional character-set name. The
// watcher expands the patterns at start and every 60 seconds, follows each
// newly matched file with a tail, and feeds the lines of all files of one
// intake key, one raw event per line, into a blocking delivery pipeline of
// that key's own. For each file it keeps the raw byte offset after the last
// line its pipeline has delivered or spooled, saves the offsets in
// "offsets.json" at every scan and at stop, and resumes from them after a
// restart: a crash repeats lines, it never skips them. Beside it, the
// identity (device and inode) of the file each offset counts in, so a
// file replaced while the agent was stopped is read from its start.
//
// Each running tail keeps a descriptor. A scan starts new tails only while
// the tails and everything else the process has open stay
// kDescriptorReserve below the soft open-file limit; the other new files
// wait, in scan order, for a later scan, with one error per scan.
//
// The threads are few and all the watcher's own: the tails' shared
// Runner (a small pool and one timer), and per intake key one hand-off
// task and its pipeline's, each owned by a supervisor of the key's and
// joined when the key ends. None depends on the number of files.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "delivery/buffer/buffer.h"
#include "delivery/pipeline/pipeline.h"
#include "kit/runtime/context.h"
#include "kit/runtime/error.h"
#include "platform/utils/http/http.h"
#include "sources/tail/tail.h"

namespace logstail {

// One item of "LogFiles".
struct File {
  std::string FilePath;   // a glob pattern
  std::string IntakeKey;  // the key of the pipeline that gets the lines
  std::string Encoding;   // character-set name; empty: detect
};
using Files = std::vector<File>;

// The item's fields for the configuration decoder (keys in any letter case).
const config::RecordFields<File>& FileFields();

inline constexpr const char* kOffsetsFileName = "offsets.json";
inline constexpr std::chrono::seconds kScanInterval{60};
// The watcher's own bound on a line: a longer one is shipped in parts of
// this many raw bytes, each with its exact offset, so a file without line
// feeds cannot exhaust memory (the tail's MaxReadBytes).
inline constexpr size_t kMaxLineBytes = 1 << 20;
// What one key's tails may have read ahead of its hand-off thread: lines,
// and bytes (one line always fits).
inline constexpr size_t kInboxLines = 256;
inline constexpr size_t kInboxBytes = 4 << 20;
// Descriptors kept free for the rest of the agent beyond what it has open
// when a scan counts: the audit collector's consumers (200 by default,
// each reading one file at a time for digests and /proc), the pipelines'
// connections and spool files, the offsets files, queries and their
// processes.
inline constexpr size_t kDescriptorReserve = 256;

// What the program hands the watcher, read once from the configuration.
struct Settings {
  bool Configured = false;  // "LogFiles" has a value
  Files LogFiles;
  // The per-key pipeline template: spool root, batch URL, batch size and
  // interval, two senders; the watcher sets the queue, the key and the
  // blocking mode. Plain values: no transport is made here.
  pipeline::Config Pipeline;
  // The server HTTP client's proxy and roots, from which the watcher makes
  // its keys' one transport when it runs (Options::ServerHTTP).
  utils::HTTPSettings HTTP;
  std::string OffsetsPath;  // "offsets.json" in the configuration directory

  // Fails when "LogFiles" does not decode as a list of items.
  static runtime::Result<Settings> From(const config::Store& store);
};

// Errors of NewWatcher.
const runtime::Error& ErrNoLogFiles();         // "no log files to watch"
const runtime::Error& ErrFilePathRequired();   // "file path is required"
const runtime::Error& ErrIntakeKeyRequired();  // "intake key is required"

struct Options {
  std::string OffsetsPath;  // empty: "offsets.json" in config::ConfigDir()
  // The identities beside it: empty for IdentitiesPathFor(OffsetsPath).
  std::string IdentitiesPath;
  std::chrono::nanoseconds ScanInterval = kScanInterval;
  // Runs one key's pipeline (default pipeline::RunEventsPipeline).
  std::function<runtime::Error(pipeline::Config)> RunPipeline;
  // Workers of the tails' pool (0: tail::Runner::kDefaultWorkers).
  size_t Workers = 0;
  // When the template has no transport: Run makes one server transport
  // with these settings, shared by every key.
  std::optional<utils::HTTPSettings> ServerHTTP;
};

class Watcher {
 public:
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Scans at once and at every interval until `ctx` ends; then every tail
  // stops, each key's queue is closed and its pipeline waited for (it
  // delivers or spools what it holds), and the offsets are saved. Runs
  // once.
  void Run(const runtime::Context& ctx);

  // The offsets the next save would write (path -> raw offset).
  std::map<std::string, int64_t> OffsetsForTest() const;

 private:
  friend runtime::Result<std::unique_ptr<Watcher>> NewWatcher(Files files, pipeline::Config tmpl, Options opts);
  struct Record;
  struct IntakeTailer;
  Watcher(Files files, pipeline::Config tmpl, Options opts);

  struct RunningTail;
  struct Item;
  class KeySink;

  struct Saved;
  struct Budget;

  void TailNewFiles();
  Budget DescriptorBudget() const;
  std::vector<std::shared_ptr<Record>> NewFilesForPatterns(std::set<std::string>* matched);
  void DropGoneFiles(const std::set<std::string>& matched);
  void LoadOffsetsCache(const std::vector<std::shared_ptr<Record>>& records);
  void StoreOffsetsCache();
  void WaitEndTailing();
  bool AddFile(IntakeTailer& it, const std::shared_ptr<Record>& rec);
  bool StartKey(IntakeTailer& it);
  IntakeTailer* KeyFor(const std::string& key);
  void ReapTails();
  void EndFailedKeys();
  std::map<std::string, Saved> SavedOffsets() const;

  runtime::Context ctx_;  // Run's
  Files patterns_;
  pipeline::Config template_;
  Options opts_;
  mutable std::mutex files_mu_;  // guards tailed_
  std::map<std::string, std::shared_ptr<Record>> tailed_;
  // Run's task only:
  std::map<std::string, std::unique_ptr<IntakeTailer>> tailers_;
  std::shared_ptr<tail::Runner> runner_;
  std::vector<RunningTail> tails_;
};

// Checks the list (empty: ErrNoLogFiles; an item without FilePath or
// IntakeKey: logged and its error) and makes the watcher.
runtime::Result<std::unique_ptr<Watcher>> NewWatcher(Files files, pipeline::Config tmpl, Options opts = {});

// The text of "offsets.json": one object from path to offset, members in
// byte order, no white space; "<", ">" and "&" escaped; bytes of a path
// that are not UTF-8 kept as \udc80-\udcff escapes.
std::string EncodeOffsets(const std::map<std::string, int64_t>& offsets);
runtime::Result<std::map<std::string, int64_t>> DecodeOffsets(std::string_view text);

// The identities file: "offsets.json" becomes "offsets.identity.json"
// (".identity.json" appended to any other name).
std::string IdentitiesPathFor(const std::string& offsets_path);

// One member of the identities file: the file (device and inode) an
// offset counts in, and that offset. A save writes this file and
// "offsets.json" one after the other; a load takes the smaller of the
// two offsets when they differ, so a crash between the writes, or an
// older agent that wrote "offsets.json" alone, repeats lines and never
// skips them.
struct FileIdentity {
  uint64_t Dev = 0;
  uint64_t Ino = 0;
  int64_t Offset = 0;
  bool operator==(const FileIdentity&) const = default;
};
// {"<path>":{"dev":D,"ino":I,"offset":O},...}: members in byte order, no
// white space, names written as in "offsets.json".
std::string EncodeIdentities(const std::map<std::string, FileIdentity>& ids);
runtime::Result<std::map<std::string, FileIdentity>> DecodeIdentities(std::string_view text);

// White space removed from both ends of a line, by Unicode's definition
// (U+00A0, U+3000 and the like included); bytes that are not UTF-8 stay.
std::string_view TrimSpace(std::string_view line);

}  // namespace logstail
