// local-intake: an HTTPS intake on 127.0.0.1 for running the agent on one
// machine. It answers every batch the agent posts with 200 and prints each
// event it holds as one compact JSON line (raw-text events as JSON strings).
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_server.h"

namespace localintake {

// The path the agent posts batches to, below the intake's base URL.
inline constexpr const char* kBatchPath = "/batch";

struct Options {
  uint16_t port = 0;        // 0: a free port
  std::string ca_out;       // file for the CA certificate (PEM); empty: none
  std::string ready_file;   // file for the batch URL once listening; empty: none
  std::string events_file;  // file that also gets every printed event line; empty: none
  bool quiet = false;       // no status lines on standard error
};

// Parses the command line (argv[0] excluded). On failure `error` says why;
// `help` is set for --help.
struct ParsedArgs {
  Options options;
  bool help = false;
  std::string error;
};
ParsedArgs ParseArgs(const std::vector<std::string>& args);
const char* Usage();

// Decodes one batch body, {"intake_key":"...","jsons":["<event>",...]},
// into the compact JSON text of each event (a null element, the agent's
// absent event, gives no line). An event that is raw text rather than a
// JSON object (a log line) comes out as a JSON string of that text. Any
// fault in the body (not JSON, missing or mistyped member) gives an error
// text instead.
struct Decoded {
  std::vector<std::string> events;
  std::string error;  // empty on success
};
Decoded DecodeBatch(std::string_view body);

// Turns requests into printed events. Safe from several connections at once.
class Printer {
 public:
  // Events go to `out` one per line, flushed per line, and the same to
  // `copy` unless it is null; status lines go to `err` unless it is null:
  // one when the first events arrive (so a watcher knows they flow), and
  // one per rejected or misdirected request.
  Printer(std::FILE* out, std::FILE* err, std::FILE* copy = nullptr) : out_(out), err_(err), copy_(copy) {}
  testsupport::ServerReply Handle(const testsupport::ServerRequest& req);

  uint64_t batches() const;
  uint64_t events() const;
  uint64_t rejected() const;

 private:
  void Status(const std::string& line);

  std::FILE* out_;
  std::FILE* err_;
  std::FILE* copy_;
  mutable std::mutex mu_;
  uint64_t batches_ = 0;
  uint64_t events_ = 0;
  uint64_t rejected_ = 0;
};

}  // namespace localintake
